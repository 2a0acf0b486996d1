/*
 * Loads vault database libraries, binds their exports and hands out the factories they make. A
 * request takes the library name from its caller or from the configuration, looks it up in a
 * process-wide cache and loads it on a miss; the cache owns the loaded libraries until it is
 * flushed. A creator set through setFactoryCreator replaces this path for
 * getVaultInfoFactoryInstance alone. Everything that came from a library must be gone before the
 * flush, since its code is unloaded then.
 */
#include "database/db_module_provider.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "database/database_configuration.h"
#include "foundation/error.h"
#include "foundation/library_search_path.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "platform/library_loader.h"

namespace DatabaseInterfaces {
namespace {

std::atomic<FactoryCreator> g_creator{nullptr};

struct LibraryCache {
  // Recursive, so a thread that holds it while loading or unloading can enter the cache again, for
  // example from a library's init export.
  std::recursive_mutex mutex;
  std::map<std::string, std::unique_ptr<DatabaseLibrary>> libraries;

  void flush() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    libraries.clear();
  }
};

// Guards the g_cache pointer only; the entries have the cache's own mutex.
std::mutex g_cacheCreation;
LibraryCache* g_cache = nullptr;

// At process exit: unload everything. A later use makes the cache afresh.
void destroyCache() {
  LibraryCache* cache;
  {
    std::lock_guard<std::mutex> lock(g_cacheCreation);
    cache = g_cache;
    g_cache = nullptr;
  }
  // The libraries are unloaded after g_cacheCreation is released: it is not recursive, and
  // libraryCache() takes it.
  if (!cache) return;
  cache->flush();
  delete cache;
}

LibraryCache& libraryCache() {
  std::lock_guard<std::mutex> lock(g_cacheCreation);
  if (!g_cache) {
    g_cache = new LibraryCache;
    // Registered once for each cache made, so one created after an earlier destroyCache is also
    // cleaned up.
    std::atexit(destroyCache);
  }
  return *g_cache;
}

// The vault's libraries load from the directory LibrarySearchPath chooses.
HMODULE loadVaultLibrary(const std::string& name) { return LibrarySearchPath().loadVaultLibrary(name); }

// Finds an export and casts it to the given type; nothing checks the signature, so Function must
// match what the library exports.
template <class Function>
Function bindExport(HMODULE module, const char* name) {
  FARPROC address = platform::get_proc_address(module, name);
  if (!address) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to find db interface %s. (%d)", name, static_cast<int>(GetLastError())));
  }
  return reinterpret_cast<Function>(address);
}

DatabaseLibrary& configuredLibrary() { return *CDBModuleProvider::loadDbLibrary(nullptr); }

}  // namespace

// Takes ownership of the module. The four exports bound first are required; the init export is
// optional and runs last, once the others are known to be there.
DatabaseLibrary::DatabaseLibrary(HMODULE loaded) : module(loaded) {
  try {
    getDatabaseFactory = bindExport<GetDatabaseFactoryFn>(module, kGetDatabaseFactoryExport);
    getVaultInfoFactoryInstanceImpl = bindExport<GetVaultInfoFactoryInstanceImplFn>(module, kGetVaultInfoFactoryExport);
    getBackupFactory = bindExport<GetBackupFactoryFn>(module, kGetBackupFactoryExport);
    getDBDiagnosticsFactory = bindExport<GetDBDiagnosticsFactoryFn>(module, kGetDiagnosticsFactoryExport);
    if (FARPROC init = platform::get_proc_address(module, kInitLibraryExport)) {
      reinterpret_cast<InitLibraryFn>(init)();
    }
  } catch (...) {
    // A constructor that raises gets no destructor call, so the module has to be freed here.
    platform::free_library(module);
    throw;
  }
}

DatabaseLibrary::~DatabaseLibrary() { platform::free_library(module); }

CDBModuleProvider::~CDBModuleProvider() {
  // An exception leaving a destructor would end the process, so errors are only logged. The flush
  // covers the whole process's cache, not just libraries this object asked for.
  try {
    FlushDLLCache();
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in DatabaseInterfaces::CDBModuleProvider::~CDBModuleProvider: %s", error.what());
  } catch (...) {
    log_show(1, 4099, "Unknown error in DatabaseInterfaces::CDBModuleProvider::~CDBModuleProvider");
  }
}

DatabaseLibrary* CDBModuleProvider::loadDbLibrary(const char* name) {
  // The configuration is read only when no name is given, so a named library loads without one.
  const std::string libraryName = name ? std::string(name) : databaseConfiguration().library;
  LibraryCache& cache = libraryCache();
  // Held through the load, so two threads asking for the same name load it once.
  std::lock_guard<std::recursive_mutex> lock(cache.mutex);
  auto found = cache.libraries.find(libraryName);
  if (found != cache.libraries.end()) return found->second.get();
  // If loading or binding raises, nothing is cached and the next call tries again. The returned
  // pointer is good until the flush.
  std::unique_ptr<DatabaseLibrary> library(new DatabaseLibrary(loadVaultLibrary(libraryName)));
  return cache.libraries.emplace(libraryName, std::move(library)).first->second.get();
}

void CDBModuleProvider::FlushDLLCache() { libraryCache().flush(); }

void setFactoryCreator(FactoryCreator creator) { g_creator = creator; }

VaultInfoFactory* getVaultInfoFactoryInstance(bool flag) {
  // The creator comes first and is not passed the flag; with one installed the configuration is
  // not read.
  if (FactoryCreator creator = g_creator.load()) return creator();
  return configuredLibrary().getVaultInfoFactoryInstanceImpl(flag);
}

VaultInfoFactory* getDatabaseFactoryInstance(const char* library, const char* arg1, const char* arg2, const char* arg3,
                                             const char* arg4, const char* arg5) {
  // A null library name means the configured one.
  return CDBModuleProvider::loadDbLibrary(library)->getDatabaseFactory(arg1, arg2, arg3, arg4, arg5);
}

IBackupFactory* getBackupFactoryInstance() { return configuredLibrary().getBackupFactory(); }

IDBDiagnosticsFactory* getDBDiagnosticsFactoryInstance() { return configuredLibrary().getDBDiagnosticsFactory(); }

}  // namespace DatabaseInterfaces

namespace {

// Exit handlers run in reverse order of registration: registered before the cache was made, this
// runs after destroyCache and has to load the library again.
void unloadCheckAtExit() {
  bool obtained = false;
  try {
    std::unique_ptr<DatabaseInterfaces::VaultInfoFactory> factory(
        DatabaseInterfaces::getVaultInfoFactoryInstance(true));
    obtained = factory != nullptr;
  } catch (...) {
  }
  // Ends the process at once with status 1, skipping the remaining exit handlers; an exception
  // above counts as failure too.
  if (!obtained) ::_exit(1);
}

}  // namespace

extern "C" void TestSharedDllUnloadDbLibrary() {
  // Repeated calls register the check just once.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(unloadCheckAtExit); });
}
