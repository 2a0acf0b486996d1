#pragma once
// LogFileHandle: one batch log file: its logger, its names, its severity
// counters (never reset: they count across roll-overs and reopens), its
// roll-over size and the progress record that shows its name to monitors.
// Every field is read and changed only under mutex_, a recursive mutex, so
// a roll-over may reopen the file and write its banner on the same thread
// while the lock is held.
// Declared here for the log calls; jobs/log_file_handle.cpp defines the
// progress record calls, beside the progress manager.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "logging/ilog.h"

class VProgress;

class LogFileHandle {
 public:
  LogFileHandle() = default;
  LogFileHandle(const LogFileHandle&) = delete;
  LogFileHandle& operator=(const LogFileHandle&) = delete;

  // The attached record; when none is attached, empty if `emptyIfNone`,
  // else the process's record (made on demand).
  boost::shared_ptr<VProgress> getProgress(bool emptyIfNone);
  // Attaches `record` and shows logFileName_ in it.
  void setProgress(const boost::shared_ptr<VProgress>& record);

  boost::shared_ptr<Loggers::ILog> log_;
  boost::recursive_mutex mutex_;
  std::string logFileName_;  // as built, logical name kept
  std::string baseName_;
  std::uint32_t infoCount_ = 0;
  std::uint32_t warningCount_ = 0;
  std::uint32_t errorCount_ = 0;
  std::uint32_t failureCount_ = 0;
  std::int32_t rollOverKB_ = 0;  // 0: never roll over
  int openMode_ = 0;             // 1: write from the start, else append
  bool rollingOver_ = false;
  boost::shared_ptr<VProgress> progress_;
};

typedef boost::shared_ptr<LogFileHandle> LogFileHandlePtr;
typedef boost::recursive_mutex::scoped_lock LogFileLock;
