// LoadDatabaseLibrary: checks that the configured vault database library
// loads from the folder the installation put it in, as the vault's
// programs will load it, with the library settings and the current
// directory changed only for the call.

#include <stdexcept>
#include <string>

#include "database/db_interface_manager.h"
#include "database/db_module_provider.h"
#include "foundation/printable_text.h"
#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/loggable.h"
#include "logging/log_show.h"
#include "platform/win_types.h"
#include "storage_io/file_services.h"

namespace {

constexpr int kFoundationModule = 1;
constexpr int kMessageError = 4099;
// Load from the folder "UseLocalLibrariesPath" names.
constexpr unsigned kLibrariesFromPath = 2;

// Keeps the current directory and the library settings, and puts them back
// at the end whatever happened; also lets go of the libraries it loaded.
class Configurator {
 public:
  Configurator() {
    char directory[MAX_PATH + 1] = {};
    const DWORD length = FileServices().__GetCurrentDirectory(sizeof directory, directory);
    if (length == 0 || length >= sizeof directory) throw std::runtime_error("GetCurrentDirectory() failed.");
    directory_ = directory;
    sys_getconfignum("UseLocalLibraries", &useLocalLibraries_, 0);
    sys_getconfigstr("UseLocalLibrariesPath", useLocalLibrariesPath_, "");
    saved_ = true;
  }

  ~Configurator() {
    try {
      DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
      sys_setconfignum("UseLocalLibraries", useLocalLibraries_);
      sys_setconfigstr("UseLocalLibrariesPath", useLocalLibrariesPath_.c_str());
      if (saved_ && !FileServices().__SetCurrentDirectory(directory_.c_str())) {
        throw std::runtime_error("SetCurrentDirectory() failed.");
      }
    } catch (const std::exception& error) {
      log_show(kFoundationModule, kMessageError, "Error in LoadDatabaseLibrary::Configurator::~Configurator: %s",
               error.what());
    } catch (...) {
      log_show(kFoundationModule, kMessageError, "Unknown error in LoadDatabaseLibrary::Configurator::~Configurator");
    }
  }

  Configurator(const Configurator&) = delete;
  Configurator& operator=(const Configurator&) = delete;

 private:
  std::string directory_;
  unsigned useLocalLibraries_ = 0;
  std::string useLocalLibrariesPath_;
  bool saved_ = false;
};

void logLine(const std::string& line) {
  try {
    Corvell::logger().printLog(line);
  } catch (...) {
    // The log is in fallback from here on; the check goes ahead.
  }
}

}  // namespace

extern "C" int LoadDatabaseLibrary(const char* folder) {
  Corvell::g_DLLErrors.clear();
  const std::string directory = folder ? folder : "";
  logLine("LoadDatabaseLibrary ->");
  int result = -1;
  try {
    Configurator configurator;
    // A library loaded before, from anywhere, must not answer for this folder.
    DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
    sys_setconfignum("UseLocalLibraries", kLibrariesFromPath);
    sys_setconfigstr("UseLocalLibrariesPath", directory.c_str());
    if (directory.empty() || !FileServices().__SetCurrentDirectory(directory.c_str())) {
      throw std::runtime_error("SetCurrentDirectory() failed.");
    }
    {
      DatabaseInterfaces::DbInterfaceManager manager;
      manager.administratorInterface();
    }
    result = 0;
  } catch (const std::exception& error) {
    logLine("Failed to load database library from " + VaultUtilities::printableText(directory) +
            ". Error: " + VaultUtilities::printableText(error.what()));
  } catch (...) {
    logLine("Failed to load database library from " + VaultUtilities::printableText(directory) + ".");
  }
  logLine("LoadDatabaseLibrary <-");
  return result;
}
