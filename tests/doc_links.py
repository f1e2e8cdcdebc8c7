#!/usr/bin/env python3
"""Checks the links between the README, the changelog and the guides.

Every relative link in README.md, CHANGELOG.md and docs/*.md must name a
file of the source tree, and its #anchor, if any, a heading of that file
(as GitHub makes anchors of headings). Links out of the tree (http:, https:,
mailto:) are not followed.

    doc_links.py <source dir>
"""

import pathlib
import re
import sys

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.M | re.S)
INLINE_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1", re.S)
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}[ \t]+(.+?)[ \t]*#*[ \t]*$", re.M)


def without_code(text):
    return FENCE.sub("", text)


def anchors(path):
    """The anchors GitHub gives the headings of `path`."""
    found = set()
    for title in HEADING.findall(without_code(path.read_text(encoding="utf-8"))):
        slug = re.sub(r"[^\w\- ]", "", title.replace("`", "").lower())
        slug = slug.replace(" ", "-")
        candidate, n = slug, 1
        while candidate in found:
            candidate, n = f"{slug}-{n}", n + 1
        found.add(candidate)
    return found


def check(root):
    pages = [root / "README.md", root / "CHANGELOG.md", *sorted((root / "docs").glob("*.md"))]
    errors = []
    for page in pages:
        if not page.exists():
            continue
        text = INLINE_CODE.sub("", without_code(page.read_text(encoding="utf-8")))
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = (page.parent / file_part).resolve() if file_part else page
            name = page.relative_to(root)
            if not linked.exists():
                errors.append(f"{name}: the link {target} names no file")
            elif anchor and linked.suffix == ".md" and anchor not in anchors(linked):
                errors.append(f"{name}: the link {target} names no heading of {linked.name}")
    return errors


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    errors = check(root)
    for error in errors:
        print(error)
    if not errors:
        print("every link of the README, the changelog and the guides resolves")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
