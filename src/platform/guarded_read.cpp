#include "platform/guarded_read.h"

#include <pthread.h>
#include <setjmp.h>
#include <ucontext.h>

#include <cstdint>
#include <mutex>

namespace platform {
namespace {

// The guarded access under way on this thread: where to resume, and the
// word whose page may fault. Read inside the signal handler: initial-exec
// TLS needs no allocation.
struct Guard {
  sigjmp_buf* resume;
  const void* word;
};
__thread Guard t_guard __attribute__((tls_model("initial-exec"))) = {nullptr, nullptr};

struct sigaction g_before;  // what handled SIGBUS before us

void on_bus_error(int signal, siginfo_t* info, void* context) {
  resume_guarded_access(signal, info, context);
  if ((g_before.sa_flags & SA_SIGINFO) && g_before.sa_sigaction) {
    g_before.sa_sigaction(signal, info, context);
    return;
  }
  if (!(g_before.sa_flags & SA_SIGINFO) && g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
    g_before.sa_handler(signal);
    return;
  }
  // No one else handles it: the process ends by the signal, as it would have.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

// Whether `fault` lies in the page of `word`.
bool same_page(const void* fault, const void* word) {
  constexpr std::uintptr_t kPage = 4096;
  return reinterpret_cast<std::uintptr_t>(fault) / kPage == reinterpret_cast<std::uintptr_t>(word) / kPage;
}

}  // namespace

void guard_mapped_words() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ours = {};
    ours.sa_sigaction = &on_bus_error;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    ::sigaction(SIGBUS, nullptr, &g_before);
    ::sigaction(SIGBUS, &ours, nullptr);
  });
}

bool guarded_load(const std::atomic<std::uint64_t>* word, std::uint64_t& value) {
  sigjmp_buf resume;
  if (sigsetjmp(resume, 0) != 0) return false;
  t_guard.word = word;
  t_guard.resume = &resume;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  value = word->load(std::memory_order_acquire);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard.resume = nullptr;
  return true;
}

bool guarded_increment(std::atomic<std::uint64_t>* word) {
  sigjmp_buf resume;
  if (sigsetjmp(resume, 0) != 0) return false;
  t_guard.word = word;
  t_guard.resume = &resume;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  word->fetch_add(1, std::memory_order_acq_rel);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard.resume = nullptr;
  return true;
}

void resume_guarded_access(int signal, const siginfo_t* info, void* context) {
  Guard& guard = t_guard;
  if (signal != SIGBUS || !guard.resume || !info || !same_page(info->si_addr, guard.word)) return;
  sigjmp_buf* resume = guard.resume;
  guard.resume = nullptr;
  // The jump keeps the handler's mask: the one the access ran under comes back.
  if (context) ::pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
  siglongjmp(*resume, 1);
}

}  // namespace platform
