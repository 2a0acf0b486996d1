// Stands in for the performance-counter library: the fourteen entry points
// over the counters file of tibbolt_counters_file.h. Built three times: in
// full, without "closeInstance" (TIBBOLT_WITHOUT_CLOSE_INSTANCE) and without
// "deleteOrphanInstances" (TIBBOLT_WITHOUT_DELETE_ORPHANS).
//
// Orphan deletion of counter type 11 takes away the storage-location
// instances (group 5) whose names are not in the list to keep.

#include <sys/file.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "logging/performance_counters_manager.h"
#include "tests/standins/tibbolt_counters_file.h"

using namespace tibbolt_standin;

namespace {

// Keeps performance counters in one file mapped by several processes, so a test can read back what
// the code under test counted. Each export starts at counters(), which maps the file once per
// process and keeps the result, a failed null included; on null the exports do nothing, or return
// 0 or the id 0xFFFFFFFF. Counter updates are single atomic operations on the shared mapping and
// take no lock. Opening, closing and orphan deletion change the instance table under TableLock,
// and an id from getInstanceId is the row that the instance counter calls then use.
CountersFile* counters() {
  static CountersFile* file = mapCountersFile();
  return file;
}

// Instance-table changes: threads of this process, then other processes.
class TableLock {
 public:
  // The mutex is taken before the file lock. The open has no O_CREAT: callers have been through
  // counters() first, which created the file.
  TableLock() : guard_(mutex()) {
    fd_ = ::open(countersPath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  // Closing the descriptor drops the file lock; guard_ is destroyed after this body, so the mutex
  // is released last.
  ~TableLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

bool validCounter(std::int32_t counter) { return counter >= 0 && counter < kCounters; }
// The id is unsigned, so one upper bound is enough: 127 passes, 128 and the failure id 0xFFFFFFFF
// do not.
bool validInstance(std::uint32_t instance) { return instance < static_cast<std::uint32_t>(kMaxInstances); }

// Call with TableLock held. group and deleted are left as they were.
void clearSlot(CountersFile* file, int at) {
  InstanceSlot& slot = file->instances[at];
  // Zero goes in first, since readers without the lock, such as CountersView::find, look at refs
  // before the name.
  slot.refs.store(0);
  slot.name[0] = '\0';
  for (auto& v : file->values[at]) v.store(0);
}

}  // namespace

#define TIBBOLT_EXPORT extern "C" __attribute__((visibility("default")))

TIBBOLT_EXPORT void createCounters() {
  if (CountersFile* f = counters()) ++f->createCalls;
}

TIBBOLT_EXPORT void deleteCounters() {
  if (CountersFile* f = counters()) ++f->deleteCalls;
}

TIBBOLT_EXPORT void resetCounters() {
  CountersFile* f = counters();
  if (!f) return;
  ++f->resetCalls;
  for (auto& v : f->global) v.store(0);
  // Values go to zero but the instances stay open: refs and names are untouched, and ids already
  // handed out remain usable.
  for (auto& row : f->values)
    for (auto& v : row) v.store(0);
}

TIBBOLT_EXPORT void incrementCounter(std::int32_t counter) {
  CountersFile* f = counters();
  if (f && validCounter(counter)) f->global[counter].fetch_add(1);
}

TIBBOLT_EXPORT void incrementCounterByValue(std::int32_t counter, std::int64_t amount) {
  CountersFile* f = counters();
  if (f && validCounter(counter)) f->global[counter].fetch_add(amount);
}

TIBBOLT_EXPORT void setCounterValue(std::int32_t counter, std::int64_t value) {
  CountersFile* f = counters();
  if (f && validCounter(counter)) f->global[counter].store(value);
}

TIBBOLT_EXPORT void incrementInstanceCounter(std::int32_t counter, std::uint32_t instance) {
  CountersFile* f = counters();
  // Only the range of the id is checked, not whether the instance is open.
  if (f && validCounter(counter) && validInstance(instance)) f->values[instance][counter].fetch_add(1);
}

TIBBOLT_EXPORT void incrementInstanceCounterByValue(std::int32_t counter, std::uint32_t instance, std::int64_t amount) {
  CountersFile* f = counters();
  if (f && validCounter(counter) && validInstance(instance)) f->values[instance][counter].fetch_add(amount);
}

TIBBOLT_EXPORT void setInstanceCounterValue(std::int32_t counter, std::uint32_t instance, std::int64_t value) {
  CountersFile* f = counters();
  if (f && validCounter(counter) && validInstance(instance)) f->values[instance][counter].store(value);
}

TIBBOLT_EXPORT std::int64_t getRawCounterValue(std::int32_t counter) {
  CountersFile* f = counters();
  return f && validCounter(counter) ? f->global[counter].load() : 0;
}

TIBBOLT_EXPORT std::int64_t getRawInstanceCounterValue(std::int32_t counter, std::uint32_t instance) {
  CountersFile* f = counters();
  return f && validCounter(counter) && validInstance(instance) ? f->values[instance][counter].load() : 0;
}

TIBBOLT_EXPORT std::uint32_t getInstanceId(std::int32_t group, const char* name) {
  CountersFile* f = counters();
  // The name must fit with its terminator, so 243 characters is the longest accepted; this is what
  // bounds the strcpy below.
  if (!f || !name || std::strlen(name) >= kNameBytes) return 0xFFFFFFFFu;
  TableLock lock;
  int free = -1;
  // The scan goes on after a free slot turns up, because the name may be open further along. With
  // slot 0 free and the name in slot 1, the result is 1 and its refs go from 1 to 2.
  for (int i = 0; i < kMaxInstances; ++i) {
    InstanceSlot& slot = f->instances[i];
    if (slot.refs.load() > 0) {
      if (slot.group == group && std::strcmp(slot.name, name) == 0) {
        ++slot.refs;
        return static_cast<std::uint32_t>(i);
      }
    } else if (free < 0) {
      free = i;
    }
  }
  if (free < 0) return 0xFFFFFFFFu;
  // Clears again before reuse, as a counter call with an old id can still have written to the
  // closed slot's row.
  clearSlot(f, free);
  InstanceSlot& slot = f->instances[free];
  slot.group = group;
  slot.deleted = 0;
  std::strcpy(slot.name, name);
  // Stored last: a reader that sees refs above 0 then finds group and name complete.
  slot.refs.store(1);
  return static_cast<std::uint32_t>(free);
}

#ifndef TIBBOLT_WITHOUT_CLOSE_INSTANCE
TIBBOLT_EXPORT void closeInstance(std::int32_t group, std::uint32_t instance) {
  CountersFile* f = counters();
  if (!f || !validInstance(instance)) return;
  TableLock lock;
  InstanceSlot& slot = f->instances[instance];
  // After two opens the first close takes refs from 2 to 1 and the second clears the slot. A wrong
  // group or a surplus close changes nothing.
  if (slot.refs.load() > 0 && slot.group == group && --slot.refs == 0) clearSlot(f, static_cast<int>(instance));
}
#endif

#ifndef TIBBOLT_WITHOUT_DELETE_ORPHANS
TIBBOLT_EXPORT void deleteOrphanInstances(std::int32_t type, const std::vector<std::string>& keep) {
  CountersFile* f = counters();
  if (!f) return;
  // Counted before the type is looked at, so calls for other types show up too.
  ++f->orphanCalls;
  if (type != Tibbolt::StorageLocationInstances) return;
  TableLock lock;
  for (int i = 0; i < kMaxInstances; ++i) {
    InstanceSlot& slot = f->instances[i];
    // The number of opens does not matter here: an instance opened three times goes at once. An
    // empty list removes the whole group.
    if (slot.refs.load() > 0 && slot.group == Tibbolt::StorageLocationGroup &&
        std::find(keep.begin(), keep.end(), std::string(slot.name)) == keep.end()) {
      clearSlot(f, i);
      // Set after clearSlot, which leaves the mark alone; it lasts until getInstanceId hands the
      // slot out again.
      slot.deleted = 1;
    }
  }
}
#endif

// The exports keep the manager's types.
static_assert(std::is_same<decltype(&createCounters), Tibbolt::CreateCountersFn>::value, "");
// Names with C linkage carry no parameter types, so a signature that drifted from the manager's
// would still be found by name; here it stops the build.
static_assert(std::is_same<decltype(&incrementCounterByValue), Tibbolt::IncrementCounterByValueFn>::value, "");
static_assert(
    std::is_same<decltype(&incrementInstanceCounterByValue), Tibbolt::IncrementInstanceCounterByValueFn>::value, "");
static_assert(std::is_same<decltype(&getRawInstanceCounterValue), Tibbolt::GetRawInstanceCounterValueFn>::value, "");
static_assert(std::is_same<decltype(&getInstanceId), Tibbolt::GetInstanceIdFn>::value, "");
