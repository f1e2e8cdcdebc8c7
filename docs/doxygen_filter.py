#!/usr/bin/env python3
"""Doxygen's input filter for the public headers.

The headers keep their contract in plain `//` comments, the one copy of it.
This filter shows Doxygen what each of them documents, line for line (line
numbers stay as they are, so a warning points at the header itself):

- the comment that opens a header describes the file;
- a comment directly above a preprocessor conditional documents the macro
  that its branches define;
- a run of `//` lines directly above declarations documents them: the one
  declaration, or each of a run of declarations with no blank line between
  (one member group, as `CreateSteadyClock` and `CreateSystemClock` share a
  comment);
- a run of declared special members (constructors from the class itself,
  assignments, defaulted or deleted members, destructors) with no comment of
  its own is documented by its class's comment, which says what copying and
  moving do: the run becomes one member group whose text refers there.

Everything else that is public and undocumented stays undocumented, so that
Doxygen warns about it.
"""

import re
import sys

COMMENT = re.compile(r"^(\s*)//(?!/)(.*)$")
SPECIAL = re.compile(
    r"^\s*(?:explicit\s+|virtual\s+|constexpr\s+)*"
    r"(?:~\w+\s*\(\s*\)"                                  # destructor
    r"|(\w+)\s*\(\s*(?:const\s+)?\1\s*&{1,2}\s*\w*\s*\)"  # copy or move constructor
    r"|\w+\s*&\s*operator=\s*\("                          # assignment
    r"|\w+\s*\(\s*\)\s*(?:noexcept\s*)?=\s*default)")     # defaulted default constructor
GROUP_TEXT = ("Special member: copying, moving and destruction behave as the "
              "class description says.")


def is_declaration(line):
    stripped = line.strip()
    if re.match(r"^#\s*define\b", stripped):
        return True
    return bool(stripped) and not stripped.startswith(("#", "}", "//")) and \
        not re.match(r"^(public|protected|private)\s*:", stripped)


def starts_scope(lines, i):
    """Whether a class, struct or enum definition starts at line i (a
    template's head on a line of its own included)."""
    scope = re.compile(r"^\s*(template\s*<.*>\s*)?(class|struct|enum)\b")
    return bool(scope.match(lines[i]) or (
        re.match(r"^\s*template\s*<.*>\s*$", lines[i]) and i + 1 < len(lines) and
        scope.match(lines[i + 1])))


def declaration_end(lines, i):
    """The index of the last line of the declaration that starts at i; for a
    class, struct or enum definition, the line of its opening brace."""
    if lines[i].lstrip().startswith("#"):
        return i
    opens_scope = starts_scope(lines, i)
    depth = 0
    n = len(lines)
    while i < n:
        code = lines[i].split("//")[0]
        if opens_scope and "{" in code:
            return i
        depth += code.count("{") - code.count("}")
        stripped = code.strip()
        if depth <= 0 and (stripped.endswith(";") or stripped.endswith("}")):
            return i
        i += 1
    return n - 1


def defined_below(lines, j):
    """The macro that the preprocessor conditional starting at j defines
    first, if a conditional starts there: a comment above `#if` documents
    the macro that each branch defines."""
    if j >= len(lines) or not re.match(r"^\s*#\s*if", lines[j]):
        return None
    while j < len(lines) and (lines[j].lstrip().startswith("#") or
                              lines[j - 1].rstrip().endswith("\\")):
        m = re.match(r"^\s*#\s*define\s+(\w+)", lines[j])
        if m:
            return m.group(1)
        j += 1
    return None


def doc(line):
    return COMMENT.sub(r"\1///\2", line)


def filter_header(text):
    lines = text.split("\n")
    out = list(lines)
    n = len(lines)
    i = 0
    if n and COMMENT.match(lines[0]):
        j = 0
        while j < n and COMMENT.match(lines[j]):
            out[j] = doc(lines[j])
            j += 1
        if j < n and not lines[j].strip():
            out[j] = "/// @file"
        else:
            out[j - 1] += " @file"
        i = j
    while i < n:
        if COMMENT.match(lines[i]):
            j = i
            while j < n and COMMENT.match(lines[j]):
                j += 1
            macro = defined_below(lines, j)
            if macro:
                for k in range(i, j):
                    out[k] = doc(lines[k])
                out[j - 1] += " @def " + macro
                i = j
                continue
            if j < n and is_declaration(lines[j]):
                for k in range(i, j):
                    out[k] = doc(lines[k])
                ends = [declaration_end(lines, j)]
                # Further declarations right below share the comment.
                while ends[-1] + 1 < n and is_declaration(lines[ends[-1] + 1]) and \
                        not SPECIAL.match(lines[ends[-1] + 1]) and \
                        not starts_scope(lines, j):
                    ends.append(declaration_end(lines, ends[-1] + 1))
                if len(ends) > 1:
                    out[j - 1] += " @{"
                    last = ends[-1]
                    if lines[last].lstrip().startswith("#") and last + 1 < n and \
                            not lines[last + 1].strip():
                        # Not on the line of a macro, whose value it would join.
                        out[last + 1] = "/**@}*/"
                    else:
                        out[last] += " /**@}*/"
                i = ends[0] + 1 if starts_scope(lines, j) else ends[-1] + 1
            else:
                i = j
            continue
        if SPECIAL.match(lines[i]):
            j = i
            while j < n and SPECIAL.match(lines[j]):
                j += 1
            indent = re.match(r"^\s*", lines[i]).group(0)
            out[i] = indent + "/**@{ " + GROUP_TEXT + " */ " + lines[i].lstrip()
            out[j - 1] += " /**@}*/"
            i = j
            continue
        i += 1
    return "\n".join(out)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as header:
        sys.stdout.write(filter_header(header.read()))
