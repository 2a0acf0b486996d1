/*
 * Binds the counter library once, in the constructor, and turns the public calls into calls
 * through the pointers kept in `entries_`. Counting, reading and instance calls fetch their
 * pointer with counting(), which also asks for the setting; reset, delete, create and orphan
 * removal use entry(), which does not. A null pointer means the call is skipped, so callers need
 * no check of their own. The setting is read at construction too, so a later change does not reach
 * an existing manager.
 */
#include "logging/performance_counters_manager.h"

#include "foundation/error.h"
#include "foundation/library_search_path.h"
#include "foundation/settings.h"
#include "logging/system_event.h"
#include "platform/library_loader.h"

namespace {

const int kFoundationModule = 1;
// Appears as the event id of the entry in the system log.
const unsigned kMessageError = 4099;
const char kEventSource[] = "Tarnex Performance counters";

// Only this one may be missing without a report: a library of an older
// release does not offer it.
bool reportedWhenMissing(int entry) { return entry != PerformanceCountersManager::kDeleteOrphanInstances; }

// Puts the reason between the quotes of the message and logs it under kEventSource. The manager's
// state is untouched, so entry points that were found stay usable.
void reportInitFailure(const std::string& reason) {
  VaultUtilities::Error error(kFoundationModule, kMessageError,
                              "Could not initialize Tarnex performance counters due to: '%s'", reason.c_str());
  VaultUtilities::WriteSystemEvent(error, kEventSource, nullptr, 0);
}

}  // namespace

// Indexed by EntryPoint, so the order must match that enum: index 3 is kSetCounterValue and
// "setCounterValue". Two swapped names would still bind, but each function would then be called
// through the wrong signature.
const char* const PerformanceCountersManager::kEntryPointNames[kEntryPointCount] = {
    "createCounters",
    "incrementCounter",
    "incrementCounterByValue",
    "setCounterValue",
    "incrementInstanceCounter",
    "incrementInstanceCounterByValue",
    "setInstanceCounterValue",
    "resetCounters",
    "deleteCounters",
    "getRawCounterValue",
    "getRawInstanceCounterValue",
    "getInstanceId",
    "closeInstance",
    "deleteOrphanInstances",
};

const char* const PerformanceCountersManager::kLibraryName = "Tibbolt.dll";

PerformanceCountersManager::PerformanceCountersManager() {
  unsigned int enabled = 1;
  // Counting is on unless the setting says otherwise; a value other than 0 also means on. This
  // comes before the load so that isEnabled answers correctly even when the constructor returns
  // early.
  sys_getconfignum("EnablePerformanceCounters", &enabled, 1);
  enabled_ = enabled != 0;

  try {
    LibrarySearchPath searchPath;
    module_ = searchPath.loadVaultLibrary(kLibraryName);
  } catch (...) {
    // The counters are optional: without the library nothing counts.
    module_ = nullptr;
    // The entries keep their null initial values, so later calls do nothing, and no event is
    // written.
    return;
  }

  // Collected over the whole loop, so several missing functions make one report and the rest are
  // still bound.
  bool missing = false;
  for (int i = 0; i < kEntryPointCount; ++i) {
    entries_[i] = platform::get_proc_address(module_, kEntryPointNames[i]);
    if (!entries_[i] && reportedWhenMissing(i)) missing = true;
  }
  if (missing) reportInitFailure(std::string("Couldn't find all exported functions in ") + kLibraryName);
}

PerformanceCountersManager::~PerformanceCountersManager() {
  if (!module_) return;
  // The pointers lead into the library's code, so they are cleared before it is freed.
  for (FARPROC& e : entries_) e = nullptr;
  platform::free_library(module_);
  module_ = nullptr;
}

void PerformanceCountersManager::incrementCounter(Tibbolt::CounterType counter) {
  if (auto fn = counting<Tibbolt::IncrementCounterFn>(kIncrementCounter)) fn(counter);
}

void PerformanceCountersManager::incrementCounterByValue(Tibbolt::CounterType counter, std::int64_t amount) {
  if (auto fn = counting<Tibbolt::IncrementCounterByValueFn>(kIncrementCounterByValue)) fn(counter, amount);
}

void PerformanceCountersManager::setCounterValue(Tibbolt::CounterType counter, std::int64_t value) {
  if (auto fn = counting<Tibbolt::SetCounterValueFn>(kSetCounterValue)) fn(counter, value);
}

void PerformanceCountersManager::incrementInstanceCounter(Tibbolt::CounterType counter, unsigned int instance) {
  if (auto fn = counting<Tibbolt::IncrementInstanceCounterFn>(kIncrementInstanceCounter)) fn(counter, instance);
}

void PerformanceCountersManager::incrementInstanceCounterByValue(Tibbolt::CounterType counter, unsigned int instance,
                                                                 std::int64_t amount) {
  if (auto fn = counting<Tibbolt::IncrementInstanceCounterByValueFn>(kIncrementInstanceCounterByValue))
    fn(counter, instance, amount);
}

void PerformanceCountersManager::setInstanceCounterValue(Tibbolt::CounterType counter, unsigned int instance,
                                                         std::int64_t value) {
  if (auto fn = counting<Tibbolt::SetInstanceCounterValueFn>(kSetInstanceCounterValue)) fn(counter, instance, value);
}

void PerformanceCountersManager::closeInstance(Tibbolt::GroupType group, unsigned int instance) {
  // Goes through counting() just as getInstanceId does. As `enabled_` is fixed at construction, a
  // manager that hands out no ids also forwards no closes.
  if (auto fn = counting<Tibbolt::CloseInstanceFn>(kCloseInstance)) fn(group, instance);
}

std::int64_t PerformanceCountersManager::getRawCounterValue(Tibbolt::CounterType counter) {
  auto fn = counting<Tibbolt::GetRawCounterValueFn>(kGetRawCounterValue);
  // Counters are signed, so a counter that really holds -1 reads the same as one that could not be
  // read; isBound and isEnabled tell the two apart.
  return fn ? fn(counter) : -1;
}

std::int64_t PerformanceCountersManager::getRawInstanceCounterValue(Tibbolt::CounterType counter,
                                                                    unsigned int instance) {
  auto fn = counting<Tibbolt::GetRawInstanceCounterValueFn>(kGetRawInstanceCounterValue);
  return fn ? fn(counter, instance) : -1;
}

unsigned int PerformanceCountersManager::getInstanceId(Tibbolt::GroupType group, const char* name) {
  auto fn = counting<Tibbolt::GetInstanceIdFn>(kGetInstanceId);
  // PerformanceCounterGroupInstance recognises this id in its destructor and then skips the close.
  return fn ? fn(group, name) : kNoInstance;
}

void PerformanceCountersManager::resetCounters() {
  if (auto fn = entry<Tibbolt::ResetCountersFn>(kResetCounters)) fn();
}

void PerformanceCountersManager::deleteCounters() {
  if (auto fn = entry<Tibbolt::DeleteCountersFn>(kDeleteCounters)) fn();
}

void PerformanceCountersManager::deleteOrphanInstances(std::int32_t type, const std::vector<std::string>& keep) {
  // The vector itself crosses into the library by reference, so both sides must agree on the
  // layout of std::vector and std::string.
  if (auto fn = entry<Tibbolt::DeleteOrphanInstancesFn>(kDeleteOrphanInstances)) fn(type, keep);
}

void PerformanceCountersManager::createCounters() {
  auto create = entry<Tibbolt::CreateCountersFn>(kCreateCounters);
  auto remove = entry<Tibbolt::DeleteCountersFn>(kDeleteCounters);
  // Both are checked before either is called: with "createCounters" unbound, deleting first would
  // leave no counters at all.
  if (!create || !remove) return;
  remove();
  create();
}
