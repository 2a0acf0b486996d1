#include "account_component/manager.h"

#include "account_component/object_type_names.h"
#include "storage_io/read_file_cache_settings.h"

namespace Tolvern {

CManager::CManager(platform::ModuleCount* module) : CManagerSurface(module) {
  fillObjectTypeNames();
  disableReadFileCacheSettings();
}

}  // namespace Tolvern
