#pragma once
// LogExecutionSummary ends the log of one processing run: the totals of
// warnings, errors and failures of the calling thread's log, the completion
// state ("Completed", "Completed with Warnings", "Completed with Errors")
// and the elapsed time; the state goes into the run's progress record and
// the outcome to the end-of-run report. The log is closed once, in place,
// renamed or moved.

#include <string>

#include <boost/shared_ptr.hpp>

#include "foundation/iso_time.h"

class VProgress;

class LogExecutionSummary {
 public:
  // 0: the run of a thread; any other value: the run of a process.
  typedef int SummaryType;

  LogExecutionSummary() : LogExecutionSummary(1) {}
  explicit LogExecutionSummary(SummaryType type) : type_(type) {}

  void Reset() {
    closed_ = false;
    logged_ = false;
  }
  void MarkStartTime();

  // The state text from the thread's log counters; true for success.
  static bool prepareProgressMsg(std::string& state);
  // The program followed by each argument after the first, each followed by `separator`.
  static std::string PrepareProgInfo(const char* program, int argc, char** argv, char separator);

  // Writes the summary once (until Reset); with a report process, reports
  // the outcome as message 4097 of `module`. Never raises.
  void Log(int module, boost::shared_ptr<VProgress> progress, std::string reportProcess, std::string reportText);
  void Log(int module, std::string reportProcess, std::string reportText);

  // The first close only; an empty text stands for none.
  void Close(std::string newBaseName, std::string directory);
  void CloseAndRename(std::string newPath);
  void CloseAndMove(std::string directory);

 private:
  bool closed_ = false;
  bool logged_ = false;
  isotime startTime_;
  SummaryType type_;
};
