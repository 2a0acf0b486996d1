#pragma once
// NTUtils: the registry and account look-ups behind folder permissions.

#include <optional>
#include <string>

namespace Corvell {

// "SQLServer{0}MSSQLUser${1}${2}": {0} "2005" for version 9, else empty.
std::string formattedGroupName(const std::string& instance, unsigned version, const std::string& machine);

class NTUtils {
 public:
  // A string (or expandable string) value under HKEY_LOCAL_MACHINE, read in
  // the 32-bit view into 512 bytes; empty for anything else or a missing one.
  static std::string getRegistryValue(const std::string& keyPath, const std::string& valueName);
  // The group the instance's setup recorded (its "SQLGroup" identifier), or none.
  static std::optional<std::string> getNTAccountFromRegistry(const std::string& instance);
  // "SQLServer{0}MSSQLUser${1}${2}" on this computer ({0} "2005" for version
  // 9, else empty; {1} the recorded original machine name or this computer's
  // name; {2} the instance), when such a group exists; else none.
  static std::optional<std::string> getNTAccountFromFormattedName(const std::string& instance, unsigned version);
  // The folder's rules for the account become one full-control rule,
  // inherited by sub-folders and files. Raises std::runtime_error.
  static void grantFullAccessToFolder(const std::string& folder, const std::string& account);
};

}  // namespace Corvell
