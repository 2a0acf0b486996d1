#include "config/global_setting_helper_adapter.h"

#include <stdexcept>

#include "database/database_interfaces.h"
#include "logging/log_show.h"

GlobalSettingHelper::~GlobalSettingHelper() = default;
CSettingsFactoryRetriever::~CSettingsFactoryRetriever() = default;

const char* const CRegFactoryRetriever::kClassName = "CRegFactoryRetriever";
const char* const CDBFactoryRetriever::kClassName = "CDBFactoryRetriever";

DatabaseInterfaces::GlobalSettingInterface* CRegFactoryRetriever::GetAdapter() {
  return CConfigAccessorFactory::instance().createGlobalSettingInterface();
}

CDBFactoryRetriever::~CDBFactoryRetriever() { delete factory; }

DatabaseInterfaces::GlobalSettingInterface* CDBFactoryRetriever::GetAdapter() {
  delete factory;
  factory = DatabaseInterfaces::getVaultInfoFactoryInstance(true);
  DatabaseInterfaces::GlobalSettingInterface* settings = factory ? factory->createAdministratorInterface() : nullptr;
  // An adapter is dereferenced at once: no store is an error, not a null.
  if (!settings) throw std::runtime_error("Failed to create the vault database settings interface");
  return settings;
}

namespace settings_detail {

void reportDestroyFailure(const char* retriever, const char* what) noexcept {
  if (what) {
    log_show(1, 4099, "Error in CGlobalSettingHelperAdapter<class %s>::~CGlobalSettingHelperAdapter: %s", retriever,
             what);
  } else {
    log_show(1, 4099, "Unknown error in CGlobalSettingHelperAdapter<class %s>::~CGlobalSettingHelperAdapter",
             retriever);
  }
}

}  // namespace settings_detail
