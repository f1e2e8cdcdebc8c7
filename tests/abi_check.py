#!/usr/bin/env python3
"""Guards a library's ABI against committed baselines.

  abi_check.py symbols <library> <baseline.symbols> [--additions]
      The sorted list of exported symbols of Lumeth::Time (mangled) must
      equal the baseline's; with --additions (a released version's
      baseline), it must hold every one of them, and may hold more.
  abi_check.py abi <library> <baseline.abi> [--additions]
                 [--headers-dir <dir>]...
      abidiff of the baseline (an abidw dump) against the library must
      report nothing: any non-zero status fails, since a changed class
      layout is reported as a plain change, not as an incompatible one.
      With --additions, added functions and variables are not reported;
      every other change still is. With --headers-dir (the public headers'
      roots), only types declared in those headers count: a private type
      that an exported class holds only through a pointer may change.
      Symbols that no debug information describes (the standard library's
      weak template statics) are left to the symbols check, which counts
      the library's own.
  abi_check.py update <library> <baseline.symbols> <baseline.abi>
      Rewrites both baselines from the library, for a deliberate change.
"""

import os
import subprocess
import sys


def exported_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    names = sorted({line.split()[-1].split("@")[0] for line in out.splitlines()
                    if line.split()})
    demangled = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                               capture_output=True, text=True).stdout.splitlines()
    return [name for name, readable in zip(names, demangled)
            if "Lumeth::Time::" in readable]


def check_symbols(library, baseline, additions):
    with open(baseline, encoding="utf-8") as f:
        expected = [line.strip() for line in f if line.strip()]
    actual = exported_symbols(library)
    missing = sorted(set(expected) - set(actual))
    added = sorted(set(actual) - set(expected))
    if not missing and (additions or not added):
        extra = f", and {len(added)} added" if added else ""
        print(f"{len(expected)} exported symbols, as in {baseline}{extra}")
        return 0
    print(f"the exported symbols differ from {baseline}:")
    for name in missing:
        print(f"  - {name}")
    for name in [] if additions else added:
        print(f"  + {name}")
    if additions:
        print("A released version's symbols are gone: its users would not load.")
    else:
        print("If the change is deliberate, update the current baselines "
              "(cmake --build <build> --target abi-baseline).")
    return 1


# Changes to types that are not the library's own are not its ABI's.
FOREIGN_TYPES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "abi",
                             "foreign-types.abignore")


def check_abi(library, baseline, additions, headers_dirs):
    command = ["abidiff"] + (["--no-added-syms"] if additions else [])
    command += ["--suppressions", FOREIGN_TYPES]
    if headers_dirs:
        command.append("--no-unreferenced-symbols")
    for directory in headers_dirs:
        command += ["--headers-dir1", directory, "--headers-dir2", directory]
    result = subprocess.run(command + [baseline, library], capture_output=True,
                            text=True)
    if result.returncode == 0:
        what = "nothing but additions" if additions else "no change"
        print(f"abidiff reports {what} against {baseline}")
        return 0
    print(result.stdout + result.stderr)
    print(f"abidiff status {result.returncode}: the ABI differs from {baseline}.")
    if additions:
        print("A released version's ABI changed: its users would break.")
    else:
        print("If the change is deliberate, update the current baselines "
              "(cmake --build <build> --target abi-baseline).")
    return 1


def update(library, symbols, abi):
    os.makedirs(os.path.dirname(os.path.abspath(symbols)), exist_ok=True)
    with open(symbols, "w", encoding="utf-8") as f:
        f.write("\n".join(exported_symbols(library)) + "\n")
    subprocess.run(["abidw", "--out-file", abi, library], check=True)
    print(f"wrote {symbols} and {abi}")
    return 0


def main():
    args = sys.argv[1:]
    additions = "--additions" in args
    args = [arg for arg in args if arg != "--additions"]
    headers_dirs = []
    while "--headers-dir" in args:
        at = args.index("--headers-dir")
        if at + 1 >= len(args):
            break
        headers_dirs.append(args[at + 1])
        del args[at:at + 2]
    if len(args) == 3 and args[0] == "symbols" and not headers_dirs:
        return check_symbols(args[1], args[2], additions)
    if len(args) == 3 and args[0] == "abi":
        return check_abi(args[1], args[2], additions, headers_dirs)
    if len(args) == 4 and args[0] == "update" and not additions:
        return update(args[1], args[2], args[3])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
