/*
 * Turns a database instance name into the account that gets folder access, and makes the grant.
 * One route follows the registry from instance to recorded identifier to account name; the other
 * builds the conventional group name and checks that it exists. Both log their failures and answer
 * none, so a caller can try one after the other, while the grant itself throws.
 */
#include "installer/nt_utils.h"

#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "installer/loggable.h"
#include "platform/accounts.h"
#include "platform/folder_acl.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/system_info.h"

namespace Corvell {

namespace {

const char kSqlServerKey[] = "SOFTWARE\\Microsoft\\Microsoft SQL Server";

// Thrown when an identifier names no account.
struct IdentityNotKnown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// GetComputerNameA takes the buffer's size in `size` and returns the name's length there, without
// the terminator.
std::string computerName() {
  char name[MAX_PATH + 1];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

// "S-1-22-2-<gid>" a group, "S-1-22-1-<uid>" a user, the built-in
// administrators by their recorded group.
std::string accountOfSid(const std::string& sid) {
  std::string name;
  if (platform::builtin_group_name(sid, name) == 0) return name;
  // Accepts only the prefix followed by a number that runs to the end: "S-1-22-2-1000" gives 1000,
  // while the bare prefix or "S-1-22-2-10x" is refused.
  auto numberAfter = [&](const char* prefix, unsigned long& id) {
    const std::string head(prefix);
    if (sid.compare(0, head.size(), head) != 0 || sid.size() == head.size()) return false;
    char* end = nullptr;
    id = std::strtoul(sid.c_str() + head.size(), &end, 10);
    return *end == '\0';
  };
  unsigned long id = 0;
  if (numberAfter("S-1-22-2-", id)) {
    // An id with no group entry falls through to the throw below, as does an identifier of an
    // unknown form.
    if (const struct group* found = ::getgrgid(static_cast<gid_t>(id))) return found->gr_name;
  } else if (numberAfter("S-1-22-1-", id)) {
    if (const struct passwd* found = ::getpwuid(static_cast<uid_t>(id))) return found->pw_name;
  }
  throw IdentityNotKnown("No mapping between account names and security IDs was done.");
}

}  // namespace

// For instance "INST" on "HOST", version 9 gives "SQLServer2005MSSQLUser$HOST$INST" and version 10
// gives "SQLServerMSSQLUser$HOST$INST".
std::string formattedGroupName(const std::string& instance, unsigned version, const std::string& machine) {
  return std::string("SQLServer") + (version == 9 ? "2005" : "") + "MSSQLUser$" + machine + "$" + instance;
}

std::string NTUtils::getRegistryValue(const std::string& keyPath, const std::string& valueName) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return std::string();
  }
  char buffer[512] = {};
  // One byte is held back so that the zeroed buffer stays terminated. A value that does not fit
  // fails the query and reads as empty, not as a cut string.
  DWORD size = sizeof buffer - 1;
  DWORD type = REG_NONE;
  const LONG status = RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::string();
  // The stored size may or may not count a terminating zero, so the text ends at the first zero or
  // at `size`.
  return std::string(buffer, strnlen(buffer, size));
}

std::optional<std::string> NTUtils::getNTAccountFromRegistry(const std::string& instance) {
  try {
    // The instance name maps to an internal id, which names the key holding the group: an id "X"
    // leads to "X\Setup". An unknown instance leaves `sid` empty and ends in the same error as a
    // missing group.
    const std::string id = getRegistryValue(std::string(kSqlServerKey) + "\\Instance Names\\SQL", instance);
    std::string sid;
    if (!id.empty()) sid = getRegistryValue(std::string(kSqlServerKey) + "\\" + id + "\\Setup", "SQLGroup");
    if (sid.empty()) throw std::runtime_error("Could not get SQL group associated with " + instance);
    return accountOfSid(sid);
  } catch (const IdentityNotKnown& error) {
    logger().printMessage("getNTAccountFromRegistry : identity not known error (%s)", error.what());
  } catch (const std::exception& error) {
    logger().printMessage("getNTAccountFromRegistry : error (%s)", error.what());
  }
  return std::nullopt;
}

std::optional<std::string> NTUtils::getNTAccountFromFormattedName(const std::string& instance, unsigned version) {
  try {
    // The key is named by the version times ten, so version 10 reads "100\Machines".
    std::string machine = getRegistryValue(
        std::string(kSqlServerKey) + "\\" + std::to_string(version * 10) + "\\Machines", "OriginalMachineName");
    if (machine.empty()) machine = computerName();
    const std::string group = formattedGroupName(instance, version, machine);
    std::string sid;
    // The look-up serves only to prove that the group exists; `sid` is not used further. The
    // prefix is the present computer name even where the group's own name carries the recorded
    // one: after a rename from OLD to NEW it is "NEW\SQLServerMSSQLUser$OLD$INST".
    if (platform::account_sid(computerName() + "\\" + group, sid) != 0) {
      throw IdentityNotKnown("No mapping between account names and security IDs was done.");
    }
    return computerName() + "\\" + group;
  } catch (const IdentityNotKnown& error) {
    logger().printMessage("getNTAccountFromFormattedName : identity not known error (%s)", error.what());
  } catch (const std::exception& error) {
    logger().printMessage("getNTAccountFromFormattedName : error (%s)", error.what());
  }
  return std::nullopt;
}

void NTUtils::grantFullAccessToFolder(const std::string& folder, const std::string& account) {
  std::string why;
  if (const unsigned error = platform::grant_group_full_access(folder, account, &why)) {
    // The exception carries text only, so the numeric code is left as the last error for the
    // caller.
    SetLastError(error);
    throw std::runtime_error("Could not grant " + account + " access to " + folder + ": " +
                             (why.empty() ? platform::win_error_text(error) : why));
  }
}

}  // namespace Corvell
