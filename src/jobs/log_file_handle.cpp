/*
 * Keeps a log's own progress record under the handle's lock; without one, getProgress falls back
 * to ProgressMgr's current record unless told otherwise.
 */
#include "logging/log_file_handle.h"

#include "jobs/progress_mgr.h"

boost::shared_ptr<VProgress> LogFileHandle::getProgress(bool emptyIfNone) {
  LogFileLock lock(mutex_);
  if (progress_ || emptyIfNone) return progress_;
  return ProgressMgr::Instance().current();
}

void LogFileHandle::setProgress(const boost::shared_ptr<VProgress>& record) {
  LogFileLock lock(mutex_);
  progress_ = record;
  if (progress_) progress_->SetLogFile(logFileName_);
}
