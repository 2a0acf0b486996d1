#pragma once
// PerformanceCountersManager: the process's gateway to the performance-
// counter library "Tibbolt.dll". It loads the library once, binds its
// fourteen entry points by name and forwards every counter call. Counting
// is a no-op while the library or an entry point is missing, or while the
// setting "EnablePerformanceCounters" is 0.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/static_singleton.h"
#include "platform/win_types.h"

namespace Tibbolt {

// Numbers shared with the library; passed through, never interpreted here.
enum CounterType : std::int32_t {
  BoundedBufferItems = 8,         // items held by the process's bounded buffers
  StorageLocationInstances = 11,  // names the storage-location instances for orphan deletion
  DefaultInstanceCounter = 47,    // what an instance counter holds until it is given a type
};

enum GroupType : std::int32_t {
  BoundedBufferGroup = 3,
  StorageLocationGroup = 5,
};

// The library's exports, extern "C", as the manager calls them.
typedef void (*CreateCountersFn)();
typedef void (*IncrementCounterFn)(std::int32_t counter);
typedef void (*IncrementCounterByValueFn)(std::int32_t counter, std::int64_t amount);
typedef void (*SetCounterValueFn)(std::int32_t counter, std::int64_t value);
typedef void (*IncrementInstanceCounterFn)(std::int32_t counter, std::uint32_t instance);
typedef void (*IncrementInstanceCounterByValueFn)(std::int32_t counter, std::uint32_t instance, std::int64_t amount);
typedef void (*SetInstanceCounterValueFn)(std::int32_t counter, std::uint32_t instance, std::int64_t value);
typedef void (*ResetCountersFn)();
typedef void (*DeleteCountersFn)();
typedef std::int64_t (*GetRawCounterValueFn)(std::int32_t counter);
typedef std::int64_t (*GetRawInstanceCounterValueFn)(std::int32_t counter, std::uint32_t instance);
typedef std::uint32_t (*GetInstanceIdFn)(std::int32_t group, const char* name);
typedef void (*CloseInstanceFn)(std::int32_t group, std::uint32_t instance);
typedef void (*DeleteOrphanInstancesFn)(std::int32_t type, const std::vector<std::string>& keep);

}  // namespace Tibbolt

class PerformanceCountersManager : public StaticSingleton::CStaticSingleton<PerformanceCountersManager> {
 public:
  // The id of an instance the library did not give.
  static constexpr std::uint32_t kNoInstance = 0xFFFFFFFFu;

  // The entry points, in the order the manager keeps them.
  enum EntryPoint {
    kCreateCounters,
    kIncrementCounter,
    kIncrementCounterByValue,
    kSetCounterValue,
    kIncrementInstanceCounter,
    kIncrementInstanceCounterByValue,
    kSetInstanceCounterValue,
    kResetCounters,
    kDeleteCounters,
    kGetRawCounterValue,
    kGetRawInstanceCounterValue,
    kGetInstanceId,
    kCloseInstance,
    kDeleteOrphanInstances,
    kEntryPointCount
  };
  static const char* const kEntryPointNames[kEntryPointCount];
  static const char* const kLibraryName;  // "Tibbolt.dll"

  PerformanceCountersManager(const PerformanceCountersManager&) = delete;
  PerformanceCountersManager& operator=(const PerformanceCountersManager&) = delete;

  // Counting, reading, instance ids and closing: only when bound and enabled.
  void incrementCounter(Tibbolt::CounterType counter);
  void incrementCounterByValue(Tibbolt::CounterType counter, std::int64_t amount);
  void setCounterValue(Tibbolt::CounterType counter, std::int64_t value);
  void incrementInstanceCounter(Tibbolt::CounterType counter, unsigned int instance);
  void incrementInstanceCounterByValue(Tibbolt::CounterType counter, unsigned int instance, std::int64_t amount);
  void setInstanceCounterValue(Tibbolt::CounterType counter, unsigned int instance, std::int64_t value);
  void closeInstance(Tibbolt::GroupType group, unsigned int instance);
  // -1 when not bound or not enabled.
  std::int64_t getRawCounterValue(Tibbolt::CounterType counter);
  std::int64_t getRawInstanceCounterValue(Tibbolt::CounterType counter, unsigned int instance);
  // kNoInstance when not bound or not enabled.
  unsigned int getInstanceId(Tibbolt::GroupType group, const char* name);

  // Whenever bound, whatever "EnablePerformanceCounters" says.
  void resetCounters();
  void deleteCounters();
  void deleteOrphanInstances(std::int32_t type, const std::vector<std::string>& keep);
  // Deletes and creates the counters, when both entry points are bound.
  void createCounters();

  bool isDllLoaded() const { return module_ != nullptr; }
  bool isEnabled() const { return enabled_; }
  bool isBound(EntryPoint entry) const { return entries_[entry] != nullptr; }

 private:
  friend class StaticSingleton::CStaticSingleton<PerformanceCountersManager>;
  PerformanceCountersManager();
  ~PerformanceCountersManager();

  template <class Fn>
  Fn entry(EntryPoint which) const {
    return reinterpret_cast<Fn>(entries_[which]);
  }
  // The entry point when it is bound and counting is enabled, else null.
  template <class Fn>
  Fn counting(EntryPoint which) const {
    return enabled_ ? entry<Fn>(which) : nullptr;
  }

  FARPROC entries_[kEntryPointCount] = {};
  HMODULE module_ = nullptr;
  bool enabled_ = false;
};
