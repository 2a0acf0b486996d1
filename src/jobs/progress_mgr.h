#pragma once
// ProgressMgr: the process's current progress record. A command running in
// a process of its own sets it with Startup; inside a host (session mode
// "DLL run") each thread's private log file carries the thread's record, and
// threads without one share a default record of the process.

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>

#include "logging/progress.h"

class ProgressMgr {
 public:
  // The calling thread's private progress record inside a host: what
  // LogFileHandle::getProgress(true) of its private log file gives, empty
  // when it has none. The logging layer installs it.
  typedef boost::shared_ptr<VProgress> (*ThreadProgressLookup)();

  ProgressMgr() = default;
  ProgressMgr(const ProgressMgr& other);
  ProgressMgr& operator=(const ProgressMgr& other);

  // The process-wide manager, made on first use, destroyed at process exit.
  static ProgressMgr& Instance();

  // Attaches `record` to its segment (see VProgress) and makes it this
  // manager's record. Throws as VProgress's attach does; the manager is then
  // unchanged.
  void Startup(const boost::shared_ptr<VProgress>& record, DWORD processId, DWORD threadId, const std::string& text);
  // The process's default names: thread id 0 and an empty text.
  void Startup(const boost::shared_ptr<VProgress>& record, DWORD processId);

  // The current record, which may be empty in a process of its own. Inside
  // a host: the thread's record, else the process's default record (made on
  // first use; std::runtime_error "Failed to configure default progress"
  // when it cannot be).
  boost::shared_ptr<VProgress> operator->() const;
  boost::shared_ptr<VProgress> current() const { return operator->(); }

  // Empties the manager's pointer.
  void Shutdown();
  void reset() { Shutdown(); }

  static void setThreadProgressLookup(ThreadProgressLookup lookup);

 private:
  void setProgressPtr(const boost::shared_ptr<VProgress>& record);
  boost::shared_ptr<VProgress> held() const;

  // Threads of a host start, read and end records at once.
  mutable std::mutex lock_;
  boost::shared_ptr<VProgress> m_progress;
};
