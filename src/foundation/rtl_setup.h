#pragma once
// Scoped run-time guards. For its lifetime an RtlSetup makes the calling
// thread's faults go through OsException's structured-exception translator
// (a crash dump and a fatal log line, then the end of the process) and
// makes a failed allocation call OsException's throwing handler;
// RtlSetupTerminator installs the terminating variants ("TerminateOnError":
// exit code 13 after 60 seconds). Each guard puts back what it found, so
// guards on one thread end in the reverse order of their creation. The
// translator is per thread; the allocation-failure handler is process-wide.

#include <new>

#include "platform/structured_exception.h"

class RtlSetup {
 public:
  RtlSetup();
  virtual ~RtlSetup();
  RtlSetup(const RtlSetup&) = delete;
  RtlSetup& operator=(const RtlSetup&) = delete;

 protected:
  RtlSetup(_se_translator_function translator, std::new_handler handler);

 private:
  // Linux has no allocation-failure mode in which a failing malloc calls
  // the handler, so there is no mode to set or restore.
  _se_translator_function previousTranslator_ = nullptr;
  std::new_handler previousHandler_ = nullptr;
};

class RtlSetupTerminator : public RtlSetup {
 public:
  RtlSetupTerminator();
};
