#include "platform/thread_liveness.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"

namespace platform {
namespace {

constexpr std::size_t kMostRemembered = 16384;

}  // namespace

ThreadLiveness& ThreadLiveness::shared() {
  static auto* instance = new ThreadLiveness;  // never destroyed: used until exit
  return *instance;
}

ThreadLiveness::ThreadLiveness() = default;

ThreadLiveness::~ThreadLiveness() { closeAll(); }

void ThreadLiveness::closeAll() {
  for (auto& entry : threads_) ::close(entry.second);
  threads_.clear();
  if (epoll_ >= 0) ::close(epoll_);
  epoll_ = -1;
}

void ThreadLiveness::own() {
  const int self = static_cast<int>(GetCurrentProcessId());  // kept per thread, renewed in a fork's child
  if (owner_ == self) return;
  // A forked child shares its parent's epoll set: it must never change it.
  closeAll();
  ++changes_;
  owner_ = self;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  rlimit limit{};
  const std::size_t allowed =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur / 4 : kMostRemembered;
  most_ = std::min(allowed, kMostRemembered);
}

void ThreadLiveness::refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  own();
  if (epoll_ < 0 || threads_.empty()) return;
  epoll_event events[64];
  for (;;) {
    const int ready = ::epoll_wait(epoll_, events, 64, 0);
    if (ready <= 0) return;
    // An ended thread is forgotten at once: asked again, /proc says it ended
    // (or that a later thread has its id).
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t key = events[i].data.u64;  // a copy: the field is packed
      auto entry = threads_.find(key);
      if (entry == threads_.end()) continue;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->second, nullptr);
      ::close(entry->second);
      threads_.erase(entry);
      ++changes_;
    }
    if (ready < 64) return;
  }
}

bool ThreadLiveness::alive(DWORD process, DWORD thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  own();
  const std::uint64_t key = keyOf(process, thread);
  if (threads_.count(key) != 0) return true;
  if (!is_thread_alive(process, thread)) return false;
  if (epoll_ < 0 || threads_.size() >= most_) return ++changes_, true;
  // The pidfd is of the thread with this id now; it is the asked one when
  // it still belongs to `process` after the open.
  const int pidfd = open_thread_pidfd(thread);
  if (pidfd < 0) return ++changes_, true;
  if (!is_thread_alive(process, thread)) {
    ::close(pidfd);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
    ::close(pidfd);
    return ++changes_, true;
  }
  threads_[key] = pidfd;
  return true;
}

std::uint64_t ThreadLiveness::changes() {
  std::lock_guard<std::mutex> lock(mutex_);
  own();
  return changes_;
}

}  // namespace platform
