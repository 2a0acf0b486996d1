/*
 * Turns fault codes into exception text and holds the handlers for faults and failed allocations.
 * The fault translators share dumpAndLog, which writes a dump and a fatal line; the allocation
 * handlers log and then throw. Both terminating variants can instead go through waitAndExit, which
 * pauses and ends the process. Translators run inside a signal handler, so they read a cached flag
 * that refreshSettings must have filled beforehand, while the allocation handler reads its
 * settings on the spot.
 */
#include "foundation/os_exception.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/mini_dumper.h"
#include "foundation/settings.h"
#include "foundation/signal_log.h"
#include "platform/signal_safe_text.h"

namespace {

constexpr int kLogModule = 1;
constexpr int kInformation = 4097;
constexpr int kFatal = 4100;

struct Description {
  unsigned int code;
  const char* text;
};
// Searched from the top by exact code; a code that is not listed gets the numeric text of
// getExceptionDescription.
constexpr Description kDescriptions[] = {
    {0xC0000005u, "Memory access violation."},
    {0x80000003u, "A breakpoint was encountered."},
    {0x80000002u,
     "The thread attempted to read or write data that is misaligned on hardware that does not provide alignment."},
    {0x80000004u,
     "A trace trap or other single-instruction mechanism signaled that one instruction has been executed."},
    {0xC000008Cu,
     "The thread attempted to access an array element that is out of bounds, and the underlying hardware supports "
     "bounds checking."},
    {0xC000008Du,
     "One of the operands in a floating-point operation is denormal. A denormal value is one that is too small to "
     "represent as a standard floating-point value."},
    {0xC000008Eu, "The thread attempted to divide a floating-point value by a floating-point divisor of zero."},
    {0xC000008Fu, "The result of a floating-point operation cannot be represented exactly as a decimal fraction."},
    {0xC0000090u, "This exception represents any floating-point exception not included in this list."},
    {0xC0000091u,
     "The exponent of a floating-point operation is greater than the magnitude allowed by the corresponding type."},
    {0xC0000092u, "The stack overflowed or underflowed as the result of a floating-point operation."},
    {0xC0000093u,
     "The exponent of a floating-point operation is less than the magnitude allowed by the corresponding type."},
    {0xC0000094u, "The thread attempted to divide an integer value by an integer divisor of zero."},
    {0xC0000095u, "The result of an integer operation caused a carry out of the most significant bit of the result."},
    {0xC0000096u,
     "The thread attempted to execute an instruction whose operation is not allowed in the current machine mode."},
    {0xC0000025u, "The thread attempted to continue execution after a noncontinuable exception occurred."},
    {0xC00000FDu, "The thread used up its stack."},
};

// Holds "TerminateOnError" for the signal handler, which cannot read the settings store itself. It
// is false until refreshSettings has run.
std::atomic<bool> g_terminateOnError{false};
// Null selects realSleep. It is atomic because a fault on any thread may read it while another
// thread replaces it.
std::atomic<OsException::Sleeper> g_sleeper{nullptr};

const char* findDescription(unsigned int code) {
  for (const Description& d : kDescriptions) {
    if (d.code == code) return d.text;
  }
  return nullptr;
}

// Splits the time into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
void realSleep(std::uint32_t milliseconds) {
  timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the remaining time in `left`, so the loop resumes with the
  // rest instead of starting over.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Leaves through _exit, which may be called in a signal handler and skips exit handlers and static
// destructors; these could hang or fail again in a damaged process.
[[noreturn]] void waitAndExit() {
  OsException::Sleeper sleeper = g_sleeper.load();
  (sleeper ? sleeper : &realSleep)(OsException::kTerminateDelayMilliseconds);
  ::_exit(OsException::kTerminateExitCode);
}

// The kernel's thread id, as debuggers and /proc show it, rather than the pthread handle.
long threadId() { return ::syscall(SYS_gettid); }

// A missing setting falls back to 0 and so counts as off; any other number is on.
bool settingOn(const char* name) {
  unsigned int value = 0;
  sys_getconfignum(name, &value, 0);
  return value != 0;
}

// Steps 1 and 2 of the translators, inside the signal handler.
void dumpAndLog(EXCEPTION_POINTERS* pointers, const char* noDumperText, const char* function) {
  if (MiniDumper::instance()) {
    MiniDumper::TopLevelFilter(pointers);
  } else {
    log_signalLine(kLogModule, kInformation, noDumperText);
  }
  // A fixed 256-character text takes the place of std::string, whose allocation could deadlock if
  // the fault struck inside the allocator.
  platform::SignalSafeText<256> line;
  line.text(function).text(" in thread [").decimal(threadId()).text("]...");
  log_signalLine(kLogModule, kFatal, line.c_str());
}

}  // namespace

OsException::OsException(unsigned int code, EXCEPTION_POINTERS*) : std::runtime_error(getExceptionDescription(code)) {}

OsException::~OsException() = default;

std::string OsException::getExceptionDescription(unsigned int code) {
  const char* text = findDescription(code);
  // The code is printed as a signed number, so an unlisted 0xC0000001 reads "Unknown OS exception
  // (-1073741823)".
  return text ? std::string(text) : VaultUtilities::formatMessage("Unknown OS exception (%d)", static_cast<int>(code));
}

void OsException::structured_exception_translator(unsigned int, EXCEPTION_POINTERS* pointers) {
  dumpAndLog(pointers, "Minidumper is not available for dump creation while handling OS exception",
             "structured_exception_translator");
  // Returning ends the process by its signal (see the header).
}

void OsException::structured_exception_translator_terminate(unsigned int, EXCEPTION_POINTERS* pointers) {
  dumpAndLog(pointers, "Minidumper instance is not available", "structured_exception_translator_terminate");
  // The wait comes after the dump and the log line, so both exist before the process pauses. With
  // the flag off this returns just like the plain translator.
  if (g_terminateOnError.load()) waitAndExit();
}

void OsException::throwing_new_handler() {
  log_show(kLogModule, kFatal, "throwing_new_handler() in thread [%ld]...", threadId());
  // A new-handler that returns makes operator new try again, so one that frees no memory has to
  // throw, and the exception must derive from std::bad_alloc.
  throw bad_allocation();
}

void OsException::throwing_new_handler_terminate() {
  log_show(kLogModule, kFatal, "Memory allocation failed in thread [%ld]...", threadId());
  // The dump needs both the setting and a registered dumper; without either, the handler goes
  // straight on to the exit check.
  if (settingOn("BadAllocDumps") && MiniDumper::instance()) {
    log_show(nullptr, kLogModule, kInformation, std::string("Generating at memory allocation failure handler..."));
    MiniDumper::instance()->makeMyDump();
  }
  // The setting is read afresh here, not taken from the cached flag, because this runs in ordinary
  // code and not in a signal handler.
  if (settingOn("TerminateOnError")) waitAndExit();
  throw bad_allocation();
}

void OsException::refreshSettings() {
  try {
    // If the read throws, the store is never reached and the earlier value stays in force; the
    // failure is only logged.
    g_terminateOnError.store(settingOn("TerminateOnError"));
  } catch (const std::exception& e) {
    log_show(nullptr, kLogModule, 4099, std::string(e.what()));
  }
}

// Swaps in one atomic step and hands back the old sleeper, so a test can restore it afterwards.
OsException::Sleeper OsException::setTerminateSleeper(Sleeper sleeper) { return g_sleeper.exchange(sleeper); }
