/*
 * Holds a per-task claim through two named objects, an event and a one-entry holder table, which
 * the constructors and assignment open together. set tries the event without waiting and writes
 * the caller into the table; release undoes both and runs from the destructor and before an
 * assignment. held_ decides whether an object has anything to give back, so copying moves that
 * mark instead of sharing it.
 */
#include "pool/pool_being_optimized_flag.h"

#include <stdexcept>

#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"

namespace Pool {
namespace Locking {

namespace {

constexpr char kCreateFailed[] = "Could not create a task mutex for optimizer";

}  // namespace

PoolBeingOptimizedFlag::PoolBeingOptimizedFlag(const DataObjects::TaskDataObject& task) : task_(task) {
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS);
  // The event is auto-reset and starts signalled, so the first set after its creation succeeds.
  event_ =
      CreateEventA(security.GetSecurityAttributes(), FALSE, TRUE, ("Global\\TaskBeingOptimized_" + task.guid).c_str());
  if (!event_) throw std::runtime_error(kCreateFailed);
  openHolder();
}

void PoolBeingOptimizedFlag::openHolder() {
  if (!holder_.open("Global\\TaskBeingOptimizedHolder_" + task_.guid, 1,
                    "Global\\TaskBeingOptimizedHolderMutex_" + task_.guid)) {
    // A destructor does not run for a constructor that throws, so the handle is closed here.
    // Nulling it matters after a failed assignment, where the object lives on and its destructor
    // would close the handle again.
    CloseHandle(event_);
    event_ = nullptr;
    throw std::runtime_error(kCreateFailed);
  }
}

PoolBeingOptimizedFlag::PoolBeingOptimizedFlag(const PoolBeingOptimizedFlag& other) { takeOver(other); }

PoolBeingOptimizedFlag& PoolBeingOptimizedFlag::operator=(const PoolBeingOptimizedFlag& other) {
  if (this == &other) return *this;
  // The old claim must go first: release signals the old event and clears the old task's table,
  // and takeOver replaces both.
  release();
  if (event_) CloseHandle(event_);
  event_ = nullptr;
  takeOver(other);
  return *this;
}

void PoolBeingOptimizedFlag::takeOver(const PoolBeingOptimizedFlag& other) {
  task_ = other.task_;
  if (!DuplicateHandle(GetCurrentProcess(), other.event_, GetCurrentProcess(), &event_, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    event_ = nullptr;
    throw std::runtime_error(kCreateFailed);
  }
  openHolder();
  // The mark moves only after every step that can throw, so a failed copy leaves the source still
  // holding the flag.
  held_ = other.held_;
  other.held_ = false;
}

PoolBeingOptimizedFlag::~PoolBeingOptimizedFlag() {
  release();
  if (event_) CloseHandle(event_);
}

bool PoolBeingOptimizedFlag::set() {
  if (held_) return true;
  try {
    HolderTable::Lock lock(holder_);
    HolderTable::Entry& holder = holder_.at(0);
    // A successful wait resets the event, so testing and taking are one step. If process 1234 was
    // killed while holding, the wait fails, the record still shows 1234 with count 1, and alive
    // answers false, so the code goes on to overwrite the record.
    if (WaitForSingleObject(event_, 0) != WAIT_OBJECT_0) {
      // Taken: free only when the recorded holder has ended without giving it back.
      if (holder.process.load() == 0 || holder.count.load() <= 0 || HolderTable::alive(holder)) return false;
      log_show(54, 4098, "Task '%s' was marked as being optimized by process %u, which has ended; taking it over",
               task_.name.c_str(), static_cast<unsigned>(holder.process.load()));
    }
    HolderTable::assign(holder, GetCurrentThreadId());
    holder.count.store(1);
    held_ = true;
    return true;
  } catch (const std::exception& e) {
    log_show(54, 4099, "Error in Pool::Locking::PoolBeingOptimizedFlag::set: %s", e.what());
  } catch (...) {
    log_show(54, 4099, "%s", "Unknown error in Pool::Locking::PoolBeingOptimizedFlag::set");
  }
  return false;
}

void PoolBeingOptimizedFlag::release() {
  if (!held_) return;
  held_ = false;
  try {
    HolderTable::Lock lock(holder_);
    HolderTable::Entry& holder = holder_.at(0);
    if (HolderTable::isOwn(holder)) holder_.free(&holder);
    SetEvent(event_);
  } catch (const std::exception& e) {
    log_show(54, 4099, "Error in Pool::Locking::PoolBeingOptimizedFlag::~PoolBeingOptimizedFlag: %s", e.what());
  } catch (...) {
    log_show(54, 4099, "%s", "Unknown error in Pool::Locking::PoolBeingOptimizedFlag::~PoolBeingOptimizedFlag");
  }
}

}  // namespace Locking
}  // namespace Pool
