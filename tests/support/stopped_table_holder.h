#pragma once
// A process stopped (SIGSTOP) while it holds the holder table of the named
// mutex `name`, as one stopped inside an open or a close holds it: every
// other open of the name waits for it. The caller kills and reaps it.

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "platform/futex.h"
#include "platform/robust_mutex.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"

namespace vault_test {

// Null when the child could not take the table or did not stop.
inline std::unique_ptr<ForkedChild> stoppedInHolderTable(const std::string& name) {
  auto stopped = std::make_unique<ForkedChild>([&name](ForkedChild&) {
    bool existed = false;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    const auto segment =
        platform::SharedSegment::open(name.c_str(), platform::ObjectKind::Mutex, false, 0, nullptr, existed);
    if (!mutex || !segment || platform::lock_robust_mutex(segment->meta_lock(), platform::Deadline::max()) != 0) {
      return 1;
    }
    ::raise(SIGSTOP);
    return 0;
  });
  int status = 0;
  if (::waitpid(stopped->pid(), &status, WUNTRACED) != stopped->pid() || !WIFSTOPPED(status)) {
    stopped->kill();
    return nullptr;
  }
  return stopped;
}

}  // namespace vault_test
