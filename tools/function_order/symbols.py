#!/usr/bin/python3
"""symbols.py PROGRAM CALLGRIND_OUT...: the names of PROGRAM's functions that
ran in the callgrind profiles (written with --dump-instr=yes --compress-pos=no
--compress-strings=no), in the order the profiles first name them, each once:
the linker's symbol order. Every name of a function is given (a
constructor's complete and base names are one function here, and another
build may call it by either)."""
import bisect
import os
import subprocess
import sys


def text_symbols(program):
    out = subprocess.run(["nm", "--defined-only", "-n", "-S", program], check=True,
                         capture_output=True, text=True).stdout
    starts, ends, names = [], [], []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[2] not in "tTwW":
            continue
        start, size = int(parts[0], 16), int(parts[1], 16)
        if starts and starts[-1] == start:
            ends[-1] = max(ends[-1], start + size)
            names[-1].append(parts[3])
            continue
        starts.append(start)
        ends.append(start + size)
        names.append([parts[3]])
    return starts, ends, names


def addresses(program, profile):
    """The instruction addresses of PROGRAM's code in PROFILE, first seen first."""
    ours = False
    with open(profile, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                ours = os.path.realpath(line[3:].strip()) == program
            elif ours and line.startswith("0x"):
                yield int(line.split(None, 1)[0], 16)


def main():
    program = os.path.realpath(sys.argv[1])
    starts, ends, names = text_symbols(program)
    seen_fn, seen = set(), set()
    for profile in sys.argv[2:]:
        for address in addresses(program, profile):
            i = bisect.bisect_right(starts, address) - 1
            if i < 0 or address >= ends[i] or i in seen_fn:
                continue
            seen_fn.add(i)
            for name in names[i]:
                if name not in seen:
                    seen.add(name)
                    print(name)


main()
