#pragma once
// The process-wide settings accessor factory: one accessor per type, made
// on first request and owned here, and the process's current type (the
// registry unless the process was switched to the shared-memory copy).

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include "config/config_accessor.h"
#include "config/global_setting_interface.h"
#include "foundation/static_singleton.h"

class CConfigAccessorFactory : public StaticSingleton::CStaticSingleton<CConfigAccessorFactory>,
                               private boost::noncopyable,
                               public DatabaseInterfaces::GlobalSettingFactory {
 public:
  // Over int, so that any other value a caller passes is defined (and refused).
  enum EConfigAccessors : int {
    SharedMemoryAccessor = 0,  // CMemConfigAccessor
    RegistryAccessor = 1,      // CRegConfigAccessor
  };

  using CStaticSingleton<CConfigAccessorFactory>::instance;
  // The factory, after making `type` the process's current accessor type.
  static CConfigAccessorFactory& instance(EConfigAccessors type);

  ~CConfigAccessorFactory() override;

  // The accessor of `type`, made on its first request; the factory keeps
  // it. A type other than 0 and 1 raises "Undefined Config Accessor type".
  CConfigAccessor* GetConfigAccessor(EConfigAccessors type);
  CConfigAccessor* GetConfigAccessor() { return GetConfigAccessor(GetDefaultAccessorType()); }
  DatabaseInterfaces::GlobalSettingInterface* createGlobalSettingInterface() override { return GetConfigAccessor(); }

  EConfigAccessors GetDefaultAccessorType() const { return defaultType.load(std::memory_order_relaxed); }

  // The child-process switch "/regconfig:" followed by `value`: a false
  // bool text (0, +0, -0) moves the process to the shared-memory copy, a
  // true one changes nothing; other text raises boost::bad_lexical_cast.
  // True when the process was switched.
  static bool applyRegConfigSwitch(const std::string& value);

 private:
  friend class StaticSingleton::CStaticSingleton<CConfigAccessorFactory>;
  CConfigAccessorFactory();
  explicit CConfigAccessorFactory(EConfigAccessors type);

  std::vector<CConfigAccessor*> accessors;
  std::mutex lock;
  // Switched at program start; atomic so a late switch is no data race.
  std::atomic<EConfigAccessors> defaultType;
};
