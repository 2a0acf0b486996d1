#pragma once
// VaultCommandSession: the session of one maintenance or administration
// command. So far the process-wide session mode and the task log folder,
// which the progress records and maintenance logs read before any session
// exists.

#include <string>

namespace DataObjects {
class TaskDataObject;
}

class VaultCommandSession {
 public:
  // True when command sessions run on threads of a host process, false
  // (the default) when each command is a program of its own. Set once by
  // the host before it builds sessions.
  static void setDllRun(bool dllRun);
  static bool isDllRun();

  // The folder for the task's log files on a location chosen for log files
  // (connected), or empty: for task id 0, and when the task cannot be read
  // (warning "Error(1)") or its location found (warning "Error(2)"). Never
  // raises.
  static std::string getTaskLogLocation(const DataObjects::TaskDataObject& task);
  static std::string getTaskLogLocation(unsigned taskId);
};
