// The configuration files the installer writes and reads: the database
// configuration "QO_CONF:\VaultDB.cfg", the agent-type mappings
// "AgentInfo.cfg" and the installer's own "Install.config".

#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "config/config_file_io.h"
#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "foundation/password_encryptor.h"
#include "installer/agent_info_config.h"
#include "installer/corvell_exports.h"
#include "installer/db_config_dynamic.h"
#include "installer/dll_error.h"
#include "installer/install_config.h"
#include "installer/installer_utilities.h"
#include "installer/loggable.h"
#include "installer/miscelanneous_utilities.h"
#include "installer/unexpected_error.h"
#include "installer/user_management.h"
#include "platform/accounts.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/system_info.h"
#include "storage_io/file_services_error.h"

namespace Corvell {

namespace {

// The exports return it as an int, where it reads -2147024809.
constexpr std::uint32_t kInvalidArgument = 0x80070057u;
// The owner may read and write and the group may read; serviceAccountGroup supplies that group.
constexpr unsigned kVaultDbMode = 0640;
const char kMaskedValue[] = "********";  // in the log, for a secret setting's value

// Gives at most the first 15 characters of the name, and an empty string when it cannot be read.
std::string computerName() {
  char name[MAX_PATH + 1];
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return std::string();
  return std::string(name, std::min<DWORD>(size, 15));
}

// The group of the service account, which reads the file; -1 when there is none.
long serviceAccountGroup() {
  std::string name;
  // A failed lookup of the account's local name and an account missing from the password database
  // both give -1.
  if (platform::local_account_name(kVaultServiceAccount, name) != 0) return -1;
  const struct passwd* account = ::getpwnam(name.c_str());
  return account ? static_cast<long>(account->pw_gid) : -1;
}

// Builds the eight lines of the file, each ended by CR LF. The password appears just in encrypted
// form. Every call asks for a new vault ID, so creating the file again also changes its VAULTID.
std::string vaultDatabaseConfiguration(const std::string& password) {
  const std::string computer = computerName();
  return "CONFIGVERSION=3\r\n"
         "DATALIB=Harnoby.DLL\r\n"
         "DATABASESERVERNAME=" +
         computer + "\\VUVADE_DE\r\n" +
         "DATABASETYPE=sqloledb\r\n"
         "DATABASEUSERID=sa\r\n"
         "DATABASEPASSWORD=" +
         PasswordEncryptor::encrypt(password, 128) + "\r\n" + "HOSTNAME=" + computer + "\r\n" +
         "VAULTID=" + MiscelanneousUtilities::getNewVaultID() + "\r\n";
}

// The new text goes to a Replacement and takes the place of the old file on commit, so a failure
// before that leaves the previous file as it was. Creating and writing have separate handlers to
// give each its own message, and both pass on the system's error code.
void writeVaultDatabaseConfiguration(const std::string& path, const std::string& text) {
  std::unique_ptr<ConfigFileIo::Replacement> file;
  try {
    file.reset(new ConfigFileIo::Replacement(path, kVaultDbMode, serviceAccountGroup()));
  } catch (const FileServicesError& error) {
    throw unexpected_error("Failed to create configuration file", error.getLastError());
  }
  try {
    file->write(text);
    file->commit();
  } catch (const FileServicesError& error) {
    throw unexpected_error("Failed to write configuration file", error.getLastError());
  }
}

// Lets callers give "C:\other" or "C:\other\" with the same result. An empty folder becomes "\".
std::string withFinalBackslash(std::string folder) {
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder;
}

}  // namespace

}  // namespace Corvell

using namespace Corvell;

extern "C" {

// Returns 0 on success, the code of an unexpected_error, or -1 for any other failure. The error
// list is emptied first, so afterwards it describes this call alone.
int CreateConfigFile(const char* password) {
  g_DLLErrors.clear();
  try {
    if (!password || !*password) {
      throw unexpected_error("Invalid parameters supplied to CreateConfigFile", kInvalidArgument);
    }
    std::string path;
    sys_trans(path, "QO_CONF:\\VaultDB.cfg");
    if (path.empty()) throw unexpected_error("Could not locate Vault configuration folder", ERROR_PATH_NOT_FOUND);
    std::string text = vaultDatabaseConfiguration(password);
    writeVaultDatabaseConfiguration(path, text);
    std::fill(text.begin(), text.end(), '\0');
    return 0;
  } catch (const unexpected_error& error) {
    // Nothing is appended here, because the text of an unexpected_error is in the list already.
    return static_cast<int>(error.code());
  } catch (...) {
    // Reached, for example, when the password is longer than the encryption accepts.
    g_DLLErrors.append("Failed to create vault configuration file");
  }
  return -1;
}

// Success is 1 here, not 0 as in the other exports, and every failure is -1.
int UpdateConfigFiles(const char* folder) {
  g_DLLErrors.clear();
  try {
    // A null folder is treated as an empty one, which makes the target "\AgentInfo.cfg".
    const std::string where = folder ? folder : "";
    logger().printMessage("Updating Config Files under '%s'", where.c_str());
    const std::string target = withFinalBackslash(where) + AgentInfoConfig::getFileName();
    // The defaults replace the file whole: it is never missing meanwhile.
    AgentInfoConfig config(target);
    config.writeDefaults();
    if (!PathFileExistsA(target.c_str())) throw std::runtime_error("Failed to generate " + target);
    logger().printMessage("Updated %s", target.c_str());
    return 1;
  } catch (const std::exception& error) {
    g_DLLErrors.append("Failed to Update Config Files");
    g_DLLErrors.append(error.what());
  } catch (...) {
    g_DLLErrors.append("Failed to Update Config Files. Critical error.");
  }
  return -1;
}

// Copies a setting of Install.config to `value`, which must have room for 259 characters and a
// NUL. A missing file or setting also returns 0 and leaves the buffer alone, so callers must
// preset it to tell "not found" from "found". Unlike the other exports it does not empty the error
// list, and earlier entries remain.
int GetConfigValue(const char* folder, const char* name, char* value) {
  try {
    if (!folder || !name || !value) throw unexpected_error("Invalid parameter", kInvalidArgument);
    const std::string file = withFinalBackslash(folder) + "Install.config";
    if (!PathFileExistsA(file.c_str())) {
      logger().printMessage("Config file %s not found.", file.c_str());
      return 0;
    }
    const std::string document =
        ConfigFileIo::readAll(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    std::optional<std::string> found;
    try {
      found = installConfigValue(document, name);
    } catch (const std::runtime_error& error) {
      logger().printLog("GetConfigValue : error");
      g_DLLErrors.append(error.what());
      // A document that cannot be parsed is an error, whereas a missing one above is not.
      return -1;
    }
    if (!found) return 0;
    // A longer value is refused, not cut short, and the caller's buffer keeps its contents.
    if (!copyToPathBuffer(*found, value)) {
      throw std::runtime_error(std::string("The value of ") + name + " is longer than 259 characters");
    }
    logger().printMessage("value is %s for %s.", isSecretSetting(name) ? kMaskedValue : found->c_str(), name);
    return 0;
  } catch (const unexpected_error& error) {
    return static_cast<int>(error.code());
  } catch (const VaultUtilities::Error& error) {
    g_DLLErrors.append(error.getErrorMessage());
  } catch (const std::exception& error) {
    g_DLLErrors.append(error.what());
  } catch (...) {
    g_DLLErrors.append("Unknown exception in GetConfigValue.");
  }
  return -1;
}

// Writes to `vaultId` just when the whole value is a valid number, so on failure the caller's
// variable is unchanged.
int GetVaultID(const char* path, int* vaultId) {
  g_DLLErrors.clear();
  try {
    if (!path || !vaultId) throw unexpected_error("Invalid parameter", kInvalidArgument);
    try {
      const DBConfigDynamic config(path);
      char* end = nullptr;
      const long id = std::strtol(config.vaultId.c_str(), &end, 10);
      // strtol stops at the first character it cannot use: "12ab" yields 12 with `end` at "a",
      // which is refused. An empty value needs its own test because `end` then points at the
      // closing NUL. Numbers outside the int range are refused before the cast below could alter
      // them.
      if (config.vaultId.empty() || *end != '\0' || id < INT32_MIN || id > INT32_MAX) {
        throw std::runtime_error("Invalid vault id: " + config.vaultId);
      }
      *vaultId = static_cast<int>(id);
      logger().printMessage("GetVaultID : %d", *vaultId);
      return 0;
    } catch (const unexpected_error&) {
      // Turns a failure to load the file into the general -1. The parameter check lies outside
      // this inner try, so its code still reaches the caller.
      throw std::runtime_error("Failed to get vault id");  // its own text is in the list already
    }
  } catch (const unexpected_error& error) {
    return static_cast<int>(error.code());
  } catch (const std::exception& error) {
    // Without this comparison the general text would be listed twice.
    if (std::strcmp(error.what(), "Failed to get vault id") != 0) g_DLLErrors.append(error.what());
    g_DLLErrors.append("Failed to get vault id");
  } catch (...) {
    g_DLLErrors.append("Failed to get vault id. Critical error.");
  }
  return -1;
}

}  // extern "C"
