#!/usr/bin/env python3
"""Makes the replication-property procedures' SQL from their data file.

usage: generate_replication_properties.py <replication_properties.txt> <procedure_catalogue.txt> <output.sql>

Each line of replication_properties.txt (its header says how) is one object
kind; it becomes the kind's add, get and update (or set) SQL functions in
<output.sql>, which the stored-procedure script lists beside its hand-written
files. Every procedure made must be in the catalogue.
"""

import re
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from generate_stored_procedures import Fault, identifier, rows

TYPE = re.compile(r'^[a-z]+(\([0-9]+\))?$')


def triples(where, text):
    if text == "-":
        return []
    found = []
    for item in text.split(","):
        parts = item.split(":")
        if len(parts) != 3 or not TYPE.match(parts[2]):
            raise Fault("%s: %r is not a parameter:column:type triple" % (where, item))
        found.append((identifier(where, parts[0]), identifier(where, parts[1]), parts[2]))
    return found


def procedure(where, text):
    return None if text == "-" else identifier(where, text)


def kind(where, fields):
    if len(fields) != 7:
        raise Fault("%s: expected '<table> <keys> <extras> <add> <get> <get keys> <update>'" % where)
    table = identifier(where, fields[0])
    keys, extras = triples(where, fields[1]), triples(where, fields[2])
    add, get, update = procedure(where, fields[3]), procedure(where, fields[4]), procedure(where, fields[6])
    if fields[5] == "=":
        lookup = keys
    else:
        wanted = fields[5].split(",")
        lookup = [key for key in keys if key[0] in wanted]
        if len(lookup) != len(wanted):
            raise Fault("%s: the get keys %r are not all keys" % (where, fields[5]))
    written = keys + extras
    columns = ", ".join(["PackID"] + [column for _, column, _ in written] + ["Replicated"])
    out = []

    def parameters(name, items):
        return ", ".join("%s %s" % (parameter, sqltype) for parameter, _, sqltype in items)

    def values(name):
        return ", ".join("%s.%s" % (name, parameter) for parameter, _, _ in written)

    # Parameters are qualified by the function's name: in a SQL function a
    # column of the same name would win.
    if add:
        out.append(
            "CREATE FUNCTION %s(%s, replicated integer, packageGUID uuid) RETURNS void LANGUAGE sql AS $$\n"
            "  INSERT INTO %s (%s)\n"
            "    SELECT p.RPackageID, %s, %s.replicated FROM ReplicationPackage p WHERE p.GUID = %s.packageGUID\n"
            "$$;\n" % (add, parameters(add, written), table, columns, values(add), add, add))
    if get:
        returned = ", ".join(["GUID uuid"] + ["%s %s" % (column, sqltype) for _, column, sqltype in extras]
                             + ["Replicated integer", "ReplicationMode integer"])
        selected = ", ".join(["p.GUID"] + ["r.%s" % column for _, column, _ in extras]
                             + ["r.Replicated::integer", "p.ReplicationMode"])
        condition = " AND ".join("r.%s = %s.%s" % (column, get, parameter) for parameter, column, _ in lookup)
        out.append(
            "CREATE FUNCTION %s(%s) RETURNS TABLE (%s) LANGUAGE sql STABLE AS $$\n"
            "  SELECT %s FROM %s r INNER JOIN ReplicationPackage p ON p.RPackageID = r.PackID\n"
            "  WHERE %s ORDER BY p.RPackageID\n"
            "$$;\n" % (get, parameters(get, lookup), returned, selected, table, condition))
    if update:
        key_columns = ", ".join([column for _, column, _ in keys] + ["PackID"])
        assignments = ", ".join(["%s = EXCLUDED.%s" % (column, column) for _, column, _ in extras]
                                + ["Replicated = EXCLUDED.Replicated"])
        out.append(
            "CREATE FUNCTION %s(%s, replicated integer, packageGUID uuid) RETURNS integer LANGUAGE sql AS $$\n"
            "  WITH package AS (SELECT p.RPackageID FROM ReplicationPackage p WHERE p.GUID = %s.packageGUID),\n"
            "  written AS (\n"
            "    INSERT INTO %s AS r (%s)\n"
            "      SELECT package.RPackageID, %s, %s.replicated FROM package\n"
            "      ON CONFLICT (%s) DO UPDATE SET %s\n"
            "    RETURNING 1)\n"
            "  SELECT CASE WHEN EXISTS (SELECT 1 FROM package) THEN 1 ELSE 0 END\n"
            "$$;\n" % (update, parameters(update, written), update, table, columns, values(update), update,
                       key_columns, assignments))
    return [name for name in (add, get, update) if name], out


def main(properties, catalogue, sql_output):
    known = {fields[0].lower() for _, fields in rows(catalogue)}
    functions = []
    for where, fields in rows(properties):
        names, made = kind(where, fields)
        for name in names:
            if name.lower() not in known:
                raise Fault("%s: %s is not in the catalogue" % (where, name))
        functions.extend(made)
    with open(sql_output, "w", encoding="ascii") as out:
        out.write("-- Generated from replication_properties.txt; do not edit.\n\n")
        out.write("\n".join(functions))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except (Fault, OSError, UnicodeDecodeError) as fault:
        sys.exit("generate_replication_properties: %s" % fault)
