#pragma once
// Runs a call on a thread whose end the kernel cannot mark its robust
// mutexes abandoned at: an empty list stands registered in place of the
// thread's own. So what the call took stays held by the id of a thread that
// is gone, as when a dying thread's list ran through memory unmapped since.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "tests/support/retired_thread.h"

namespace vault_test {

template <typename Call>
void run_on_thread_ending_unmarked(Call call) {
  DWORD id = 0;
  std::thread([&] {
    static robust_list_head empty;
    empty.list.next = &empty.list;
    ::syscall(SYS_set_robust_list, &empty, sizeof empty);
    id = static_cast<DWORD>(::syscall(SYS_gettid));
    call();
  }).join();
  await_thread_retired(id);
}

}  // namespace vault_test
