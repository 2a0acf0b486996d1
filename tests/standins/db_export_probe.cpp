// A vault database library that makes nothing, for the loader's failures:
// built without "getBackupFactory" (DB_PROBE_NO_BACKUP_FACTORY) or without
// "initLibrary" (DB_PROBE_NO_INIT).

#include "database/database_interfaces.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT DatabaseInterfaces::VaultInfoFactory* getVaultInfoFactoryInstanceImpl(bool) { return nullptr; }

PROBE_EXPORT DatabaseInterfaces::VaultInfoFactory* getDatabaseFactory(const char*, const char*, const char*,
                                                                      const char*, const char*) {
  return nullptr;
}

#ifndef DB_PROBE_NO_BACKUP_FACTORY
PROBE_EXPORT DatabaseInterfaces::IBackupFactory* getBackupFactory() { return nullptr; }
#endif

PROBE_EXPORT DatabaseInterfaces::IDBDiagnosticsFactory* getDBDiagnosticsFactory() { return nullptr; }

#ifndef DB_PROBE_NO_INIT
PROBE_EXPORT void initLibrary() {}
#endif
