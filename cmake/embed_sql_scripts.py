#!/usr/bin/env python3
"""Turns the installer's SQL files into the C++ table they are compiled from.

usage: embed_sql_scripts.py <scripts.txt> <output.inc> [<generated folder>]

scripts.txt names, one a line, a script number and a file beside it, or in
the generated folder when the build makes it; a script is its files in that
order. A "+" between the number and the file joins the file to the batch of
the file before. The files must be ASCII text without the batch separator
"GO" (the runner splits a script at every "GO" that does not begin "GOTO";
the library ends each batch with a "GO" line). Each entry becomes
{number, "file name", joins, "text"}, the text as escaped string literals.
"""

import os
import re
import sys


class Fault(Exception):
    pass


ESCAPES = {"\\": "\\\\", '"': '\\"', "?": "\\?", "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def literal(text):
    out = []
    for line in text.splitlines(keepends=True):
        escaped = []
        for ch in line:
            if ch in ESCAPES:
                escaped.append(ESCAPES[ch])
            elif 32 <= ord(ch) < 127:
                escaped.append(ch)
            else:
                raise Fault("character %r is not printable ASCII" % ch)
        out.append('    "' + "".join(escaped) + '"')
    return "\n".join(out) if out else '    ""'


def main(manifest, output, generated=None):
    folder = os.path.dirname(os.path.abspath(manifest))
    entries = []
    with open(manifest, encoding="ascii") as lines:
        for number, line in enumerate(lines, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split()
            joins = len(parts) == 3 and parts[1] == "+"
            if joins:
                del parts[1]
            if len(parts) != 2 or not parts[0].isdigit():
                raise Fault("%s:%d: expected '<script number> [+] <file>'" % (manifest, number))
            if joins and not any(entry[0] == int(parts[0]) for entry in entries):
                raise Fault("%s:%d: the first file of a script cannot join a batch" % (manifest, number))
            path = os.path.join(folder, parts[1])
            if generated and not os.path.exists(path):
                path = os.path.join(generated, parts[1])
            try:
                with open(path, encoding="ascii", newline="") as source:
                    text = source.read()
                separator = re.search(r"GO(?!TO)", text)
                if separator:
                    line = text.count("\n", 0, separator.start()) + 1
                    raise Fault('line %d holds "GO", which would split the batch there' % line)
                entries.append((int(parts[0]), parts[1], joins, literal(text)))
            except (Fault, UnicodeDecodeError) as fault:
                raise Fault("%s: %s" % (path, fault))
    with open(output, "w", encoding="ascii") as out:
        out.write("// Generated from %s; do not edit.\n" % os.path.basename(manifest))
        for script, name, joins, text in entries:
            out.write('{%d, "%s", %s,\n%s},\n' % (script, name, "true" if joins else "false", text))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except (Fault, OSError) as fault:
        sys.exit("embed_sql_scripts: %s" % fault)
