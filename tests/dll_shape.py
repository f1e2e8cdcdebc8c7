#!/usr/bin/env python3
"""Checks the shape of the built Windows DLL from its PE headers.

It must export only Lumeth::Time (its classes' members, vtables and type
information), have no TLS directory, run nothing of its own at load time
(the runtime's default entry, whose DllMain only turns off the per-thread
notifications, and no static initialisers), and import nothing beyond the C
and C++ runtimes and KERNEL32.

Usage: dll_shape.py <liblumeth-time.dll> <objdump> [<c++filt>]
"""

import re
import subprocess
import sys

ALLOWED_IMPORTS = {
    "kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "libstdc++-6.dll",
    "libgcc_s_seh-1.dll", "libwinpthread-1.dll",
}
ALLOWED_IMPORT_PATTERN = re.compile(r"^api-ms-win-crt-[a-z0-9-]+\.dll$")
ALLOWED_EXPORT = re.compile(
    r"^((vtable|typeinfo|typeinfo name|VTT|construction vtable) for .*"
    r"|(virtual|non-virtual|covariant return) thunk to )?"
    r"Lumeth::Time::")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def import_slots(headers):
    """{RVA of an import address table slot: the function imported there}"""
    slots = {}
    blocks = re.split(r"^\s*[0-9a-fA-F]{8}\s+[0-9a-fA-F]{8} [0-9a-fA-F]{8} [0-9a-fA-F]{8} "
                      r"[0-9a-fA-F]{8} ([0-9a-fA-F]{8})\s*$", headers, flags=re.MULTILINE)
    # blocks: [before, thunk, body, thunk, body, ...]
    for thunk, body in zip(blocks[1::2], blocks[2::2]):
        names = re.findall(r"^\s*[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$",
                           body.split("DLL Name:", 1)[-1], re.MULTILINE)
        for index, name in enumerate(names):
            slots[int(thunk, 16) + 8 * index] = name
    return slots


def main():
    dll, objdump = sys.argv[1], sys.argv[2]
    cxxfilt = sys.argv[3] if len(sys.argv) > 3 else "c++filt"
    problems = []
    headers = run(objdump, "-p", dll)

    tls = re.search(r"Entry 9 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Thread Storage Directory", headers)
    if not tls or int(tls.group(1), 16) != 0 or int(tls.group(2), 16) != 0:
        problems.append("has a TLS directory (thread-local data, or TLS callbacks)")

    imports = [name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)]
    for name in imports:
        if name not in ALLOWED_IMPORTS and not ALLOWED_IMPORT_PATTERN.match(name):
            problems.append(f"imports {name}")

    table = headers.split("[Ordinal/Name Pointer] Table", 1)
    exported = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table[1], re.MULTILINE) if len(table) > 1 else []
    if not exported:
        problems.append("exports nothing")
    readable = run(cxxfilt, *exported).splitlines() if exported else []
    for name in readable:
        if not ALLOWED_EXPORT.match(name):
            problems.append(f"exports {name}")

    symbols = run(objdump, "-t", dll)
    for name in ("_GLOBAL__sub_I_", "_GLOBAL__sub_D_"):
        if name in symbols:
            problems.append(f"runs code at load or unload ({name}...)")
    # The entry point is the runtime's, and the DllMain it calls only turns
    # off the per-thread notifications.
    # Symbol values are offsets in their section; the entry point an RVA.
    entry = int(re.search(r"AddressOfEntryPoint\s+([0-9a-fA-F]+)", headers).group(1), 16)
    base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", headers).group(1), 16)
    text = re.search(r"^\s*\d+\s+\.text\s+\S+\s+([0-9a-fA-F]+)", run(objdump, "-h", dll),
                     re.MULTILINE)
    text_rva = int(text.group(1), 16) - base
    at = [line.split()[-1] for line in symbols.splitlines()
          if re.search(r"\(sec\s+1\).*\s0x0*%x\s+\S+$" % (entry - text_rva), line)]
    if not any(name == "DllMainCRTStartup" for name in at):
        problems.append(f"the entry point is not the runtime's DllMainCRTStartup: {at}")
    code = run(objdump, "-d", dll)
    dll_main = re.search(r"<DllMain>:\n(.*?)\n\n", code, re.S)
    slots = import_slots(headers)
    calls = []
    for target in re.findall(r"(?:call|jmp)\s+\S+\s+#\s+([0-9a-fA-F]+)",
                             dll_main.group(1) if dll_main else ""):
        calls.append(slots.get(int(target, 16) - base, f"0x{target}"))
    for target in re.findall(r"(?:call|jmp)\s+[0-9a-fA-F]+\s+<([^>]+)>",
                             dll_main.group(1) if dll_main else ""):
        calls.append(target)
    if not dll_main:
        problems.append("has no DllMain")
    elif calls != ["DisableThreadLibraryCalls"]:
        problems.append(f"DllMain calls more than DisableThreadLibraryCalls: {calls}")

    if problems:
        print(f"{dll}:")
        for problem in problems:
            print(f"  {problem}")
        return 1
    print(f"{dll}: {len(exported)} exports, imports {', '.join(imports)}; "
          "no TLS directory, the runtime's entry point, no initialisers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
