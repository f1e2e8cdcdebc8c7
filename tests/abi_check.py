#!/usr/bin/env python3
"""Guards the library's ABI against a committed baseline.

  abi_check.py symbols <library> <baseline.symbols>
      The sorted list of exported symbols of Lumeth::Time (mangled) must
      equal the baseline's.
  abi_check.py abi <library> <baseline.abi>
      abidiff of the baseline (an abidw dump) against the library must
      report nothing: any non-zero status fails, since a changed class
      layout is reported as a plain change, not as an incompatible one.
  abi_check.py update <library> <baseline.symbols> <baseline.abi>
      Rewrites both baselines from the library, for a deliberate change.
"""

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


def check_symbols(library, baseline):
    with open(baseline, encoding="utf-8") as f:
        expected = [line.strip() for line in f if line.strip()]
    actual = exported_symbols(library)
    if actual == expected:
        print(f"{len(actual)} exported symbols, as in {baseline}")
        return 0
    missing = sorted(set(expected) - set(actual))
    added = sorted(set(actual) - set(expected))
    print(f"the exported symbols differ from {baseline}:")
    for name in missing:
        print(f"  - {name}")
    for name in added:
        print(f"  + {name}")
    print("If the change is deliberate, update the baselines (see README).")
    return 1


def check_abi(library, baseline):
    result = subprocess.run(["abidiff", baseline, library], capture_output=True,
                            text=True)
    if result.returncode == 0:
        print(f"abidiff reports no change against {baseline}")
        return 0
    print(result.stdout + result.stderr)
    print(f"abidiff status {result.returncode}: the ABI differs from {baseline}.")
    print("If the change is deliberate, update the baselines (see README).")
    return 1


def update(library, symbols, abi):
    with open(symbols, "w", encoding="utf-8") as f:
        f.write("\n".join(exported_symbols(library)) + "\n")
    subprocess.run(["abidw", "--out-file", abi, library], check=True)
    print(f"wrote {symbols} and {abi}")
    return 0


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "symbols":
        return check_symbols(sys.argv[2], sys.argv[3])
    if len(sys.argv) >= 4 and sys.argv[1] == "abi":
        return check_abi(sys.argv[2], sys.argv[3])
    if len(sys.argv) >= 5 and sys.argv[1] == "update":
        return update(sys.argv[2], sys.argv[3], sys.argv[4])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
