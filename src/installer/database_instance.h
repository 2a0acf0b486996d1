#pragma once
// Where a database instance of this computer listens: the record that the
// engine installation writes and the SQL client reads to turn a "Data
// Source" of a connection string into a PostgreSQL socket, port and
// administrative role. Kept in the registry, one key per instance:
//   HKLM\SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\PostgreSQL\<instance>
//     "SocketDirectory" (string), "Port" (number), "AdministrativeRole" (string)

#include <cstdint>
#include <optional>
#include <string>

namespace Corvell {

extern const char* const kInstanceRecordsKey;
// The instance a data source without an instance part names.
extern const char* const kDefaultInstanceName;  // "MSSQLSERVER"

struct DatabaseInstanceRecord {
  std::string socketDirectory;
  std::uint32_t port = 5432;
  std::string administrativeRole;  // the role integrated security logs in as
};

// Writes (or replaces) the record; raises std::runtime_error when the
// registry refuses it or the name is not a plain instance name.
void recordDatabaseInstance(const std::string& instance, const DatabaseInstanceRecord& record);
// Removes the record; true when there was one.
bool forgetDatabaseInstance(const std::string& instance);
// The record of an instance (names compare case-insensitively), or none.
std::optional<DatabaseInstanceRecord> findDatabaseInstance(const std::string& instance);

// The instance a data source of this computer names: ".\NAME",
// "(local)\NAME", "localhost\NAME", "<computer>\NAME" give NAME; ".",
// "(local)", "localhost" and the computer's name alone give the default
// instance. Empty for another computer or a malformed name.
std::string instanceOfDataSource(const std::string& dataSource);

}  // namespace Corvell
