#pragma once
// LocalSettings: may this program work on a task, and is the task healthy.
// A program is kept away from a task by a marker file in the task's
// synchronisation-file directory, named after the program ("QOPOOLOP.EXE"
// and ".config"); only its existence is tested, never its contents, and the
// system never writes one. A task's health is its working status in the
// vault database: code that finds its data corrupt marks it suspect (which
// may start the administrator's diagnostic command), and a suspect task can
// be enabled again. A LocalSettings lives for one question or one change.
// Declared here for the layers below jobs; jobs/local_settings.cpp defines it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database/task_data_object.h"

class LocalSettings {
 public:
  // The task's synchronisation-file directory is looked up (and may be
  // chosen and created); its errors pass to the caller.
  explicit LocalSettings(const DataObjects::TaskDataObject& task);

  // True unless the program has a marker file for the task; the features
  // are not consulted. Without a program name (no command line, no
  // directory) always true. The first two take this program's own name.
  bool isRunnable(const std::string& feature);
  bool isRunnable(const std::vector<std::string>& features);
  bool isRunnable(const std::string& programName, const std::vector<std::string>& features);
  bool isRunnable(const std::string& programName, const std::string& feature);

  // Whether the program's marker file exists; its path through `markerPath`.
  bool findSettingsFile(const std::string& programName, std::string& markerPath);

  // Store the task's working status (enabled or disabled, or the one given)
  // with the task marked for replication again, and log the change.
  // Database errors pass; a status without description raises after it was
  // stored.
  void setFeatures(const std::string& features, bool enable);
  void setFeatures(const std::vector<std::string>& features, bool enable);
  void setFeatures(const std::string& features, DataObjects::TaskDataObject::WorkingStatus status);

  // "Disabled", "Enabled", "Suspect"; std::runtime_error "Failed to get
  // description for task status(<n>)" for other values.
  static std::string getTaskStatusDescription(std::uint32_t status);
  static std::string getDisabledMessage();

  // Marks the task suspect unless "DisableCorruptedTasks" is 0 or it is
  // suspect already, then starts the diagnostic command when asked. Errors
  // are logged, never raised.
  static void markTaskAsSuspect(const DataObjects::TaskDataObject& task, const std::string& reason,
                                bool launchDiagnostics);
  // Makes a suspect task enabled again; other tasks stay. Errors are logged.
  static void enableSuspectTask(const DataObjects::TaskDataObject& task);

 protected:
  // Starts "SuspectDiagnosticCmd" (when set) with the task, this process and
  // thread, the reason and the thread's log file name; not waited for.
  // Errors are logged.
  static void launchDiagnostics(const DataObjects::TaskDataObject& task, const std::string& reason);

 private:
  std::string getExecutableName();
  void storeStatus(std::uint32_t status);
  void logFeatures(bool enable, const std::string& features);

  std::string location_;
  DataObjects::TaskDataObject task_;

  static const std::map<std::uint32_t, std::string> taskStatusDescMap_;
};

// The program's file name in a command line (getExecutableName's rule):
// after the program directory when the line begins with it, else inside the
// quotes; up to the first blank, after the last backslash.
std::string executableNameOf(const std::string& commandLine, const std::string& programDirectory);
