/*
 * Reports Linux fatal signals as Windows exceptions and then lets the process die. Either setter
 * installs the shared handler once, gives the calling thread an alternate stack and stores its
 * callback: the filter for the whole process, the translator for that thread alone. On a signal,
 * the handler first offers it to guarded access, then fills a record on its own stack, looks up
 * the code, calls one callback and ends the process by the same signal.
 */
#include "platform/structured_exception.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/guarded_read.h"

namespace {

// Serves both as the signals to handle and as those blocked while the handler runs. One added here
// without rows in kCodes and kNames is reported as EXCEPTION_NONCONTINUABLE_EXCEPTION and
// "signal".
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};

// Windows codes by signal and si_code; kAnyCode closes each signal's rows.
constexpr int kAnyCode = -1000;
struct CodeRow {
  int signal;
  int code;
  DWORD exception;
};
// Searched from the top and the first match wins, so a kAnyCode row must stay below the exact
// ones. SIGBUS with BUS_ADRALN stops at the misalignment row; with BUS_ADRERR it passes on to
// EXCEPTION_IN_PAGE_ERROR.
constexpr CodeRow kCodes[] = {
    {SIGSEGV, kAnyCode, EXCEPTION_ACCESS_VIOLATION},     {SIGBUS, BUS_ADRALN, EXCEPTION_DATATYPE_MISALIGNMENT},
    {SIGBUS, kAnyCode, EXCEPTION_IN_PAGE_ERROR},         {SIGFPE, FPE_INTDIV, EXCEPTION_INT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_INTOVF, EXCEPTION_INT_OVERFLOW},        {SIGFPE, FPE_FLTDIV, EXCEPTION_FLT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_FLTOVF, EXCEPTION_FLT_OVERFLOW},        {SIGFPE, FPE_FLTUND, EXCEPTION_FLT_UNDERFLOW},
    {SIGFPE, FPE_FLTRES, EXCEPTION_FLT_INEXACT_RESULT},  {SIGFPE, FPE_FLTSUB, EXCEPTION_ARRAY_BOUNDS_EXCEEDED},
    {SIGFPE, kAnyCode, EXCEPTION_FLT_INVALID_OPERATION}, {SIGILL, ILL_PRVOPC, EXCEPTION_PRIV_INSTRUCTION},
    {SIGILL, ILL_PRVREG, EXCEPTION_PRIV_INSTRUCTION},    {SIGILL, kAnyCode, EXCEPTION_ILLEGAL_INSTRUCTION},
    {SIGTRAP, TRAP_TRACE, EXCEPTION_SINGLE_STEP},        {SIGTRAP, kAnyCode, EXCEPTION_BREAKPOINT},
    {SIGABRT, kAnyCode, STATUS_FATAL_APP_EXIT},          {SIGSYS, kAnyCode, EXCEPTION_ILLEGAL_INSTRUCTION},
};

struct NameRow {
  int signal;
  const char* name;
};
constexpr NameRow kNames[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
                              {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"}};

// A fault this close to the stack pointer is the stack running into its guard page.
constexpr std::uintptr_t kStackOverflowReach = 64 * 1024;

// Atomic because one thread may set it while another's handler reads it, and a signal handler must
// not take a lock.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// Read inside the signal handler: initial-exec TLS needs no allocation.
__thread _se_translator_function t_translator __attribute__((tls_model("initial-exec"))) = nullptr;

// The kernel gives its own faults a positive si_code. Signals sent by kill or tgkill have 0 or
// less, and their siginfo holds the sender in the space where si_addr would be.
bool isFault(const siginfo_t* info) { return info && info->si_code > 0; }

// Restores the default action and lets the pending signal end the process.
[[noreturn]] void endBySignal(int signal) {
  // The default has to be back before the signal is let through, or onFatalSignal would run again.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  // The signal is blocked while its handler runs, so the raise only left it pending. Unblocking
  // delivers it, and the parent process sees a death by that signal.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::_exit(128 + signal);  // only when the signal's default does not end the process
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  // A mapped word another account cut short is no fault of the process's.
  platform::resume_guarded_access(signal, info, context);
  const int savedErrno = errno;
  EXCEPTION_RECORD record = {};
  record.Signal = signal;
  record.SignalCode = info ? info->si_code : 0;
  // Null for a signal that was sent, which also keeps a sent SIGSEGV out of the stack overflow
  // test.
  record.FaultAddress = isFault(info) ? info->si_addr : nullptr;
  record.ExceptionAddress = reinterpret_cast<void*>(platform::context_instruction_pointer(context));
  record.ExceptionCode = platform::exception_code_for_signal(signal, record.SignalCode, record.FaultAddress, context);
  EXCEPTION_POINTERS pointers = {&record, context};
  if (_se_translator_function translator = t_translator) {
    translator(record.ExceptionCode, &pointers);
  } else if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) {
    // The result is dropped: whichever value the filter returns, the process ends below.
    filter(&pointers);
  }
  errno = savedErrno;
  endBySignal(signal);
}

// The alternate signal stack this thread installed, unmapped when the thread ends.
class SignalStack {
 public:
  void ensure() {
    stack_t current = {};
    // A stack the thread already has, from here or elsewhere, is kept, so repeated calls change
    // nothing.
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const std::size_t size = 64 * 1024;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t mine = {};
    mine.ss_sp = memory;
    mine.ss_size = size;
    if (::sigaltstack(&mine, nullptr) != 0) {
      ::munmap(memory, size);
      return;
    }
    // Recorded only once the kernel has accepted the stack; after a failure memory_ stays null and
    // the destructor does nothing.
    memory_ = memory;
    size_ = size;
  }
  ~SignalStack() {
    if (!memory_) return;
    stack_t current = {};
    // Another stack may have been set since, and that one is left alone. Ours is switched off
    // before it is unmapped, so no signal can be delivered onto memory that is gone.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
      ::munmap(memory_, size_);
    }
  }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  platform::install_fatal_signal_handlers();
  platform::ensure_signal_stack();
  // Storing and fetching in one step gives two threads that set filters at once a consistent chain
  // of previous ones.
  return g_filter.exchange(filter);
}

_se_translator_function _set_se_translator(_se_translator_function translator) {
  platform::install_fatal_signal_handlers();
  platform::ensure_signal_stack();
  _se_translator_function previous = t_translator;
  t_translator = translator;
  return previous;
}

namespace platform {

DWORD exception_code_for_signal(int signal, int code, const void* fault_address, const void* context) {
  if (signal == SIGSEGV && fault_address) {
    const std::uintptr_t fault = reinterpret_cast<std::uintptr_t>(fault_address);
    const std::uintptr_t sp = context_stack_pointer(context);
    // Adding the reach on either side avoids the wrap that an unsigned difference would give. With
    // sp at 0x70000000, a fault at 0x6FFFF000 (4 KiB below) is an overflow, while one at
    // 0x6FFE0000 (128 KiB below) goes to the table. An sp of 0 means unknown and skips the test.
    if (sp && fault + kStackOverflowReach >= sp && fault <= sp + kStackOverflowReach) return EXCEPTION_STACK_OVERFLOW;
  }
  for (const CodeRow& row : kCodes) {
    if (row.signal == signal && (row.code == code || row.code == kAnyCode)) return row.exception;
  }
  return EXCEPTION_NONCONTINUABLE_EXCEPTION;
}

const char* signal_name(int signal) {
  for (const NameRow& row : kNames) {
    if (row.signal == signal) return row.name;
  }
  return "signal";
}

std::uintptr_t context_instruction_pointer(const void* context) {
#if defined(__x86_64__)
  if (context) return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
  (void)context;
  return 0;
}

std::uintptr_t context_stack_pointer(const void* context) {
#if defined(__x86_64__)
  if (context) return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#endif
  (void)context;
  return 0;
}

void ensure_signal_stack() {
  // Its destructor runs as the thread ends, which ties the mapping to the thread's life. New
  // threads do not inherit an alternate stack, so each needs its own call.
  thread_local SignalStack stack;
  stack.ensure();
}

void install_fatal_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_sigaction = &onFatalSignal;
    // SA_ONSTACK lets the handler run when the ordinary stack is exhausted; SA_SIGINFO supplies
    // the info and context the record is built from.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // One fatal signal at a time per thread: a second fault while handling
    // the first ends the process by the kernel's default.
    for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  });
}

}  // namespace platform
