/*
 * Answers installer questions about the database instances of this computer through numbered
 * requests. An exported function empties the shared error list g_DLLErrors and calls
 * dispatchSqlDatabaseCall, which runs request() on a new DBConfigurator and turns exceptions into
 * result codes. The configurator reads instance names from the registry and, on a full scan,
 * connects to each one to look for a "Vault" database; those where none was found go into
 * validInstances as well as instances. Requests that use these lists must call Initialize first,
 * because nothing is kept from one call to the next. Engine type, version and password requests
 * connect to VUVADE_DE itself.
 */
#include "installer/database_servers.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_instance.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/loggable.h"
#include "installer/sql_client.h"
#include "installer/unexpected_error.h"
#include "platform/registry.h"
#include "platform/win_types.h"

namespace Corvell {

const char* const kSqlServerKey = "SOFTWARE\\Microsoft\\Microsoft SQL Server";
const char* const kVaultInstance = "VUVADE_DE";

namespace {

// The result for a request code that request() does not know, and the value
// dispatchSqlDatabaseCall starts from.
constexpr int kNoResult = -65536;
// A result code; it shares its number with request -12 but has nothing to do with it.
constexpr int kIncorrectParameter = -12;
// Given for an instance number past the end of the list. Request -10 returns the same number when
// VUVADE_DE is not installed.
constexpr int kOutOfRange = -5;
// Stands for an exception that is not an unexpected_error, whose text is then found in
// g_DLLErrors.
constexpr int kDispatchFailure = -117;
const char kVaultDatabase[] = "Vault";

// Instance names are compared without regard to case, so "vuvade_de_x" matches "VUVADE_DE_X".
bool sameName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// Matches whole names only; vaultInstalled uses a looser substring match, so the two can disagree
// about the same list.
bool listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& each : names) {
    if (sameName(each, name)) return true;
  }
  return false;
}

// "Data Source" of an instance of this computer.
std::string dataSourceOf(const std::string& instance) {
  // The default instance is addressed by computer alone, a named one by computer and name: "OTHER"
  // becomes ".\OTHER".
  return sameName(instance, kDefaultInstanceName) ? "(local)" : ".\\" + instance;
}

const std::string& vaultMaster() {
  static const std::string text = "Data Source=.\\VUVADE_DE;Integrated Security=SSPI;Initial Catalog=master;";
  return text;
}

}  // namespace

// Walks the block name by name without leaving its bytes. For the three bytes "A\0B" the first
// zero is at 1, giving "A"; the search from 2 finds none, so the end of the data closes "B". A
// block that starts with a zero gives no names at all.
std::vector<std::string> parseInstanceList(const unsigned char* data, std::size_t size) {
  std::vector<std::string> names;
  if (!data) return names;
  if (size > kInstanceListMax) size = kInstanceListMax;
  std::size_t at = 0;
  while (at < size) {
    // The search is limited to the bytes left, because the registry data need not end in a zero.
    const void* zero = std::memchr(data + at, 0, size - at);
    const std::size_t end = zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - data) : size;
    if (end == at) break;  // the closing empty name
    names.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
    // After an unterminated last name this is size + 1, which is why the loop tests with less-than
    // and not for equality.
    at = end + 1;
  }
  return names;
}

// Both outputs are set to 0 first, so a version that is empty or has too few parts leaves no stale
// values behind. "10.50.1600.1" has four parts and gives 10 and 50; "10.0" has two and gives 0 and
// 0.
void splitProductVersion(const std::string& version, unsigned& major, unsigned& minor) {
  major = minor = 0;
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = version.find('.', at);
    parts.push_back(version.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.size() <= 2) return;
  // Reads leading digits and stops at the first other character, so "00" and "x" both give 0.
  const auto number = [](const std::string& text) {
    unsigned long value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') break;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit so that the value stops growing once it exceeds 32 bits. With a
      // 64-bit unsigned long, "4294967296" comes back as 4294967295.
      if (value > 0xFFFFFFFFul) return 0xFFFFFFFFu;
    }
    return static_cast<unsigned>(value);
  };
  major = number(parts[0]);
  minor = number(parts[1]);
}

int engineTypeOf(const std::string& edition, const std::string& productVersion) {
  if (edition == "Developer Edition") return 0;
  if (edition == "Desktop Engine") return 1;
  if (edition != "Express Edition") return -1;
  unsigned major = 0, minor = 0;
  splitProductVersion(productVersion, major, minor);
  if (major == 9) return 3;
  if (major == 10 && minor == 0) return 2;
  if (major == 10 && minor == 50) return 4;
  char text[80];
  // The minor number is named only for major 10, the one major version where it decides the type.
  if (major == 10) {
    std::snprintf(text, sizeof text, "Invalid database version %u.%u", major, minor);
  } else {
    std::snprintf(text, sizeof text, "Invalid database version %u", major);
  }
  throw std::runtime_error(text);
}

// A missing key is the normal state of a computer without instances and gives an empty list.
// Another failure to open it raises with the status as its code, which dispatchSqlDatabaseCall
// then returns.
std::vector<std::string> installedInstances() {
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSqlServerKey, 0, KEY_READ, &key);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) throw unexpected_error("Failed to open the registry key", static_cast<std::uint32_t>(status));
  unsigned char data[kInstanceListMax];
  DWORD size = sizeof data;
  DWORD type = 0;
  const LONG read = RegQueryValueExA(key, "InstalledInstances", nullptr, &type, data, &size);
  // Closed before the result is looked at, so the early return below leaks no key.
  RegCloseKey(key);
  // A value that can't be read, has another type or is empty counts as no instances, not as an
  // error.
  if (read != ERROR_SUCCESS || type != REG_MULTI_SZ || size == 0) return {};
  return parseInstanceList(data, size);
}

// Rebuilds both lists from the registry. With full set, each listed instance is also connected to,
// which costs time and can add texts to g_DLLErrors; without it validInstances stays empty, so
// requests that read that list must pass true.
void DBConfigurator::Initialize(bool full) {
  logger().printMessage("DBConfigurator::Initialize(%s) ->", full ? "true" : "false");
  // DetectTarnexDB only appends, so without clearing, a second call would list each instance
  // twice.
  instances.clear();
  validInstances.clear();
  DetectTarnexDB(false, full);
  logger().printLog("DBConfigurator::Initialize <-");
}

// wow64 changes nothing but the log line; the same registry list is read either way.
void DBConfigurator::DetectTarnexDB(bool wow64, bool full) {
  logger().printMessage("DBConfigurator::DetectTarnexDB(%s) ->", wow64 ? "64 bit" : "32 bit");
  for (const std::string& name : installedInstances()) {
    instances.push_back(name);
    if (full && !DatabaseInstanceContainsVaultDatabase(name)) validInstances.push_back(name);
  }
  logger().printLog("DBConfigurator::DetectTarnexDB <-");
}

// Answers false when the instance can't be reached or queried, so DetectTarnexDB lists such an
// instance in validInstances. The reason is left in g_DLLErrors and the scan goes on to the next
// instance.
bool DBConfigurator::DatabaseInstanceContainsVaultDatabase(const std::string& instance) {
  logger().printMessage("DBConfigurator::DatabaseInstanceContainsVaultDatabase(%s) ->", instance.c_str());
  bool contains = false;
  try {
    Sql::Connection connection("Data Source=" + Sql::connectionStringValue(dataSourceOf(instance)) +
                               ";Initial Catalog=master;Integrated Security=SSPI;Pooling=false;");
    connection.open();
    Sql::Command command(connection, "SELECT COUNT(*) FROM pg_database WHERE datname = $1");
    command.addParameter(std::string(kVaultDatabase));
    // The count arrives as text; a missing value is read as "0" and so as no vault database.
    contains = std::atoi(command.executeScalar().value_or("0").c_str()) > 0;
  } catch (const std::exception& error) {
    g_DLLErrors.append(error.what());
  }
  logger().printMessage("Contains: %s", contains ? "yes" : "no");
  logger().printLog("DBConfigurator::DatabaseInstanceContainsVaultDatabase <-");
  return contains;
}

// Always asks VUVADE_DE, over a connection of its own. Connection and query errors go to the
// caller; a missing version becomes an empty text with the numbers 0 and 0.
void DBConfigurator::getDatabaseVersion(unsigned& major, unsigned& minor, std::string* text) {
  logger().printLog("DBConfigurator::getDatabaseVersion ->");
  Sql::Connection connection(vaultMaster());
  connection.open();
  Sql::Command command(connection, "SELECT serverproperty('productversion')");
  const std::string version = command.executeScalar().value_or("");
  splitProductVersion(version, major, minor);
  if (text) *text = version;
  logger().printMessage("DBConfigurator::getDatabaseVersion(%u) <-", major);
}

// Returns the numbers of engineTypeOf, or -1 for another edition or a failure other than a
// timeout. Failures are logged but not added to g_DLLErrors here.
int DBConfigurator::TellDatabaseTypeWithConnection() {
  logger().printLog("DBConfigurator::TellDatabaseTypeWithConnection ->");
  try {
    Sql::Connection connection(vaultMaster());
    connection.open();
    Sql::Command command(connection,
                         "SELECT CASE serverproperty('edition') WHEN 'Developer Edition' THEN 0 "
                         "WHEN 'Desktop Engine' THEN 1 WHEN 'Express Edition' THEN 2 ELSE -1 END AS Version");
    int type = std::atoi(command.executeScalar().value_or("-1").c_str());
    if (type == 2) {
      std::string version;
      unsigned major = 0, minor = 0;
      getDatabaseVersion(major, minor, &version);
      type = engineTypeOf("Express Edition", version);
    }
    logger().printMessage("DBConfigurator::TellDatabaseTypeWithConnection(%d) <-", type);
    return type;
  } catch (const std::exception& error) {
    logger().printMessage("%s", error.what());
    // A server that gives no answer tells no type: the caller fails with
    // that rather than go on as if it were another engine, or none.
    const auto* sql = dynamic_cast<const Sql::Error*>(&error);
    if (sql && sql->timedOut()) throw;
  }
  logger().printLog("DBConfigurator::TellDatabaseTypeWithConnection <-");
  return -1;
}

// Returns 0 when the role was altered and -1 when connecting, preparing the password or altering
// failed, which is only logged. An empty password raises instead, before a connection is opened.
int DBConfigurator::InternalChangeSAPassword(const std::string& password) {
  // The engine keeps no empty password: the login would be locked out.
  if (password.empty()) {
    throw unexpected_error("A password for the database administrator is required",
                           static_cast<std::uint32_t>(E_INVALIDARG));
  }
  try {
    Sql::Connection connection("Data Source=.\\VUVADE_DE;Initial Catalog=master;Integrated Security=SSPI;Pooling=false;");
    connection.open();
    // ALTER ROLE takes no bound parameters, so the password has to go into the statement text, in
    // the form that passwordLiteral makes for this connection.
    const std::string hashed = Sql::passwordLiteral(connection, password);
    if (hashed.empty()) return -1;
    Sql::Command command(connection, "ALTER ROLE sa PASSWORD " + hashed);
    command.executeNonQuery();
    return 0;
  } catch (const std::exception& error) {
    logger().printMessage("Could not change the password of sa: %s", error.what());
  }
  return -1;
}

namespace {

// Runs the full scan, so callers can read both lists straight afterwards. The match is a
// case-sensitive substring: "VUVADE_DE_X" counts as well.
int vaultInstalled(DBConfigurator& db) {
  db.Initialize(true);
  for (const std::string& name : db.instances) {
    if (name.find(kVaultInstance) != std::string::npos) return 1;
  }
  return 0;
}

// Codes from 0 up are positions in the registry's list and write into the buffer; the other
// requests only read it, as a name or password. For those that need one, a null buffer gives -1
// before any scan.
int request(DBConfigurator& db, int code, char* buffer, int bufferSize) {
  if (code >= 0 || code == -11) {
    if (!buffer || bufferSize <= 0) {
      g_DLLErrors.append("Incorrect parameter");
      return kIncorrectParameter;
    }
    db.Initialize(true);
    if (static_cast<std::size_t>(code) >= db.instances.size()) {
      g_DLLErrors.append("SQL Server number is out of range");
      return kOutOfRange;
    }
    const std::string& found = db.instances[static_cast<std::size_t>(code)];
    // One byte is kept for the closing zero. With a size of 5, "VUVADE_DE_X" is cut to min(11, 4)
    // = 4 bytes, "VUVA".
    const std::size_t copied = std::min(found.size(), static_cast<std::size_t>(bufferSize - 1));
    std::memcpy(buffer, found.data(), copied);
    buffer[copied] = 0;
    // The scan may have left texts about instances it couldn't reach; they don't concern a name
    // that was found and copied.
    g_DLLErrors.clear();
    return 0;
  }
  // An input name: within the size given, or a C string when none is.
  const std::string name =
      buffer ? std::string(buffer, ::strnlen(buffer, bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 4096)) : "";
  switch (code) {
    case -1:
      db.Initialize(true);
      return static_cast<int>(db.instances.size());
    case -2:
      db.Initialize(true);
      return static_cast<int>(db.validInstances.size());
    case -3:
      return vaultInstalled(db);
    case -4: {
      const int installed = vaultInstalled(db);
      if (installed <= 0) return installed;
      // validInstances holds the instances where no vault database was found, so being listed
      // there means 0.
      return listed(db.validInstances, kVaultInstance) ? 0 : 1;
    }
    case -5:
      db.Initialize(true);
      // The lists differ in length exactly when the scan found a vault database in at least one
      // instance.
      return db.validInstances.size() < db.instances.size() ? 1 : 0;
    case -6:
      db.instances.clear();
      db.validInstances.clear();
      return request(db, -1, nullptr, 0);
    case -7:
      if (!buffer) return -1;
      // The buffer only has to be present; the question goes to VUVADE_DE whatever name it holds.
      return db.TellDatabaseTypeWithConnection();
    case -8:
      if (!buffer) return -1;
      db.Initialize(true);
      return listed(db.validInstances, name) ? 1 : 0;
    case -9:
      if (!buffer) return -1;
      db.Initialize(true);
      return listed(db.instances, name) ? 1 : 0;
    case -10: {
      if (!buffer) return -1;
      const int installed = vaultInstalled(db);
      if (installed < 0) return installed;
      if (installed == 0) return -5;
      return db.InternalChangeSAPassword(name);
    }
    case -12:
      if (!buffer) return -1;
      // Asks the registry alone: unlike -9, which gives its answer from the same list, no instance
      // is connected to.
      db.Initialize(false);
      return listed(db.instances, name) ? 1 : 0;
    case -13:
      db.Initialize(false);
      return static_cast<int>(db.instances.size());
    default:
      return kNoResult;
  }
}

}  // namespace

// Wraps request() with logging and exception handling. It leaves g_DLLErrors as it finds it, so a
// caller that makes several requests can collect their texts.
int dispatchSqlDatabaseCall(int code, char* buffer, int bufferSize) {
  // Request -10 carries a password in the buffer, so neither the opening nor the closing log line
  // is written for it.
  const bool secret = code == -10;
  // For codes from 0 up the buffer is output and may hold uninitialized bytes at this point, so it
  // is not read for the log.
  const std::string shown =
      buffer && !secret && code < 0 ? std::string(buffer, ::strnlen(buffer, bufferSize > 0 ? bufferSize : 4096)) : "";
  if (!secret) {
    logger().printMessage("DispatchSQLDatabaseCallImpl(Request: %d Buff: '%s' BuffSz: %d) ->", code, shown.c_str(),
                          bufferSize);
  }
  int result = kNoResult;
  try {
    DBConfigurator db;
    result = request(db, code, buffer, bufferSize);
  } catch (const unexpected_error& error) {
    // The error's own code becomes the result; an empty password thus comes back as E_INVALIDARG,
    // not as -117.
    result = static_cast<int>(error.code());
  } catch (const std::exception& error) {
    g_DLLErrors.append(error.what());
    result = kDispatchFailure;
  } catch (...) {
    g_DLLErrors.append("Unknown exception in DispatchSQLDatabaseCall.");
    result = kDispatchFailure;
  }
  if (!secret) {
    // Only a result of 0 shows that a name and its closing zero were written, so the buffer is
    // read as a string in that case alone.
    const std::string after = buffer && code >= 0 && result == 0 ? std::string(buffer) : shown;
    logger().printMessage("DispatchSQLDatabaseCallImpl(Request: %d Buff: '%s' Result: %d) <-", code, after.c_str(),
                          result);
  }
  return result;
}

}  // namespace Corvell

using Corvell::dispatchSqlDatabaseCall;

namespace {

// The wrappers' frame: the error list emptied, nothing raised leaves.
int wrapped(int code, const char* name = nullptr, int size = 0) {
  Corvell::g_DLLErrors.clear();
  // A name without a size gets its length plus the closing zero, 10 for "VUVADE_DE". The constness
  // can be cast away because the negative requests passed here never write to the buffer.
  return dispatchSqlDatabaseCall(code, const_cast<char*>(name), name && size == 0 ? static_cast<int>(std::strlen(name) + 1) : size);
}

// Adds entry and exit lines to wrapped(). Exceptions from these two log calls are swallowed, so
// they don't change the result.
int logged(const char* entry, int code, const char* name) {
  Corvell::g_DLLErrors.clear();
  try {
    Corvell::logger().printMessage("%s ->", entry);
  } catch (...) {
  }
  const int result = wrapped(code, name);
  try {
    Corvell::logger().printMessage("%s <-", entry);
  } catch (...) {
  }
  return result;
}

}  // namespace

int GetDatabaseServerTypeFromRegistry(const char* name) {
  Corvell::g_DLLErrors.clear();
  return dispatchSqlDatabaseCall(-11, const_cast<char*>(name), 0);
}

extern "C" {

// Empties the error list first, since the dispatcher itself doesn't; afterwards the list describes
// this call alone.
int DispatchSQLDatabaseCall(int request, char* buffer, int bufferSize) {
  Corvell::g_DLLErrors.clear();
  return dispatchSqlDatabaseCall(request, buffer, bufferSize);
}

int EnumDatabaseServers(int number, char* buffer, int bufferSize) {
  Corvell::g_DLLErrors.clear();
  return dispatchSqlDatabaseCall(number, buffer, bufferSize);
}

int HowManyLocalDatabaseServers() { return wrapped(-1); }
int HowManyValidLocalDatabaseServers() { return wrapped(-2); }
int IsVUVADE_DEInstalled() { return wrapped(-3); }
int DoesVUVADE_DEContainVault() { return wrapped(-4); }
int DoesAnyDatabaseInstanceContainVault() { return wrapped(-5); }
int InvalidateDatabaseServerListCache() { return wrapped(-6); }
int GetDatabaseServerType(const char* name) { return logged("GetDatabaseServerType", -7, name); }
int GetCurrentDatabaseServerType() { return logged("GetDatabaseServerType", -7, Corvell::kVaultInstance); }
// A failure such as -1 or -117 also answers 0, so the caller can't tell it from another engine
// type.
int IsDatabaseServerMSDE() { return wrapped(-7, Corvell::kVaultInstance) == 1 ? 1 : 0; }
int IsDatabaseServerSQLExpress() {
  const int type = wrapped(-7, Corvell::kVaultInstance);
  // Types 2, 3 and 4 are the Express versions that engineTypeOf knows.
  return type >= 2 && type <= 4 ? 1 : 0;
}
int IsDatabaseServerSQLServer() { return wrapped(-7, Corvell::kVaultInstance) == 0 ? 1 : 0; }
int IsDatabaseServerValid(const char* name) { return wrapped(-8, name); }
int IsDatabaseServerExisting(const char* name) { return logged("IsDatabaseServerExisting", -12, name); }
int ChangeSAPassword(const char* password) { return wrapped(-10, password); }

// Returns 0 when VUVADE_DE is not installed and 1 when it is, holds no vault database and has a
// known type. -1 means that it holds one, or that this or its type could not be told; failures of
// the first two requests are returned as they are. The list is emptied once and the dispatcher
// called directly, because wrapped() would drop the texts of the earlier steps.
int GetInstalledVaultDatabaseInformation() {
  Corvell::g_DLLErrors.clear();
  Corvell::Loggable& log = Corvell::logger();
  const auto line = [&](const char* text) {
    try {
      log.printLog(text);
    } catch (...) {
    }
  };
  line("GetInstalledVaultDatabaseInformation ->");
  int result = 1;
  const int count = dispatchSqlDatabaseCall(-1, nullptr, 0);
  const int installed = count < 0 ? count : dispatchSqlDatabaseCall(-3, nullptr, 0);
  if (count < 0) {
    line("Failed to enumerate installed database instances");
    result = count;
  } else if (installed == 0) {
    line("GetInstalledVaultDatabaseInformation: VUVADE_DE is not installed");
    result = 0;
  } else if (installed != 1) {
    Corvell::g_DLLErrors.append("GetInstalledVaultDatabaseInformation: Could not determine if VUVADE_DE instance is installed");
    result = installed;
  } else {
    line("GetInstalledVaultDatabaseInformation: VUVADE_DE is installed");
    const int contains = dispatchSqlDatabaseCall(-4, nullptr, 0);
    if (contains == 1) {
      line("GetInstalledVaultDatabaseInformation: VUVADE_DE instance contains Vault database");
      result = -1;
    } else if (contains != 0) {
      line("GetInstalledVaultDatabaseInformation: Failed to determine if VUVADE_DE instance contains Vault database");
      result = -1;
    } else {
      line("VUVADE_DE instance does not contain Vault database");
      char name[] = "VUVADE_DE";
      // Indexed by the type numbers of engineTypeOf, so the order is fixed; a new type needs a
      // line here and a wider range check below.
      static const char* const kTypeLines[] = {
          "VUVADE_DE instance is SQL Server 2000", "VUVADE_DE instance is MSDE 2000",
          "VUVADE_DE instance is SQL Express 2008", "VUVADE_DE instance is SQL Express 2005",
          "VUVADE_DE instance is SQL Express 2008 R2"};
      const int type = dispatchSqlDatabaseCall(-7, name, sizeof name);
      if (type >= 0 && type <= 4) {
        line(kTypeLines[type]);
        result = 1;
      } else {
        line("GetInstalledVaultDatabaseInformation: VUVADE_DE instance is unknown instance type");
        result = -1;
      }
    }
  }
  line("GetInstalledVaultDatabaseInformation <-");
  return result;
}

}  // extern "C"
