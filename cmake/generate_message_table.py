#!/usr/bin/env python3
"""Turns the message catalog's data file into the C++ table it is compiled from.

usage: generate_message_table.py <message_texts.txt> <message_table.inc>

Each text is checked, its Windows directives are given their standard forms
(%I64d -> %lld, %ld -> %d: the catalog's long is 32 bits) and the kind of its
one argument is recorded. Any fault stops the build with the file and line.
"""

import re
import sys

LETTERS = "ISWEFT"
MAX_TEXT = 100
MODULE_LINE = re.compile(r'^module\s+(\d+)\s+"([^"]*)"\s*$')
TEXT_LINE = re.compile(r'^(\d+)\s+"(.*)"\s*(?:#\s*kept:\s*(\S.*))?$')
PREFIX = re.compile(r"^%s-[" + LETTERS + r"]-\d{4} ")
SECOND_CODE = re.compile(r"%s-[A-Z]-\d{4}")
DIRECTIVE = re.compile(r"%([-+ #0]*)(\d{0,3})((?:\.\d{0,3})?)(ll|l|I64|)([sdiuxX])")

# (length, conversion) -> (standard length, kind); a missing pair is refused.
KINDS = {
    ("", "s"): ("", "Text"),
    ("", "d"): ("", "Int32"), ("", "i"): ("", "Int32"),
    ("l", "d"): ("", "Int32"), ("l", "i"): ("", "Int32"),
    ("", "u"): ("", "UInt32"), ("", "x"): ("", "UInt32"), ("", "X"): ("", "UInt32"),
    ("l", "u"): ("", "UInt32"), ("l", "x"): ("", "UInt32"), ("l", "X"): ("", "UInt32"),
    ("ll", "d"): ("ll", "Int64"), ("ll", "i"): ("ll", "Int64"),
    ("I64", "d"): ("ll", "Int64"), ("I64", "i"): ("ll", "Int64"),
    ("ll", "u"): ("ll", "UInt64"), ("ll", "x"): ("ll", "UInt64"), ("ll", "X"): ("ll", "UInt64"),
    ("I64", "u"): ("ll", "UInt64"), ("I64", "x"): ("ll", "UInt64"), ("I64", "X"): ("ll", "UInt64"),
}


class Fault(Exception):
    pass


def directives(text):
    """Splits text into literal pieces and directives; returns (standard text, [(spec, kind, plain_s)])."""
    out, found, i = [], [], 0
    while i < len(text):
        c = text[i]
        if c != "%":
            if ord(c) < 0x20 or ord(c) > 0x7E:
                raise Fault("character 0x%02X is not printable ASCII" % ord(c))
            out.append(c)
            i += 1
            continue
        if text.startswith("%%", i):
            out.append("%%")
            i += 2
            continue
        m = DIRECTIVE.match(text, i)
        if not m:
            raise Fault("malformed directive at %r" % text[i:i + 8])
        flags, width, precision, length, conversion = m.groups()
        if (length, conversion) not in KINDS:
            raise Fault("directive %r is not allowed" % m.group(0))
        std_length, kind = KINDS[(length, conversion)]
        spec = "%" + flags + width + precision + std_length + conversion
        found.append((spec, kind, m.group(0) == "%s"))
        out.append(spec)
        i = m.end()
    return "".join(out), found


def check_text(text):
    """Returns (standard text, kind, anomaly or None) for a catalog text."""
    if not PREFIX.match(text):
        raise Fault('text does not begin with "%s-", a severity letter, "-", four digits and a blank')
    if len(text) > MAX_TEXT:
        raise Fault("text is longer than %d characters" % MAX_TEXT)
    standard, found = directives(text)
    plain_s = sum(1 for _, _, plain in found if plain)
    anomalies = []
    if plain_s >= 2:
        # The module code and the argument replace the first two "%s"; nothing else is read.
        kind = "Text"
        if len(found) > 2:
            anomalies.append("a directive beyond the second %s takes no value")
    else:
        # printf-formatted with two values: the module code, then the argument.
        if found[0][1] != "Text":
            raise Fault("the first directive must take the module code (%s)")
        if len(found) > 2:
            raise Fault("more directives than the two values (module code, argument)")
        kind = found[1][1] if len(found) == 2 else "None"
    if SECOND_CODE.search(text, 1):
        anomalies.append("a second code inside the text")
    return standard, kind, anomalies


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def generate(source):
    modules, texts = {}, []
    with open(source, encoding="ascii") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, 1):
        where = "%s:%d: " % (source, number)
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        try:
            m = MODULE_LINE.match(stripped)
            if m:
                module, code = int(m.group(1)), m.group(2)
                if len(code) != 4:
                    raise Fault("module code %r is not four characters" % code)
                if module in modules:
                    raise Fault("module %d listed twice" % module)
                modules[module] = code
                continue
            m = TEXT_LINE.match(stripped)
            if not m:
                raise Fault("line is neither a module code nor a message text")
            ident, text, kept = int(m.group(1)), m.group(2), m.group(3)
            if texts and ident <= texts[-1][0]:
                raise Fault("id %d does not follow %d: ids ascend and appear once" % (ident, texts[-1][0]))
            standard, kind, anomalies = check_text(text)
            if anomalies and not kept:
                raise Fault("%s; mark the text \"# kept: <reason>\" or mend it" % "; ".join(anomalies))
            if kept and not anomalies:
                raise Fault('"kept:" on a text without a fault')
            texts.append((ident, text, standard, kind))
        except Fault as fault:
            raise Fault(where + str(fault))
    if not texts or not modules:
        raise Fault(source + ": no texts or no module codes")
    return modules, texts


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        modules, texts = generate(argv[1])
    except (Fault, OSError, UnicodeDecodeError) as fault:
        sys.stderr.write("error: %s\n" % fault)
        return 1
    out = ["// Generated by cmake/generate_message_table.py from src/logging/message_texts.txt; do not edit.",
           "// VAULT_MODULE_CODE(module, code)"]
    out += ["VAULT_MODULE_CODE(%d, %s)" % (m, c_string(c)) for m, c in sorted(modules.items())]
    out.append("// VAULT_MESSAGE_TEXT(id, text as listed, standard text, argument kind)")
    out += ["VAULT_MESSAGE_TEXT(%d, %s, %s, %s)" % (i, c_string(t), c_string(s), k) for i, t, s, k in texts]
    with open(argv[2], "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
