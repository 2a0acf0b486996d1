/*
 * Fills the caller's table of read cache settings from the vault database, through an interface
 * manager that lives for this one call.
 */
#include "storage_io/file_cache_configuration.h"

#include "database/db_interface_manager.h"

void loadFileCacheConfiguration(std::vector<ReadFileCacheSetting>& table) {
  DatabaseInterfaces::DbInterfaceManager manager;
  manager.applicationInterface()->getFileCacheConfiguration(table);
}
