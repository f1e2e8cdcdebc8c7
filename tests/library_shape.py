#!/usr/bin/env python3
"""Checks the shape of the built library from its ELF file.

It must carry its SONAME, export nothing outside Lumeth::Time (weak
standard-library template machinery aside), run nothing at load time, have no
thread-local storage, import nothing that would mean static initialisation,
exit-time work, locks, threads, the environment, files or output, and be
hardened: full RELRO with immediate binding, no executable stack, no text
relocations.

Usage: library_shape.py <path of liblumeth-time.so>
"""

import re
import subprocess
import sys

EXPECTED_SONAME = "liblumeth-time.so.1"

FORBIDDEN_IMPORTS = {
    "__cxa_atexit", "atexit", "__cxa_guard_acquire", "__cxa_guard_release",
    "__tls_get_addr", "pthread_create", "pthread_mutex_lock",
    "pthread_once", "getenv", "secure_getenv", "fopen", "fopen64",
    "open", "open64", "openat", "puts", "fputs", "fwrite", "write",
    "syslog",
}
FORBIDDEN_IMPORT_PATTERNS = [
    re.compile(r"^__cxa_thread_atexit"),
    # The printf family, fortified or not.
    re.compile(r"^(__)?v?[fdsa]?n?printf(_chk)?$"),
]
# Standard streams, and what constructs them.
FORBIDDEN_DEMANGLED = re.compile(
    r"\bstd::(w?(cout|cerr|clog|cin)\b|ios_base::Init\b|basic_ostream|basic_istream)")

ALLOWED_EXPORT = re.compile(
    r"^((vtable|typeinfo|typeinfo name|VTT|construction vtable) for .*"
    r"|(virtual|non-virtual|covariant return) thunk to )?"
    r"Lumeth::Time::")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True,
                          text=True).stdout


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def dynamic_symbols(library, which):
    symbols = []
    for line in run("nm", "-D", which, library).splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        kind, name = parts[-2], parts[-1]
        symbols.append((kind, name.split("@")[0]))
    return symbols


def main():
    library = sys.argv[1]
    problems = []

    dynamic = run("readelf", "-dW", library)
    soname = re.search(r"\(SONAME\)\s+Library soname: \[(.*)\]", dynamic)
    if not soname or soname.group(1) != EXPECTED_SONAME:
        problems.append(f"SONAME is {soname and soname.group(1)!r}, "
                        f"expected {EXPECTED_SONAME!r}")

    exported = dynamic_symbols(library, "--defined-only")
    if not any("Lumeth" in name for _, name in exported):
        problems.append("exports no symbol of Lumeth::Time at all")
    for (kind, name), readable in zip(exported,
                                      demangle([n for _, n in exported])):
        if kind == "u":
            problems.append(f"unique symbol, which pins the library in memory: {readable}")
        elif ALLOWED_EXPORT.match(readable):
            continue
        elif kind in "WV" and "std::" in readable:
            continue  # weak instantiations of standard-library templates
        else:
            problems.append(f"exports {readable} ({kind})")

    imported = dynamic_symbols(library, "--undefined-only")
    for (kind, name), readable in zip(imported,
                                      demangle([n for _, n in imported])):
        if (name in FORBIDDEN_IMPORTS
                or any(p.match(name) for p in FORBIDDEN_IMPORT_PATTERNS)
                or FORBIDDEN_DEMANGLED.search(readable)):
            problems.append(f"imports {readable}")

    all_symbols = run("nm", "-a", library)
    if "no symbols" in all_symbols or not all_symbols.strip():
        problems.append("the library has no symbol table to check for "
                        "static initialisers")
    initialisers = [line.split()[-1] for line in all_symbols.splitlines()
                    if "_GLOBAL__sub_I_" in line or "_GLOBAL__sub_D_" in line]
    for name in initialisers:
        problems.append(f"runs code at load or unload: {name}")

    segments = run("readelf", "-lW", library)
    if re.search(r"^\s*TLS\s", segments, re.MULTILINE):
        problems.append("has a TLS segment (thread-local data)")
    sections = run("readelf", "-SW", library)
    if re.search(r"\.t(data|bss)\b", sections):
        problems.append("has thread-local sections")

    if not re.search(r"\(FLAGS\)\s.*\bBIND_NOW\b", dynamic) and \
            not re.search(r"\(FLAGS_1\)\s.*\bNOW\b", dynamic):
        problems.append("is not linked with immediate binding (-z now)")
    if re.search(r"\bTEXTREL\b", dynamic):
        problems.append("has text relocations")
    if not re.search(r"^\s*GNU_RELRO\s", segments, re.MULTILINE):
        problems.append("has no RELRO segment (-z relro)")
    stack = re.search(r"^\s*GNU_STACK\s.*\s(R?W?E?)\s+0x\w+$", segments,
                      re.MULTILINE)
    if not stack or "E" in stack.group(1):
        problems.append("has an executable stack, or no GNU_STACK note")

    if problems:
        print(f"{library}:")
        for problem in problems:
            print(f"  {problem}")
        return 1
    print(f"{library}: {len(exported)} exports, {len(imported)} imports, "
          "no initialisers, no TLS, no forbidden imports, hardened")
    return 0


if __name__ == "__main__":
    sys.exit(main())
