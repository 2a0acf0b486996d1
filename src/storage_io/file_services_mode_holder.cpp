/*
 * Fills mode from the FileServicesMode setting; it holds 0 until that read.
 */
#include "storage_io/file_services_mode_holder.h"

#include <cstdint>

#include "foundation/settings.h"

FileServicesModeHolder::FileServicesModeHolder() : mode(0) {
  std::int32_t value = 0;
  readGlobalSetting("FileServicesMode", value, 0);
  mode = value;
}
