#include "platform/sync_objects.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/robust_mutex.h"
#include "platform/shared_segment.h"

namespace platform {
namespace {

// What every waitable state in shared memory starts with.
struct WakeWords {
  std::atomic<std::uint32_t> wake;      // bumped on every change that may signal
  std::atomic<std::uint32_t> sleepers;  // waiters asleep on `wake`
};

void signal_waiters(WakeWords& words) {
  words.wake.fetch_add(1);
  if (words.sleepers.load() != 0) futex_wake_all(&words.wake);
}

struct MutexState {
  WakeWords words;
  RobustLock lock;          // its owner record tells whose it is
  std::uint32_t recursion;  // written by the owner only
};

// A robust mutex that a thread holds is linked, at the address it was
// taken through, into that thread's list of held robust mutexes: the next
// robust lock of the thread writes into the list's head, and the kernel
// walks the list when the thread ends to mark its mutexes abandoned. So a
// mapping whose mutex a live thread of ours may still hold is not unmapped
// with its handle but kept until that thread released it or ended. Only
// the thread that last took it through the mapping (`taker`) can have it
// linked there, and only while the lock word names it: the word names its
// owner from before the mutex is linked until after it is unlinked, where
// the owner record is cleared before the unlock. Nothing else writes the
// word while its owner lives: only an owner known gone is marked.
bool may_be_linked(const MutexState* state, pid_t taker) {
  if (taker == 0 || robust_mutex_owner(&state->lock.mutex) != taker) return false;
  return ::syscall(SYS_tgkill, current_ids().process, taker, 0) == 0 || errno != ESRCH;
}

class KeptMappings {
 public:
  void keep(const MutexState* state, pid_t taker, SharedSegment::Mapping mapping) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(Kept{state, taker, mapping});
    any_.store(true, std::memory_order_relaxed);
  }

  // Unmaps those no live thread can hold any more.
  void sweep() {
    if (!any_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < kept_.size();) {
      if (may_be_linked(kept_[i].state, kept_[i].taker)) {
        ++i;
        continue;
      }
      ::munmap(kept_[i].mapping.base, kept_[i].mapping.size);
      kept_[i] = kept_.back();
      kept_.pop_back();
    }
    any_.store(!kept_.empty(), std::memory_order_relaxed);
  }

 private:
  struct Kept {
    const MutexState* state;
    pid_t taker;
    SharedSegment::Mapping mapping;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::atomic<bool> any_{false};
};

KeptMappings& kept_mappings() {
  static KeptMappings* instance = new KeptMappings;  // handles may close during static destruction
  return *instance;
}

struct EventState {
  WakeWords words;
  std::atomic<std::uint32_t> signalled;
  std::uint32_t manual_reset;
};

struct SemaphoreState {
  WakeWords words;
  std::atomic<std::int32_t> count;
  std::int32_t maximum;
};

template <class State>
class SyncObject : public HandleObject {
 public:
  explicit SyncObject(std::shared_ptr<SharedSegment> segment)
      : segment_(std::move(segment)), state_(static_cast<State*>(segment_->payload())) {}
  bool waitable() const override { return true; }
  std::atomic<std::uint32_t>* wake_word() override { return &state_->words.wake; }
  std::atomic<std::uint32_t>* sleeper_count() override { return &state_->words.sleepers; }
  State* state() const { return state_; }

 protected:
  std::shared_ptr<SharedSegment> segment_;
  State* state_;
};

class MutexObject final : public SyncObject<MutexState> {
 public:
  using SyncObject::SyncObject;
  ~MutexObject() override {
    kept_mappings().sweep();
    // Handed over only once the segment is closed: another thread's sweep
    // may unmap it from then on.
    const pid_t taker = taken_by_.load(std::memory_order_relaxed);
    if (may_be_linked(state_, taker)) kept_mappings().keep(state_, taker, segment_->close_keeping_mapping());
  }

  bool owned_by_caller() const { return robust_owner_is_caller(&state_->lock); }

  // Made owned by the calling thread (CreateMutexA's initial owner).
  void taken_at_making() { taken_by_.store(static_cast<pid_t>(current_ids().thread), std::memory_order_relaxed); }

  // `recorded`: lock_robust_mutex wrote the owner record already.
  WaitOutcome take(int rc, bool recorded) {
    if (rc != 0 && rc != EOWNERDEAD) return WaitOutcome::NotReady;
    if (rc == EOWNERDEAD) ::pthread_mutex_consistent(&state_->lock.mutex);
    taken_by_.store(static_cast<pid_t>(current_ids().thread), std::memory_order_relaxed);
    state_->recursion = 1;
    if (!recorded) note_robust_owner(&state_->lock);
    return rc == EOWNERDEAD ? WaitOutcome::Abandoned : WaitOutcome::Acquired;
  }

  WaitOutcome try_acquire() override {
    // A free mutex is taken at once; only a busy one can be the caller's own.
    const int rc = ::pthread_mutex_trylock(&state_->lock.mutex);
    if (rc == EBUSY && owned_by_caller()) {
      ++state_->recursion;
      return WaitOutcome::Acquired;
    }
    return take(rc, false);
  }

  // The wait's result when the mutex is taken without sleeping (free, or
  // the caller's own); false when the caller would have to wait.
  bool wait_at_once(DWORD& result) {
    switch (try_acquire()) {
      case WaitOutcome::Acquired:
        result = WAIT_OBJECT_0;
        return true;
      case WaitOutcome::Abandoned:
        result = WAIT_ABANDONED_0;
        return true;
      case WaitOutcome::NotReady:
        break;
    }
    return false;
  }

  bool ready() override {
    // Free, or marked abandoned by the kernel as its owner ended.
    if (robust_mutex_owner(&state_->lock.mutex) == 0 || owned_by_caller()) return true;
    // Where the kernel could not mark it, an owner known gone loses it; one
    // not known gone (another namespace, hidden) keeps the wait asleep.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto due = next_check_.load(std::memory_order_relaxed);
    if (due == 0) {
      next_check_.compare_exchange_strong(due, now + kCheckTicks, std::memory_order_relaxed);
      return false;
    }
    if (now < due || !next_check_.compare_exchange_strong(due, now + kCheckTicks, std::memory_order_relaxed)) {
      return false;
    }
    return recover_dead_owner(&state_->lock);
  }

  void undo_acquire() override { release(); }
  bool needs_polling() const override { return true; }

  DWORD wait_one(Deadline deadline) override {
    // A free mutex is taken at once; only a busy one can be the caller's own.
    int rc = ::pthread_mutex_trylock(&state_->lock.mutex);
    bool recorded = false;
    if (rc == EBUSY) {
      if (owned_by_caller()) {
        ++state_->recursion;
        return WAIT_OBJECT_0;
      }
      rc = lock_robust_mutex(&state_->lock, deadline);
      recorded = true;
    }
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    switch (take(rc, recorded)) {
      case WaitOutcome::Acquired:
        return WAIT_OBJECT_0;
      case WaitOutcome::Abandoned:
        return WAIT_ABANDONED_0;
      case WaitOutcome::NotReady:
        break;
    }
    SetLastError(win_error_from_errno(rc, ErrnoContext::Object));
    return WAIT_FAILED;
  }

  bool release() {
    if (!owned_by_caller()) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--state_->recursion == 0) {
      // Ordered before the look at the sleepers: a waiter that announces
      // itself after that look sees the owner gone and does not sleep.
      unlock_robust_mutex(&state_->lock);
      if (state_->words.sleepers.load() != 0) signal_waiters(state_->words);
    }
    return true;
  }

 private:
  static constexpr auto kCheckTicks =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRobustOwnerCheck).count();

  // The thread that last took the mutex through this handle's mapping
  // (written by the taker, read when the handle closes).
  std::atomic<pid_t> taken_by_{0};
  // When a wait for several objects next asks about the owner (steady clock ticks; 0 not yet).
  std::atomic<std::chrono::steady_clock::rep> next_check_{0};
};

class EventObject : public SyncObject<EventState> {
 public:
  using SyncObject::SyncObject;

  WaitOutcome try_acquire() override {
    if (state_->manual_reset) return state_->signalled.load() ? WaitOutcome::Acquired : WaitOutcome::NotReady;
    std::uint32_t expected = 1;
    return state_->signalled.compare_exchange_strong(expected, 0) ? WaitOutcome::Acquired : WaitOutcome::NotReady;
  }
  bool ready() override { return state_->signalled.load() != 0; }
  void undo_acquire() override {
    if (!state_->manual_reset) set();
  }
  void set() {
    state_->signalled.store(1);
    signal_waiters(state_->words);
  }
  void reset() { state_->signalled.store(0); }
};

class SemaphoreObject : public SyncObject<SemaphoreState> {
 public:
  using SyncObject::SyncObject;

  WaitOutcome try_acquire() override { return take(1) ? WaitOutcome::Acquired : WaitOutcome::NotReady; }

  std::int32_t take(std::int32_t most) {
    std::int32_t count = state_->count.load();
    while (count > 0) {
      std::int32_t taken = count < most ? count : most;
      if (state_->count.compare_exchange_weak(count, count - taken)) return taken;
    }
    return 0;
  }
  bool ready() override { return state_->count.load() > 0; }
  void undo_acquire() override { release(1, nullptr); }

  bool release(std::int32_t n, LONG* previous) {
    std::int32_t count = state_->count.load();
    do {
      if (n > state_->maximum - count) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return false;
      }
    } while (!state_->count.compare_exchange_weak(count, count + n));
    if (previous) *previous = count;
    signal_waiters(state_->words);
    return true;
  }
};

// Creates or opens a named object; sets ERROR_ALREADY_EXISTS or 0 as Windows does.
// `unmade` undoes what `init` did to a new object that lost the race to its name.
template <class Object, class State>
HANDLE open_object(const char* name, ObjectKind kind, bool create, const std::function<void(State*)>& init,
                   Deadline deadline = Deadline::max(), const std::function<void(State*)>& unmade = nullptr) {
  bool existed = false;
  std::shared_ptr<SharedSegment> segment = SharedSegment::open(
      name, kind, create, sizeof(State),
      [&](void* memory) {
        State* state = new (memory) State();
        if (init) init(state);
      },
      existed, deadline,
      [&](void* memory) {
        if (unmade) unmade(static_cast<State*>(memory));
      });
  if (!segment) return nullptr;
  HANDLE handle = insert_handle(std::make_shared<Object>(std::move(segment)));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

template <class Object, class State>
HANDLE open_existing(const char* name, ObjectKind kind, Deadline deadline = Deadline::max()) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE handle = open_object<Object, State>(name, kind, false, nullptr, deadline);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

DWORD wait_any_or_all(const std::vector<std::shared_ptr<HandleObject>>& objects, bool wait_all, Deadline deadline) {
  std::vector<std::atomic<std::uint32_t>*> words;
  std::vector<std::atomic<std::uint32_t>*> sleepers;
  bool poll = false;
  for (const auto& object : objects) {
    poll = poll || object->needs_polling() || !object->wake_word();
    if (object->wake_word()) {
      words.push_back(object->wake_word());
      sleepers.push_back(object->sleeper_count());
    }
  }
  std::vector<std::uint32_t> seen(words.size());
  for (;;) {
    for (std::size_t i = 0; i < words.size(); ++i) seen[i] = words[i]->load();
    const DWORD taken = try_wait_objects(objects, wait_all);
    if (taken != WAIT_TIMEOUT) return taken;
    if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
    Deadline until = deadline;
    if (poll) {
      Deadline slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      if (slice < until) until = slice;
    }
    for (auto* s : sleepers) s->fetch_add(1);
    // Looked at again once announced: a mutex's release wakes sleepers only.
    bool retry = wait_all;
    for (const auto& object : objects) {
      if (wait_all) {
        retry = retry && object->ready();
      } else if (object->ready()) {
        retry = true;
      }
    }
    if (!retry) futex_wait_any(words.data(), seen.data(), static_cast<unsigned>(words.size()), until);
    for (auto* s : sleepers) s->fetch_sub(1);
  }
}

}  // namespace

DWORD try_wait_objects(const std::vector<std::shared_ptr<HandleObject>>& objects, bool wait_all) {
  const unsigned n = static_cast<unsigned>(objects.size());
  if (!wait_all) {
    for (unsigned i = 0; i < n; ++i) {
      WaitOutcome outcome = objects[i]->try_acquire();
      if (outcome == WaitOutcome::Acquired) return WAIT_OBJECT_0 + i;
      if (outcome == WaitOutcome::Abandoned) return WAIT_ABANDONED_0 + i;
    }
    return WAIT_TIMEOUT;
  }
  for (unsigned i = 0; i < n; ++i) {
    if (!objects[i]->ready()) return WAIT_TIMEOUT;
  }
  unsigned taken = 0;
  DWORD abandoned = WAIT_FAILED;
  for (; taken < n; ++taken) {
    WaitOutcome outcome = objects[taken]->try_acquire();
    if (outcome == WaitOutcome::NotReady) break;
    if (outcome == WaitOutcome::Abandoned && abandoned == WAIT_FAILED) abandoned = WAIT_ABANDONED_0 + taken;
  }
  if (taken == n) return abandoned != WAIT_FAILED ? abandoned : WAIT_OBJECT_0;
  while (taken > 0) objects[--taken]->undo_acquire();
  return WAIT_TIMEOUT;
}

}  // namespace platform

using platform::EventObject;
using platform::EventState;
using platform::MutexObject;
using platform::MutexState;
using platform::ObjectKind;
using platform::SemaphoreObject;
using platform::SemaphoreState;

namespace platform {

HANDLE open_mutex(const char* name, bool create, Deadline deadline) {
  if (!create) return open_existing<MutexObject, MutexState>(name, ObjectKind::Mutex, deadline);
  return open_object<MutexObject, MutexState>(
      name, ObjectKind::Mutex, true, [](MutexState* state) { init_robust_lock(&state->lock); }, deadline);
}

}  // namespace platform

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* /*attributes*/, BOOL initial_owner, const char* name) {
  if (!initial_owner) return platform::open_mutex(name, true, platform::Deadline::max());
  // Owned before its name is linked, so no other process takes it first;
  // only the call that made it owns it.
  HANDLE handle = platform::open_object<MutexObject, MutexState>(
      name, ObjectKind::Mutex, true,
      [](MutexState* state) {
        platform::init_robust_lock(&state->lock);
        ::pthread_mutex_lock(&state->lock.mutex);
        platform::note_robust_owner(&state->lock);
        state->recursion = 1;
      },
      platform::Deadline::max(), [](MutexState* state) { platform::unlock_robust_mutex(&state->lock); });
  if (handle && GetLastError() != ERROR_ALREADY_EXISTS)
    platform::find_handle_as<MutexObject>(handle)->taken_at_making();
  return handle;
}

HANDLE OpenMutexA(DWORD, BOOL, const char* name) {
  return platform::open_mutex(name, false, platform::Deadline::max());
}

namespace {

// The paths through the handle table, apart so the borrowed ones stay small.
__attribute__((noinline)) BOOL release_mutex_found(HANDLE mutex) {
  std::shared_ptr<platform::HandleObject> object = platform::find_handle(mutex);
  platform::HandleObject* found = object.get();
  if (!found || typeid(*found) != typeid(MutexObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return static_cast<MutexObject*>(found)->release() ? TRUE : FALSE;
}

__attribute__((noinline)) DWORD wait_found(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<platform::HandleObject> object = platform::find_handle(handle);
  if (!object) return WAIT_FAILED;
  if (!object->waitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->wait_one(platform::deadline_after(milliseconds));
}

}  // namespace

BOOL ReleaseMutex(HANDLE mutex) {
  {
    platform::BorrowedHandle borrowed(mutex);
    if (auto* object = borrowed.get_exactly<MutexObject>()) return object->release() ? TRUE : FALSE;
  }
  return release_mutex_found(mutex);
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES* /*attributes*/, BOOL manual_reset, BOOL initial_state, const char* name) {
  return platform::open_object<EventObject, EventState>(name, ObjectKind::Event, true, [&](EventState* state) {
    state->manual_reset = manual_reset ? 1 : 0;
    state->signalled.store(initial_state ? 1 : 0);
  });
}

HANDLE OpenEventA(DWORD, BOOL, const char* name) {
  return platform::open_existing<EventObject, EventState>(name, ObjectKind::Event);
}

BOOL SetEvent(HANDLE event) {
  auto object = platform::find_handle_as<EventObject>(event);
  if (!object) return FALSE;
  object->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = platform::find_handle_as<EventObject>(event);
  if (!object) return FALSE;
  object->reset();
  return TRUE;
}

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES* /*attributes*/, LONG initial_count, LONG maximum_count, const char* name) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::open_object<SemaphoreObject, SemaphoreState>(name, ObjectKind::Semaphore, true,
                                                                [&](SemaphoreState* state) {
                                                                  state->count.store(initial_count);
                                                                  state->maximum = maximum_count;
                                                                });
}

HANDLE OpenSemaphoreA(DWORD, BOOL, const char* name) {
  return platform::open_existing<SemaphoreObject, SemaphoreState>(name, ObjectKind::Semaphore);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count) {
  auto object = platform::find_handle_as<SemaphoreObject>(semaphore);
  if (!object) return FALSE;
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->release(release_count, previous_count) ? TRUE : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  {
    // A free mutex, or one the caller owns, is taken without a reference to its object.
    platform::BorrowedHandle borrowed(handle);
    DWORD result = WAIT_FAILED;
    auto* mutex = borrowed.get_exactly<MutexObject>();
    if (mutex && mutex->wait_at_once(result)) return result;
  }
  return wait_found(handle, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<platform::HandleObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<platform::HandleObject> object = platform::find_handle(handles[i]);
    if (!object) return WAIT_FAILED;
    if (!object->waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (wait_all) {
      for (const auto& other : objects) {
        if (other == object) {  // Windows refuses the same object twice in a wait-all
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    objects.push_back(std::move(object));
  }
  return platform::wait_any_or_all(objects, wait_all != FALSE, platform::deadline_after(milliseconds));
}

namespace platform {

SyncRef::SyncRef(HANDLE handle) : object_(find_handle(handle)) {
  if (dynamic_cast<MutexObject*>(object_.get())) {
    kind_ = Kind::Mutex;
  } else if (dynamic_cast<SemaphoreObject*>(object_.get())) {
    kind_ = Kind::Semaphore;
  } else {
    object_.reset();
  }
}

DWORD SyncRef::wait(DWORD milliseconds) {
  if (kind_ == Kind::None) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  DWORD result = WAIT_FAILED;
  if (kind_ == Kind::Mutex && static_cast<MutexObject*>(object_.get())->wait_at_once(result)) return result;
  return object_->wait_one(deadline_after(milliseconds));
}

bool SyncRef::release_mutex() {
  if (kind_ != Kind::Mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return static_cast<MutexObject*>(object_.get())->release();
}

bool SyncRef::release_semaphore(LONG release_count) {
  if (kind_ != Kind::Semaphore || release_count <= 0) {
    SetLastError(kind_ != Kind::Semaphore ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return false;
  }
  return static_cast<SemaphoreObject*>(object_.get())->release(release_count, nullptr);
}

}  // namespace platform
