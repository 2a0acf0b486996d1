#!/usr/bin/env python3
"""Checks every test source with g++ (-fsyntax-only), from the compile
commands of the clang build: g++ finds missing includes and
warnings that clang forgives; the library headers pass through it with
the tests that include them. GoogleTest's header is precompiled once per
set of flags, as the clang build precompiles it.
Usage: gcc_check.py <build dir> [jobs]"""
import hashlib
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

build = os.path.abspath(sys.argv[1])
jobs = int(sys.argv[2]) if len(sys.argv) > 2 else len(os.sched_getaffinity(0))
root = os.path.dirname(os.path.abspath(os.path.dirname(__file__)))

# Flags of the clang build that mean nothing to a syntax check by g++.
DROP_PREFIXES = ("-fsanitize", "-fcolor-diagnostics", "-fno-omit-frame-pointer", "-g", "-O", "-MD", "-MF",
                 "-MT", "-o", "-c", "-Winclude", "-fno-sanitize")
TAKES_VALUE = {"-MF", "-MT", "-o"}


def flags_of(entry):
    """The g++ flags of `entry`, without the file and the output."""
    args = shlex.split(entry["command"])
    out = ["g++"]
    i = 1
    # The first words may be ccache and the compiler.
    while i < len(args) and not args[i].startswith("-"):
        i += 1
    while i < len(args):
        arg = args[i]
        i += 1
        if arg == "-Xclang":  # clang's precompiled header; g++ gets its own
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
    return out + ["-Wall", "-Wextra", "-Werror"]


PCH_DIR = os.path.join(build, "gcc-check-pch")


def pch_header(flags):
    """The forced header whose precompiled form serves every source of `flags`."""
    key = hashlib.sha1("\0".join(flags).encode()).hexdigest()[:16]
    return os.path.join(PCH_DIR, key, "gtest_pch.h")


def make_pch(flags):
    header = pch_header(flags)
    os.makedirs(os.path.dirname(header), exist_ok=True)
    with open(header, "w") as f:
        f.write("#include <gtest/gtest.h>\n")
    result = subprocess.run(flags + ["-x", "c++-header", header, "-o", header + ".gch"], capture_output=True,
                            text=True)
    return header, result.returncode, result.stderr


def gcc_command(entry):
    flags = flags_of(entry)
    forced = ["-Winvalid-pch", "-include", pch_header(flags)] if uses_pch(entry) else []
    return flags + forced + ["-fsyntax-only", entry["file"]]


def uses_pch(entry):
    return "-include-pch" in entry["command"]


def wanted(entry):
    path = os.path.relpath(entry["file"], root)
    if path.startswith("tests/fuzz/"):
        return False
    return path.startswith("tests/") or (path.startswith(("src/", "bench/")) and path.endswith("_test.cpp"))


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
groups = {}
for e in unique:
    if uses_pch(e):
        groups.setdefault(pch_header(flags_of(e)), flags_of(e))
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for header, code, errors in pool.map(make_pch, groups.values()):
        if code != 0:
            print("g++ could not precompile %s\n%s" % (header, errors[:4000]))
            sys.exit(1)
    for name, code, errors in pool.map(check, unique):
        if code != 0:
            failed += 1
            print("g++ check failed: %s\n%s" % (os.path.relpath(name, root), errors[:4000]))
print("g++ checked %d sources (%d precompiled headers), %d failed" % (len(unique), len(groups), failed))
sys.exit(1 if failed else 0)
