/*
 * Holds the out-of-line parts of the settings adapter: destructors, the registry retriever that
 * hands out the factory's current accessor, and the logging of failed deletions.
 */
#include "config/global_setting_helper_adapter.h"

#include <stdexcept>

#include "foundation/log_call.h"

GlobalSettingHelper::~GlobalSettingHelper() = default;
CSettingsFactoryRetriever::~CSettingsFactoryRetriever() = default;

const char* const CRegFactoryRetriever::kClassName = "CRegFactoryRetriever";

DatabaseInterfaces::GlobalSettingInterface* CRegFactoryRetriever::GetAdapter() {
  return CConfigAccessorFactory::instance().createGlobalSettingInterface();
}

namespace settings_detail {

// A null `what` means that the exception had no text, as from the adapter's catch-all, and selects
// the shorter message.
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
