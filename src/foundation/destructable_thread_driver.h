#pragma once
// DestructableThreadDriver runs a host's repeatable action on a thread of
// its own: once at start, then again after every interval and whenever the
// action's starter event is signalled, until the driver is destroyed.

#include <string>

#include <boost/thread/thread.hpp>

#include "platform/win_types.h"

class IRepeatableAction {
 public:
  virtual ~IRepeatableAction() = default;
  // Performs the action once.
  virtual void run() = 0;
  // Seconds between runs; -1: no limit (run again only on the starter event).
  virtual int getIntervalSeconds() = 0;
  // The name given to the thread.
  virtual std::string getName() = 0;
  // An event that starts an extra run when signalled, or null.
  virtual HANDLE getStarterEvent() = 0;
};

class DestructableThreadDriver {
 public:
  // Starts the thread; `action` must outlive the driver. A thread that
  // cannot be started raises the thread library's error.
  explicit DestructableThreadDriver(IRepeatableAction& action);
  // Stops the thread, waiting for a run in progress to end. Never raises.
  ~DestructableThreadDriver();
  DestructableThreadDriver(const DestructableThreadDriver&) = delete;
  DestructableThreadDriver& operator=(const DestructableThreadDriver&) = delete;

 private:
  void threadFunction();
  // Runs the action once; false when the thread must end.
  bool runGuarded();

  IRepeatableAction& action;
  HANDLE stopEvent;
  boost::thread* thread;
};

// Names thread `threadId` of this process (as debuggers and ps show it;
// Linux keeps the first 15 characters).
void SetThreadName(unsigned long threadId, const char* name);
