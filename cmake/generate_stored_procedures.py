#!/usr/bin/env python3
"""Makes the plain stored procedures' SQL and the procedure catalogue's table.

usage: generate_stored_procedures.py <plain_procedures.txt> <procedure_catalogue.txt>
                                     <output.sql> <output.inc>

plain_procedures.txt holds one lookup or removal a line (its header says how);
each becomes a SQL function in <output.sql>, which the stored-procedure script
lists beside its hand-written files. procedure_catalogue.txt names every
procedure with its area; it becomes {"name", "area"} rows in <output.inc>.
Every plain procedure must be in the catalogue.
"""

import re
import sys


class Fault(Exception):
    pass


IDENTIFIER = re.compile(r'^[A-Za-z_][A-Za-z_0-9]*$')
TYPE = re.compile(r'^[a-z]+(\([0-9]+(, ?[0-9]+)?\))?$')


def rows(path):
    with open(path, encoding="ascii") as lines:
        for number, line in enumerate(lines, 1):
            line = line.strip()
            if line and not line.startswith("#"):
                yield "%s:%d" % (path, number), line.split()


def identifier(where, text):
    if not IDENTIFIER.match(text):
        raise Fault("%s: %r is not a plain name" % (where, text))
    return text


def keys(where, text):
    if text == "-":
        return []
    pairs = []
    for item in text.split(","):
        column, _, sqltype = item.partition(":")
        if not TYPE.match(sqltype):
            raise Fault("%s: %r is not a column:type pair" % (where, item))
        pairs.append((identifier(where, column), sqltype))
    return pairs


def function(where, fields):
    kind = fields[0] if fields else ""
    if kind not in ("get", "remove") or len(fields) != (5 if kind == "get" else 4):
        raise Fault("%s: expected 'get <procedure> <table> <keys> <order>' or 'remove <procedure> <table> <keys>'"
                    % where)
    name, table = identifier(where, fields[1]), identifier(where, fields[2])
    pairs = keys(where, fields[3])
    # Parameters are named after their columns: qualified by the function's
    # name, since in a SQL function a column of the same name would win.
    parameters = ", ".join("%s %s" % (column, sqltype) for column, sqltype in pairs)
    where_clause = " AND ".join("r.%s = %s.%s" % (column, name, column) for column, _ in pairs)
    where_clause = " WHERE " + where_clause if where_clause else ""
    if kind == "get":
        order = ", ".join("r." + identifier(where, column) for column in fields[4].split(","))
        return ("CREATE FUNCTION %s(%s) RETURNS SETOF %s LANGUAGE sql STABLE AS $$\n"
                "  SELECT * FROM %s r%s ORDER BY %s\n$$;\n" % (name, parameters, table, table, where_clause, order))
    return ("CREATE FUNCTION %s(%s) RETURNS void LANGUAGE sql AS $$\n"
            "  DELETE FROM %s r%s\n$$;\n" % (name, parameters, table, where_clause))


def main(plain, catalogue, sql_output, inc_output):
    entries = []
    for where, fields in rows(catalogue):
        if len(fields) != 2:
            raise Fault("%s: expected '<name> <area>'" % where)
        entries.append((identifier(where, fields[0]), fields[1]))
    known = {name.lower() for name, _ in entries}
    if len(known) != len(entries):
        raise Fault("%s: a name stands twice" % catalogue)

    functions = []
    for where, fields in rows(plain):
        functions.append(function(where, fields))
        if fields[1].lower() not in known:
            raise Fault("%s: %s is not in the catalogue" % (where, fields[1]))

    with open(sql_output, "w", encoding="ascii") as out:
        out.write("-- Generated from plain_procedures.txt; do not edit.\n\n")
        out.write("\n".join(functions))
    with open(inc_output, "w", encoding="ascii") as out:
        out.write("// Generated from procedure_catalogue.txt; do not edit.\n")
        for name, area in entries:
            out.write('{"%s", "%s"},\n' % (name, area))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except (Fault, OSError, UnicodeDecodeError) as fault:
        sys.exit("generate_stored_procedures: %s" % fault)
