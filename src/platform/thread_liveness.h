#pragma once
// platform::ThreadLiveness: whether threads of any process still run, for
// callers that ask about the same many threads again and again (the holders
// in a lock table). Each thread met is remembered by a thread pidfd, and all
// of them are watched by one epoll set: `refresh` learns with one system
// call which of them ended since, so a check of a known thread costs no
// system call at all. Where the kernel has no thread pidfds, or more threads
// are met than the process may spend descriptors on (a quarter of its
// limit, 16384 at most), each check asks /proc (is_thread_alive). A check
// that is refused counts as alive.
//
// `shared` is the process's one instance; any thread may call it. A forked
// child starts with an empty one of its own.

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/win_types.h"

namespace platform {

class ThreadLiveness {
 public:
  static ThreadLiveness& shared();

  ThreadLiveness();
  ~ThreadLiveness();
  ThreadLiveness(const ThreadLiveness&) = delete;
  ThreadLiveness& operator=(const ThreadLiveness&) = delete;

  // Notes the remembered threads that ended since the last refresh.
  void refresh();
  // Whether thread `thread` of process `process` runs, as of the last
  // refresh for a thread met before.
  bool alive(DWORD process, DWORD thread);
  // Grows whenever a refresh found a remembered thread ended and whenever
  // `alive` answered true for a thread it could not remember: a caller that
  // saw the same value before and after checking some threads may take them
  // as alive until it changes.
  std::uint64_t changes();

 private:
  static std::uint64_t keyOf(DWORD process, DWORD thread) {
    return (static_cast<std::uint64_t>(process) << 32) | thread;
  }
  // Under mutex_: starts afresh in a forked child.
  void own();
  void closeAll();

  std::mutex mutex_;
  int owner_ = 0;  // the process the descriptors belong to
  int epoll_ = -1;
  std::size_t most_ = 0;
  std::uint64_t changes_ = 0;
  std::unordered_map<std::uint64_t, int> threads_;  // the pidfd of each running thread met
};

}  // namespace platform
