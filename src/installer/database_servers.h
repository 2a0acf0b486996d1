#pragma once
// Database server detection: the instances the registry lists, whether
// one holds a vault database "Vault", and the engine type of the vault's
// own instance "VUVADE_DE", all through one request dispatcher
// (DispatchSQLDatabaseCall) whose negative codes the other exports pass.
//
// Here an instance is a PostgreSQL cluster recorded by the engine
// installation; its edition and product version are what the install
// recorded in the `serverproperty` function of its "postgres" database.

#include <cstddef>
#include <string>
#include <vector>

namespace Corvell {

extern const char* const kSqlServerKey;      // SOFTWARE\Microsoft\Microsoft SQL Server
extern const char* const kVaultInstance;     // "VUVADE_DE"
constexpr std::size_t kInstanceListMax = 512;  // bytes of "InstalledInstances" read

// The names of a registry multi-string of `size` bytes (at most the first
// kInstanceListMax are read), which may lack its closing zeros: each name
// ends at a zero or at the end of the data; an empty name ends the list.
std::vector<std::string> parseInstanceList(const unsigned char* data, std::size_t size);

// The first two numbers of a product version "10.50.1600.1" when it has
// more than two parts (unsigned decimal, a part that is no number reads as
// far as its digits go), else 0 and 0.
void splitProductVersion(const std::string& version, unsigned& major, unsigned& minor);

// Engine type from edition and product version, as the installer sees it:
// 0 SQL Server, 1 MSDE, 2 SQL Express 2008, 3 SQL Express 2005, 4 SQL
// Express 2008 R2; raises std::runtime_error "Invalid database version ..."
// for an Express Edition of another version; -1 for another edition.
int engineTypeOf(const std::string& edition, const std::string& productVersion);

// The request dispatcher behind DispatchSQLDatabaseCall and its wrappers,
// without emptying the error list: requests 0 and above copy the name of
// that instance into `buffer`; negative ones are the requests -1 to -13.
int dispatchSqlDatabaseCall(int request, char* buffer, int bufferSize);

// The instance names the registry lists (one view: this store has one).
std::vector<std::string> installedInstances();

}  // namespace Corvell
