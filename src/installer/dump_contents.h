#pragma once
// The table of contents of a custom-format archive of pg_dump (-Fc), read
// as pg_restore reads it: each entry's id, kind, schema, name and owner,
// the statements that make it and the entries it depends on. `pg_restore
// -l` writes the same fields on one line, where a name holding blanks
// cannot be told from the fields beside it; here each is what the archive
// records.

#include <istream>
#include <string>
#include <vector>

namespace Corvell {

struct DumpEntry {
  int id = 0;
  std::string catalog;     // the oid of the system catalog that holds it, as text ("0": none)
  std::string oid;         // its oid in the database dumped, as text
  std::string kind;        // "TABLE", "TABLE DATA", "ACL", "DEFAULT ACL", "EVENT TRIGGER", ...
  std::string schema;      // empty where it has none
  std::string name;        // the tag: "kept", "TABLE kept", "DATABASE \"Vault\"", ...
  std::string owner;       // empty where the archive records none
  std::string definition;  // the statements that make it
  std::vector<int> dependencies;
};

// The entries in the archive's order. Raises std::runtime_error, saying
// what is wrong, where the bytes are not such an archive's, end before its
// table of contents does, or come from a version of the format that this
// build does not read (before pg_dump 9.5 or after 16).
std::vector<DumpEntry> readDumpContents(std::istream& in);

}  // namespace Corvell
