// A program the diagnostics tests start as a real second process.
//   crash NAME HOW           register a MiniDumper under NAME, then fail as HOW:
//                            segv (write to address 0x10), raise (raise SIGSEGV),
//                            fpe (integer division by zero), disabled (segv with
//                            dumping switched off), guarded (segv under an RtlSetup)
//   abort-answer READY       answer the parent's abort request (exit 0); exit 3
//                            when a request was there before READY was set
//   hold THREADS MB FILES READY   run THREADS more threads, hold MB megabytes and
//                            FILES more open files, set READY, sleep until killed
//   idle READY               set READY and sleep until killed
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mini_dumper.h"
#include "foundation/rtl_setup.h"
#include "logging/process_abort.h"
#include "platform/process.h"
#include "platform/sync_objects.h"

extern "C" {

// Exported (the program is linked with its symbols dynamic), so the dump's
// backtrace names it.
// Not checked by the undefined-behaviour sanitizer: the division by zero
// must reach the processor.
__attribute__((noinline, no_sanitize("undefined"))) int diagnosticsHelperFault(const char* how) {
  if (std::strcmp(how, "raise") == 0) {
    ::raise(SIGSEGV);
  } else if (std::strcmp(how, "fpe") == 0) {
    volatile int zero = 0;
    volatile int quotient = 7 / zero;
    return quotient;
  } else {
    volatile std::uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
  }
  return std::printf("still running\n");
}
}

namespace {

int usage() {
  std::fprintf(stderr, "diagnostics_helper: bad arguments\n");
  return 64;
}

bool setReady(const std::string& name) {
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  return ready && SetEvent(ready);
}

[[noreturn]] void sleepForever() {
  for (;;) ::pause();
}

int crash(const std::string& name, const std::string& how) {
  MiniDumper dumper(name.c_str());
  if (how == "disabled") dumper.enabled(false);
  if (how == "guarded") {
    RtlSetup guard;
    return diagnosticsHelperFault("segv");
  }
  return diagnosticsHelperFault(how.c_str());
}

int abortAnswer(const std::string& ready) {
  ProcessAbort abort(GetCurrentProcessId(), nullptr);
  if (abort.checkAndHandleParentAbortRequest()) return 3;
  if (!setReady(ready)) return 2;
  for (int i = 0; i < 60000 / 5; ++i) {
    if (abort.checkAndHandleParentAbortRequest()) return 0;
    ::usleep(5000);
  }
  return 4;
}

int hold(int threads, int megabytes, int files, const std::string& ready) {
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < threads; ++i) std::thread([never] { WaitForSingleObject(never, INFINITE); }).detach();
  std::vector<char> memory(static_cast<std::size_t>(megabytes) << 20);
  for (std::size_t i = 0; i < memory.size(); i += 4096) memory[i] = 1;
  for (int i = 0; i < files; ++i) {
    if (::open("/dev/null", O_RDONLY) < 0) return 2;
  }
  if (!setReady(ready)) return 2;
  sleepForever();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "crash" && args.size() == 2) return crash(args[0], args[1]);
  if (command == "abort-answer" && args.size() == 1) return abortAnswer(args[0]);
  if (command == "hold" && args.size() == 4) {
    return hold(std::atoi(args[0].c_str()), std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), args[3]);
  }
  if (command == "idle" && args.size() == 1) {
    if (!setReady(args[0])) return 2;
    sleepForever();
  }
  return usage();
}
