#pragma once
// The process-wide cache of loaded vault database libraries, by name. A
// library is loaded on the first request for it, its exports are bound at
// once, and it stays loaded until a flush or the end of the process.

#include <string>

#include "database/database_interfaces.h"
#include "platform/win_types.h"

namespace DatabaseInterfaces {

// One loaded library with its bound exports; owned by the cache.
class DatabaseLibrary {
 public:
  // Takes over `module`; raises when a required export is missing.
  explicit DatabaseLibrary(HMODULE module);
  ~DatabaseLibrary();  // frees the module
  DatabaseLibrary(const DatabaseLibrary&) = delete;
  DatabaseLibrary& operator=(const DatabaseLibrary&) = delete;

  GetDatabaseFactoryFn getDatabaseFactory;
  GetVaultInfoFactoryInstanceImplFn getVaultInfoFactoryInstanceImpl;
  GetBackupFactoryFn getBackupFactory;
  GetDBDiagnosticsFactoryFn getDBDiagnosticsFactory;

 private:
  HMODULE module;
};

// A handle on the cache: destroying one unloads every cached library, so an
// owner (a session) releases the database libraries when it ends.
class CDBModuleProvider {
 public:
  CDBModuleProvider() = default;
  CDBModuleProvider(const CDBModuleProvider&) = default;
  CDBModuleProvider& operator=(const CDBModuleProvider&) = default;
  ~CDBModuleProvider();  // flushes; logs instead of raising

  // The cached library of that name (case matters), loaded first when
  // needed; null: the library of the database configuration. A failed load
  // leaves the cache as it was: VaultUtilities::Error (module 1, 4099) when
  // the file does not load, std::runtime_error "Failed to find db interface
  // %s. (%d)" for a missing export.
  static DatabaseLibrary* loadDbLibrary(const char* name);

  // Unloads every cached library; callers make sure no interface of them is alive.
  static void FlushDLLCache();
};

// Held by a session of its own process: its end empties the library cache.
class CDBInitializer : public CDBModuleProvider {};

}  // namespace DatabaseInterfaces

// Registers, once per process, an exit routine that gets a vault-info
// factory and destroys it again; the process then ends with exit code 1 when
// none could be had.
extern "C" void TestSharedDllUnloadDbLibrary();
