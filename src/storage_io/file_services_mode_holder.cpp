#include "storage_io/file_services_mode_holder.h"

#include <cstdint>

#include "config/global_setting_helper_adapter.h"

FileServicesModeHolder::FileServicesModeHolder() : mode(0) {
  std::int32_t value = 0;
  CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->getGlobalSetting("FileServicesMode", value, 0);
  mode = value;
}
