#pragma once
// OsException, the exception a fault stands for, and the handlers that the
// run-time guards (rtl_setup.h) install: the structured-exception
// translators, called on the faulting thread, and the allocation-failure
// handlers.
//
// On Linux a fault is a signal and its translator runs inside the signal
// handler: it writes the crash dump (when a MiniDumper is registered) and
// the fatal log line, and then the process ends; the fault does not become
// an OsException that the thread could catch and carry on from. The
// terminating translator, with "TerminateOnError" set, waits 60 seconds and
// ends the process with exit code 13, as the allocation-failure handler
// does. The setting is read before a crash (refreshSettings).

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/structured_exception.h"

class OsException : public std::runtime_error {
 public:
  // The text is the description of `code`; the pointers are not kept.
  OsException(unsigned int code, EXCEPTION_POINTERS* pointers);
  OsException(const OsException&) = default;
  OsException& operator=(const OsException&) = default;
  ~OsException() override;

  static void structured_exception_translator(unsigned int code, EXCEPTION_POINTERS* pointers);
  static void structured_exception_translator_terminate(unsigned int code, EXCEPTION_POINTERS* pointers);
  static void throwing_new_handler();
  static void throwing_new_handler_terminate();

  // Reads "TerminateOnError" for the translators; the guards call it when
  // they are installed. Not for signal handlers.
  static void refreshSettings();

  // How the process waits before the exit of code 13: the default sleeps;
  // tests put in a sleeper of their own. Returns the previous one (null:
  // the default). The sleeper may run inside a signal handler.
  typedef void (*Sleeper)(std::uint32_t milliseconds);
  static Sleeper setTerminateSleeper(Sleeper sleeper);

  static constexpr std::uint32_t kTerminateDelayMilliseconds = 60000;
  static constexpr int kTerminateExitCode = 13;

 protected:
  // The text of an exception code, or "Unknown OS exception (%d)".
  static std::string getExceptionDescription(unsigned int code);
};

// What the throwing allocation-failure handlers throw: std::bad_alloc with
// the text "bad allocation".
class bad_allocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};
