/*
 * Holds the current progress record and chooses which one a caller sees. Startup attaches a record
 * and then publishes it; readers get a shared pointer copied under the lock, so a record in use
 * survives its replacement. Inside a host the thread's own record comes first and a common default
 * second.
 */
#include "jobs/progress_mgr.h"

#include <atomic>
#include <stdexcept>

#include "jobs/vault_command_session.h"
#include "platform/process.h"

namespace {

std::atomic<ProgressMgr::ThreadProgressLookup> g_threadLookup{nullptr};

boost::shared_ptr<VProgress> makeDefaultRecord() {
  boost::shared_ptr<VProgress> record(new VProgress);
  ProgressMgr::Instance().Startup(record, GetCurrentProcessId());
  if (!record->IsValid()) throw std::runtime_error("Failed to configure default progress");
  return record;
}

}  // namespace

// Copies the pointer under the other manager's lock; each manager keeps its own mutex.
ProgressMgr::ProgressMgr(const ProgressMgr& other) : m_progress(other.held()) {}

ProgressMgr& ProgressMgr::operator=(const ProgressMgr& other) {
  // held() releases the other lock before this one is taken, so two managers assigned to each
  // other cannot deadlock.
  if (this != &other) setProgressPtr(other.held());
  return *this;
}

ProgressMgr& ProgressMgr::Instance() {
  static ProgressMgr instance;
  return instance;
}

void ProgressMgr::Startup(const boost::shared_ptr<VProgress>& record, DWORD processId, DWORD threadId,
                          const std::string& text) {
  record->Startup(processId, threadId, text);
  setProgressPtr(record);
}

void ProgressMgr::Startup(const boost::shared_ptr<VProgress>& record, DWORD processId) {
  Startup(record, processId, 0, std::string());
}

boost::shared_ptr<VProgress> ProgressMgr::operator->() const {
  if (!VaultCommandSession::isDllRun()) return held();
  if (ThreadProgressLookup lookup = g_threadLookup.load()) {
    boost::shared_ptr<VProgress> threadRecord = lookup();
    if (threadRecord) return threadRecord;
  }
  // The language runs this initialization once, even with several threads arriving together. If it
  // throws, the next call tries again.
  static const boost::shared_ptr<VProgress> defaultRecord = makeDefaultRecord();
  return defaultRecord;
}

void ProgressMgr::Shutdown() { setProgressPtr(boost::shared_ptr<VProgress>()); }

void ProgressMgr::setThreadProgressLookup(ThreadProgressLookup lookup) { g_threadLookup.store(lookup); }

void ProgressMgr::setProgressPtr(const boost::shared_ptr<VProgress>& record) {
  boost::shared_ptr<VProgress> previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous = m_progress;
    m_progress = record;
  }
  // The old record, when this was its last owner, ends outside the lock.
}

boost::shared_ptr<VProgress> ProgressMgr::held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return m_progress;
}
