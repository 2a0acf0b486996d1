#pragma once
// Locks another account holds, and shorter bounds on the waits for them,
// for tests of calls that must not wait for ever.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/share_lock.h"
#include "tests/support/forked_child.h"
#include "tests/support/group_account.h"

namespace vault_test {

// Shorter bounds for one test: the defaults come back when it ends,
// whatever failed.
class LockWaits {
 public:
  explicit LockWaits(std::chrono::milliseconds wait) { platform::set_lock_waits(wait, wait); }
  ~LockWaits() { platform::set_lock_waits(std::chrono::milliseconds(0), std::chrono::milliseconds(0)); }
  LockWaits(const LockWaits&) = delete;
  LockWaits& operator=(const LockWaits&) = delete;
};

// A process of `account` that opens `path` with `flags` and holds its flock
// (LOCK_EX) until let go, and `linger` longer.
class FlockHolder {
 public:
  FlockHolder(const passwd& account, const std::string& path, int flags = O_RDONLY,
              std::chrono::milliseconds linger = std::chrono::milliseconds(0))
      : child_([account, path, flags, linger](ForkedChild& self) {
          if (!become(account)) return 1;
          const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
          if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
          self.ready_and_wait();
          ::usleep(static_cast<useconds_t>(linger.count() * 1000));
          return 0;
        }) {}
  // Whether it holds the lock.
  bool holds() { return child_.await_ready(); }
  pid_t pid() const { return child_.pid(); }
  void let_go() { child_.go(); }
  // Once let go: 0 where it held the lock as asked.
  int wait() { return child_.wait(); }

 private:
  ForkedChild child_;
};

}  // namespace vault_test
