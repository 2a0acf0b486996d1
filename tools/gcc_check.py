#!/usr/bin/env python3
"""Checks every library, test and bench source with g++ (-fsyntax-only),
from the compile commands of the clang build: g++ finds missing includes
and warnings that clang forgives. Usage: gcc_check.py <build dir> [jobs]"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

build = os.path.abspath(sys.argv[1])
jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
root = os.path.dirname(os.path.abspath(os.path.dirname(__file__)))

# Flags of the clang build that mean nothing to a syntax check by g++.
DROP_PREFIXES = ("-fsanitize", "-fcolor-diagnostics", "-fno-omit-frame-pointer", "-g", "-O", "-MD", "-MF",
                 "-MT", "-o", "-c", "-Winclude", "-fno-sanitize")
TAKES_VALUE = {"-MF", "-MT", "-o"}


def gcc_command(entry):
    args = shlex.split(entry["command"])
    out = ["g++"]
    skip = 0
    i = 1
    # The first words may be ccache and the compiler.
    while i < len(args) and not args[i].startswith("-"):
        i += 1
    while i < len(args):
        arg = args[i]
        i += 1
        if arg == "-Xclang":  # clang's precompiled header: each test includes its own headers
            i += 1
            continue
        if arg in TAKES_VALUE:
            i += 1
            continue
        if arg == entry["file"] or arg.endswith(".cpp"):
            continue
        if arg.startswith(DROP_PREFIXES):
            continue
        out.append(arg)
    return out + ["-fsyntax-only", "-Wall", "-Wextra", "-Werror", entry["file"]]


def wanted(entry):
    path = os.path.relpath(entry["file"], root)
    return path.startswith(("src/", "tests/", "bench/")) and not path.startswith("tests/fuzz/")


def check(entry):
    result = subprocess.run(gcc_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], result.returncode, result.stderr


with open(os.path.join(build, "compile_commands.json")) as f:
    entries = [e for e in json.load(f) if wanted(e)]
seen = set()
unique = []
for e in entries:
    if e["file"] not in seen:
        seen.add(e["file"])
        unique.append(e)
failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, code, errors in pool.map(check, unique):
        if code != 0:
            failed += 1
            print("g++ check failed: %s\n%s" % (os.path.relpath(name, root), errors[:4000]))
print("g++ checked %d sources, %d failed" % (len(unique), failed))
sys.exit(1 if failed else 0)
