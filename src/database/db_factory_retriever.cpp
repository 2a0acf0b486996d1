// The settings store of the vault database, for the settings adapter: here,
// beside the database interfaces, so that config stays below them.
#include <stdexcept>

#include "config/global_setting_helper_adapter.h"
#include "database/database_interfaces.h"

const char* const CDBFactoryRetriever::kClassName = "CDBFactoryRetriever";

CDBFactoryRetriever::~CDBFactoryRetriever() { delete factory; }

DatabaseInterfaces::GlobalSettingInterface* CDBFactoryRetriever::GetAdapter() {
  delete factory;
  factory = DatabaseInterfaces::getVaultInfoFactoryInstance(true);
  DatabaseInterfaces::GlobalSettingInterface* settings = factory ? factory->createAdministratorInterface() : nullptr;
  // An adapter is dereferenced at once: no store is an error, not a null.
  if (!settings) throw std::runtime_error("Failed to create the vault database settings interface");
  return settings;
}
