#pragma once
// Joining a std::thread returns once the thread cleared its id, a moment
// before the kernel retires it; a test that then asks whether the thread
// still runs waits for that first.

#include <chrono>
#include <thread>

#include "platform/process.h"

namespace vault_test {

inline void await_thread_retired(DWORD thread) {
  for (int waited = 0; waited < 10000 && platform::is_thread_alive(GetCurrentProcessId(), thread); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vault_test
