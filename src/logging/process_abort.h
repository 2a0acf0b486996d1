#pragma once
// ProcessAbort: a parent asks a child process it started to stop and waits
// until the child answers or ends. The two meet through a pair of named
// manual-reset events whose names carry the child's process id and its
// start time, so a later process that is given the same id never sees a
// request that was meant for the one before it.

#include <cstdint>
#include <string>

#include "platform/win_types.h"

class ProcessAbort {
 public:
  // Opens (or creates) the events of process `processId`. `process` is the
  // child's handle, or null; it is not owned.
  ProcessAbort(unsigned long processId, HANDLE process);
  ~ProcessAbort();
  ProcessAbort(const ProcessAbort&) = delete;
  ProcessAbort& operator=(const ProcessAbort&) = delete;

  // Parent side: sets the request and waits up to
  // "WaitSecondsForProcessToAbort" (120) seconds for the reply or for the
  // process to end. Throws on a time-out or a failed wait.
  void abortChildProcess();

  // Child side: true (after replying) when the parent has asked.
  bool checkAndHandleParentAbortRequest();
  // Child side: answers, for a child that acknowledges after cleaning up.
  void replyToParentAbortRequest();

  const std::string& getRequestName() const { return requestName; }
  const std::string& getReplyName() const { return replyName; }

  // The event name for a process id, its start (clock ticks after boot, as
  // /proc gives it; 0 when the process is not found) and a suffix
  // ("REQUEST" or "REPLY").
  static std::string eventName(unsigned long processId, std::uint64_t startTicks, const char* suffix);

 private:
  void close();

  HANDLE requestEvent = nullptr;
  HANDLE replyEvent = nullptr;
  std::string requestName;
  std::string replyName;
  HANDLE process;
};
