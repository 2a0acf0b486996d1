/*
 * Creates the registry and shared-memory accessors on demand, hands out plain pointers to them and
 * deletes them with the factory. Callers must not delete such a pointer or use it after the
 * factory is destroyed. The mutex guards the accessor slots, while the default type is a separate
 * atomic.
 */
#include "config/config_accessor_factory.h"

#include <stdexcept>

#include "config/global_setting_helper_adapter.h"
#include "config/mem_config_accessor.h"
#include "config/reg_config_accessor.h"
#include "config/setting_conversion.h"
#include "foundation/log_call.h"

CConfigAccessorFactory::CConfigAccessorFactory() : CConfigAccessorFactory(RegistryAccessor) {}

// Two slots, because the enum values 0 and 1 serve directly as indices.
CConfigAccessorFactory::CConfigAccessorFactory(EConfigAccessors type) : accessors(2, nullptr), defaultType(type) {}

CConfigAccessorFactory::~CConfigAccessorFactory() {
  try {
    for (CConfigAccessor*& accessor : accessors) {
      delete accessor;
      accessor = nullptr;
    }
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in CConfigAccessorFactory::~CConfigAccessorFactory: %s", error.what());
  } catch (...) {
    log_show(1, 4099, "%s", "Unknown error in CConfigAccessorFactory::~CConfigAccessorFactory");
  }
}

CConfigAccessorFactory& CConfigAccessorFactory::instance(EConfigAccessors type) {
  CConfigAccessorFactory& factory = instance();
  factory.defaultType.store(type, std::memory_order_relaxed);
  return factory;
}

CConfigAccessor* CConfigAccessorFactory::GetConfigAccessor(EConfigAccessors type) {
  std::lock_guard<std::mutex> guard(lock);
  // Checked before the value is used as an index, since operator[] does no range check.
  if (type != SharedMemoryAccessor && type != RegistryAccessor) {
    throw std::runtime_error("Undefined Config Accessor type");
  }
  CConfigAccessor*& accessor = accessors[type];
  // Testing and filling the slot under one lock keeps two threads from each creating an accessor.
  if (!accessor) {
    if (type == RegistryAccessor) {
      accessor = new CRegConfigAccessor();
    } else {
      accessor = new CMemConfigAccessor();
    }
  }
  return accessor;
}

bool CConfigAccessorFactory::applyRegConfigSwitch(const std::string& value) {
  if (SettingConversion::parseOrThrow<bool>(value)) return false;
  // The adapter is built for its effect on the process's type, not to be used.
  CGlobalSettingHelperAdapter<CRegFactoryRetriever> switched(SharedMemoryAccessor);
  return true;
}
