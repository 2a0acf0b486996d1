#pragma once
// The references' bare lock is the platform's robust process-shared mutex
// (platform::init_shared_robust_mutex); a forked child holding or taking it
// ends with stopChild.

#include <signal.h>
#include <sys/wait.h>

#include "platform/shared_segment.h"

namespace vault_bench {

inline void stopChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace vault_bench
