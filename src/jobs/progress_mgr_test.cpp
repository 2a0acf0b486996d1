/*
 * Exercises the holder that gives a process its current progress record: starting a record,
 * copying the holder, replacing the record or failing to, and the fallback used when the code runs
 * inside a host. The singleton and the static DLL-run flag outlive a single test, so the first
 * test expects an empty singleton, and the last one sets the flag and the thread lookup back
 * before it ends.
 */
#include "jobs/progress_mgr.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "jobs/vault_command_session.h"
#include "platform/file_mapping.h"
#include "platform/process.h"

namespace {

// A global behind a plain function serves as the per-thread lookup; while it is empty, the thread
// counts as having no record of its own.
boost::shared_ptr<VProgress> g_threadRecord;
boost::shared_ptr<VProgress> threadRecord() { return g_threadRecord; }

TEST(ProgressMgr, OwnProcessLifecycle) {
  EXPECT_FALSE(VaultCommandSession::isDllRun());
  ProgressMgr& manager = ProgressMgr::Instance();
  EXPECT_EQ(&manager, &ProgressMgr::Instance());
  EXPECT_FALSE(manager.current());  // none until a session starts one

  auto record = boost::make_shared<VProgress>();
  manager.Startup(record, GetCurrentProcessId(), GetCurrentThreadId(), "{SESSION}");
  EXPECT_TRUE(record->IsValid());
  EXPECT_EQ(record, manager.operator->());
  manager->SetStatusMsg("through the manager", 0);

  // The copy shares the record but has its own slot: Shutdown empties only the manager it is
  // called on.
  ProgressMgr copy(manager);
  EXPECT_EQ(record, copy.current());
  manager.Shutdown();
  EXPECT_FALSE(manager.current());
  EXPECT_EQ(record, copy.current());
  copy.reset();
  EXPECT_FALSE(copy.current());
}

TEST(ProgressMgr, ReplacingTheRecordKeepsTheNewOne) {
  ProgressMgr manager;
  boost::weak_ptr<VProgress> first;
  {
    auto record = boost::make_shared<VProgress>();
    manager.Startup(record, GetCurrentProcessId(), 1, "{FIRST}");
    // Once the block ends, the manager alone keeps the first record alive, so expiry proves that
    // it let go.
    first = record;
  }
  auto second = boost::make_shared<VProgress>();
  manager.Startup(second, GetCurrentProcessId(), 2, "{SECOND}");
  EXPECT_TRUE(first.expired());          // the old record ended with the switch...
  EXPECT_EQ(second, manager.current());  // ...and took nothing with it
}

TEST(ProgressMgr, FailedStartupLeavesTheManagerAlone) {
  ProgressMgr manager;
  auto record = boost::make_shared<VProgress>();
  manager.Startup(record, GetCurrentProcessId());
  EXPECT_THROW(manager.Startup(boost::make_shared<VProgress>(), 1, 1, "bad/name"), std::runtime_error);
  EXPECT_EQ(record, manager.current());
}

TEST(ProgressMgr, InsideAHostThreadsShareTheProcessDefault) {
  VaultCommandSession::setDllRun(true);
  ProgressMgr& manager = ProgressMgr::Instance();
  boost::shared_ptr<VProgress> fallback = manager.current();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->IsValid());
  EXPECT_EQ(fallback, manager.current());
  // Its segment carries the process id, thread 0 and no text...
  HANDLE mapping =
      OpenFileMappingA(FILE_MAP_READ, FALSE, VProgress::getMemoryFileName(GetCurrentProcessId(), 0, "").c_str());
  EXPECT_NE(nullptr, mapping);
  CloseHandle(mapping);
  // ...and it became the manager's own record.
  VaultCommandSession::setDllRun(false);
  EXPECT_EQ(fallback, manager.current());
  VaultCommandSession::setDllRun(true);

  // A thread whose log file has a record of its own gets that one.
  ProgressMgr::setThreadProgressLookup(threadRecord);
  // The lookup is installed but still returns null, so the process default is used.
  EXPECT_EQ(fallback, manager.current());
  g_threadRecord = boost::make_shared<VProgress>();
  // The temporary manager only attaches the record; the global keeps it alive afterwards.
  ProgressMgr().Startup(g_threadRecord, GetCurrentProcessId(), 9, "{THREAD}");
  EXPECT_EQ(g_threadRecord, manager.current());
  ProgressMgr::setThreadProgressLookup(nullptr);
  g_threadRecord.reset();
  EXPECT_EQ(fallback, manager.current());
  VaultCommandSession::setDllRun(false);
}

}  // namespace
