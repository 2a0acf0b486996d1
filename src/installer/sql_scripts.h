#pragma once
// The SQL scripts this library carries for the vault database (PostgreSQL).

#include <string>
#include <vector>

namespace Corvell {

enum SqlScriptId {
  CreateVaultDatabaseScript = 107,  // creates the database's contents from nothing
  UpgradeScript = 108,              // brings an earlier release's database to the current schema
  StoredProceduresScript = 112,     // makes every stored procedure again
};

// The schema revision the scripts set and the database library checks for.
constexpr int VaultSchemaRevision = 701000002;

// The text of a script: its files in order, each batch ended by a line "GO"
// (a file is a batch of its own unless the list joins it to the one
// before). Throws std::out_of_range for a number this library does not carry.
std::string sqlScript(int script);

// The names of a script's files, in order; empty for an unknown number.
std::vector<std::string> sqlScriptFiles(int script);

// The names of a script's files batch by batch; empty for an unknown number.
std::vector<std::vector<std::string>> sqlScriptBatches(int script);

// Every script number this library carries, ascending.
std::vector<int> sqlScriptNumbers();
// The text of one file of a script as it is compiled in; empty when there is none.
std::string sqlScriptFileText(int script, const std::string& name);

}  // namespace Corvell
