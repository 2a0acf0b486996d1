#pragma once
// The references' bare lock: a robust pthread mutex in memory that forked
// children share, and the end of such a child.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

namespace vault_bench {

inline void initSharedRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

inline void stopChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace vault_bench
