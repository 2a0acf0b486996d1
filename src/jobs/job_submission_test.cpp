/*
 * Checks what reaches the queue manager for given submissions. The fixture installs two direct
 * calls, one that offers two queues and one that records requests, so most tests run sys_submit
 * and its relatives for real up to the hand-over and then compare the recorded request. The others
 * leave direct mode on purpose, with a single call set or with a submitter that replaces the work.
 * Records, hooks and settings are global, which is why the fixture resets the first two around
 * each test.
 */
#include "jobs/job_submission.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "foundation/settings.h"
#include "platform/handle_table.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"
#include "tests/support/rpc_record_server.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/storage_policy_database.h"

namespace {

// Global because the hooks are plain function pointers and cannot carry state of their own.
std::vector<QmInterface::QueueJobRequest> submitted;
int listCalls = 0;

// Stores a copy, since the request lives on the submitter's stack. The 5 returned is the value
// submit compares with as success.
std::uint32_t recordSubmit(const QmInterface::QueueJobRequest* request, std::uint64_t* jobId) {
  submitted.push_back(*request);
  *jobId = 99;
  return 5;
}

// The ids let a test tell the queue from the recorded request: 1 is the batch queue, 2 the
// maintenance queue. The call counter shows whether a submission got as far as asking for queues.
std::uint32_t listTwoQueues(std::list<QmInterface::QueueParams>* queues) {
  ++listCalls;
  QmInterface::QueueParams batch;
  batch.id = 1;
  batch.name = "QO_BATCH";
  QmInterface::QueueParams maintenance;
  maintenance.id = 2;
  maintenance.name = "QO_MAINTENANCE";
  *queues = {batch, maintenance};
  return 5;
}

class JobSubmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    submitted.clear();
    listCalls = 0;
    set_direct_QueueManager_calls(recordSubmit, listTwoQueues);
  }
  // Without this a later test in the same process would still submit through these hooks.
  void TearDown() override { set_direct_QueueManager_calls(nullptr, nullptr); }
};

TEST_F(JobSubmissionTest, DirectSubmissionsBuildTheRequest) {
  const char* const withNull[] = {"a", nullptr, "b"};
  // A path with a blank and an empty argument have to be quoted; the last one ends in a backslash
  // but has no blank and stays bare.
  const char* const spaced[] = {"C:\\Vault Data\\a", "", "tail\\"};
  const struct Case {
    const char* what;
    const char* queue;
    const char* program;
    // An int and not the enum, because the table also holds values outside its range.
    int priority;
    int count;
    const char* const* arguments;
    int result;
    std::uint32_t queueId;
    std::uint32_t sentPriority;
    // Null means that nothing may be submitted; the queue id and priority of such a row are not
    // looked at.
    const char* command;
  } cases[] = {
      {"null queue is QO_BATCH", nullptr, "P", 1, 0, nullptr, 1, 1, 1, "P"},
      {"empty queue is QO_BATCH", "", "P", 2, 0, nullptr, 1, 1, 2, "P"},
      {"queue matched without case", "qo_maintenance", "P", 3, 0, nullptr, 1, 2, 3, "P"},
      {"unknown queue", "QO_OTHER", "P", 0, 0, nullptr, 0, 0, 0, nullptr},
      {"priority 7 sent as 0", nullptr, "P", 7, 0, nullptr, 1, 1, 0, "P"},
      {"priority -1 sent as 0", nullptr, "P", -1, 0, nullptr, 1, 1, 0, "P"},
      {"program holding its arguments", nullptr, "qopoolop cleanup task 17", 0, 0, nullptr, 1, 1, 0,
       "qopoolop cleanup task 17"},
      {"null arguments skipped", nullptr, "P", 0, 3, withNull, 1, 1, 0, "P a b"},
      {"blank and empty arguments quoted", nullptr, "P", 0, 3, spaced, 1, 1, 0,
       "P \"C:\\Vault Data\\a\" \"\" tail\\"},
      {"empty program", nullptr, "", 0, 0, nullptr, 0, 0, 0, nullptr},
      {"program beginning with a blank", nullptr, " P", 0, 0, nullptr, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    submitted.clear();
    EXPECT_EQ(c.result, sys_submit(c.queue, c.program, "", nullptr, static_cast<SubmitPriority>(c.priority), c.count,
                                   c.arguments))
        << c.what;
    if (!c.command) {
      EXPECT_TRUE(submitted.empty()) << c.what;
      continue;
    }
    // ASSERT and not EXPECT, because the next lines index the first element.
    ASSERT_EQ(1u, submitted.size()) << c.what;
    EXPECT_EQ(c.queueId, submitted[0].queueId) << c.what;
    EXPECT_EQ(c.sentPriority, submitted[0].priority) << c.what;
    EXPECT_EQ(c.command, submitted[0].command) << c.what;
    // The request names the submitting process and thread, which in direct mode are the test's
    // own.
    EXPECT_EQ(GetCurrentProcessId(), submitted[0].processId) << c.what;
    EXPECT_EQ(GetCurrentThreadId(), submitted[0].threadId) << c.what;
  }
}

TEST_F(JobSubmissionTest, NeedPifSwitchForProgramsThatPublishTheirIds) {
  // The switch needs the setting and a matching program together. Matching ignores case and
  // accepts a longer name such as "SecondaryOpX", but "QoMigra" is one letter short. A command
  // that already has the switch is left alone.
  const struct {
    unsigned useNeedPif;
    const char* program;
    bool switchAdded;
  } cases[] = {
      {1, "qomigrat /x", true},           {0, "qomigrat /x", false},
      {1, "SecondaryOpX", true},          {1, "QoUpdate /NEEDPIF:abc", false},
      {1, "QOPOOLOP cleanup", false},     {1, "QoMigra", false},
  };
  for (const auto& c : cases) {
    submitted.clear();
    sys_setconfignum("UseNeedPIF", c.useNeedPif);
    ASSERT_EQ(1, sys_submit(nullptr, c.program, nullptr, nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr));
    const std::string& command = submitted.at(0).command;
    if (c.switchAdded) {
      const std::string prefix = std::string(c.program) + " /needpif:";
      ASSERT_EQ(0u, command.rfind(prefix, 0)) << command;
      // The generated id differs from run to run, so only its length is checked: more than 30
      // characters must follow the switch.
      EXPECT_GT(command.size(), prefix.size() + 30) << command;
    } else {
      EXPECT_EQ(c.program, command);
    }
  }
}

// Task id 0 means no task: the command stays as it is. With 42 the marker and the id follow the
// caller's arguments.
TEST_F(JobSubmissionTest, MaintenanceTaskIdArguments) {
  const char* const arguments[] = {"CLEANUP", "task", "17"};
  ASSERT_EQ(1, sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, arguments, 0));
  ASSERT_EQ(1, sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, arguments, 42));
  ASSERT_EQ(2u, submitted.size());
  EXPECT_EQ(2u, submitted[0].queueId);
  EXPECT_EQ("QOPOOLOP CLEANUP task 17", submitted[0].command);
  EXPECT_EQ("QOPOOLOP CLEANUP task 17 QO_MAINTENANCE_TASK_ID 42", submitted[1].command);
}

TEST_F(JobSubmissionTest, StopEventSetByAnotherProcessRefusesMaintenance) {
  // The event is set in a second process to show that it is found by its name alone, with no
  // handle shared.
  vault_test::ForkedChild child([](vault_test::ForkedChild& self) {
    // A manual-reset event stays set when a wait succeeds, so testing it does not clear it for
    // others.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\qoqueuemanager_stopservice_event");
    if (!event || !SetEvent(event)) return 1;
    // The child keeps its handle open until told to go on, because a named event lasts only as
    // long as some handle to it is open.
    self.ready_and_wait();
    CloseHandle(event);
    return 0;
  });
  ASSERT_TRUE(child.await_ready());
  EXPECT_THROW(sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr, 0), std::exception);
  EXPECT_TRUE(submitted.empty());
  // The refusal comes before the queues are even listed.
  EXPECT_EQ(0, listCalls);
  // An ordinary submission is not affected.
  EXPECT_EQ(1, sys_submit(nullptr, "P", nullptr, nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr));
  child.go();
  EXPECT_EQ(0, child.wait());
}

TEST_F(JobSubmissionTest, OneHookAloneIsNotDirectMode) {
  // The connection attempts below are bound to fail, and their waits would only slow the test
  // down.
  vault_test::SkippedSleeps noWaits;
  sys_setconfignum("QManagerPort", static_cast<unsigned>(vault_test::closedLoopbackPort()));
  sys_setconfignum("QueueManagerConnectRetries", 1);
  // With one call missing, submit goes over RPC, where nothing listens on the chosen port. The
  // result is 0, and the hook that is set must not be used.
  set_direct_QueueManager_calls(recordSubmit, nullptr);
  EXPECT_EQ(0, sys_submit(nullptr, "P", nullptr, nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr));
  set_direct_QueueManager_calls(nullptr, listTwoQueues);
  EXPECT_EQ(0, sys_submit(nullptr, "P", nullptr, nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr));
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(0, listCalls);
}

TEST_F(JobSubmissionTest, AnInstalledSubmitterReplacesTheSubmission) {
  std::vector<std::string> seen;
  // Captures a local by reference, so the submitter has to be taken out again before this test
  // ends.
  JobSubmitter previous = setJobSubmitter([&](const char* queue, const char* program, SubmitPriority, int,
                                              const char* const*) {
    seen.push_back(std::string(queue) + " " + program);
    return 1;
  });
  EXPECT_EQ(1, sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr, 0));
  setJobSubmitter(previous);
  // Shows that the maintenance function passes through sys_submit and has filled in the queue by
  // then.
  EXPECT_EQ(std::vector<std::string>{"QO_MAINTENANCE QOPOOLOP"}, seen);
  EXPECT_TRUE(submitted.empty());
}

TEST_F(JobSubmissionTest, TaskCleanupGoesToTheQueueTheStorageStateAsksFor) {
  using Database = vault_test::StoragePolicyDatabase;
  Database::install();
  DataObjects::TaskDataObject task;
  task.id = 17;
  task.name = "T";
  const struct {
    const char* what;
    unsigned submitCleanup;
    bool databaseDown;  // the storage state cannot be told: not out of storage
    std::uint32_t queueId;
    const char* command;
  } cases[] = {
      {"out of storage", 1, false, 1, "QOPOOLOP CLEANUP task 17"},
      {"not out of storage", 1, true, 2, "QOPOOLOP CLEANUP task 17 QO_MAINTENANCE_TASK_ID 17"},
      {"switched off", 0, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    submitted.clear();
    sys_setconfignum("SubmitTaskCleanup", c.submitCleanup);
    // With the database up, the vault counts as out of storage and the job goes to queue 1 without
    // the marker. With it down, the answer falls back to not out of storage and queue 2 is used,
    // with the task id appended.
    Database::down() = c.databaseDown;
    sys_submitTaskCleanupJob(task);
    if (!c.command) {
      EXPECT_TRUE(submitted.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(1u, submitted.size()) << c.what;
    EXPECT_EQ(c.queueId, submitted[0].queueId) << c.what;
    EXPECT_EQ(c.command, submitted[0].command) << c.what;
  }
  // The flag is shared, so it is put back before the database is removed; the last row of the
  // table must not decide what a later test finds.
  Database::down() = false;
  Database::remove();
}

}  // namespace
