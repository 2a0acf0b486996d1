// Job submission end to end: sys_submit and its family over loopback TCP to
// the stand-in queue manager in its own process, which starts the jobs as
// real processes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/guid_gen.h"
#include "foundation/settings.h"
#include "jobs/child_process_information_request.h"
#include "jobs/job_submission.h"
#include "platform/handle_table.h"
#include "platform/process.h"
#include "tests/support/hex_text.h"
#include "tests/support/queue_manager.h"
#include "tests/support/vault_test_environment.h"

namespace {

using vault_test::QueueManager;

// Procedure numbers used to pick out recorded calls and to script answers; 0, the closing call, is
// written out where it is counted.
const std::uint32_t kSubmitJob = 1;
const std::uint32_t kListQueues = 8;

std::vector<QueueManager::Call> callsOf(QueueManager& qm, std::uint32_t procedure) {
  std::vector<QueueManager::Call> out;
  for (const auto& call : qm.calls())
    if (call.procedure == procedure) out.push_back(call);
  return out;
}

class SubmissionTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so qm starts with no jobs and no connections, and
  // the exact counts below hold whatever test ran before.
  void SetUp() override { sys_setconfignum("QueueManagerConnectRetries", 1); }
  QueueManager qm;
};

// Each row sets the switch, submits and is compared with the newest job. Rows with a null command
// must leave the job count as it was, so accepted and refused submissions can share one running
// queue manager.
TEST_F(SubmissionTest, RequestsArriveAsTheCallerAskedForThem) {
  // The null in the middle must vanish without leaving a double blank or cutting the list short:
  // a, null, b arrives as "P a b".
  const char* const withNull[] = {"a", nullptr, "b"};
  const char* const cleanup[] = {"CLEANUP", "task", "17"};
  const std::string pifSwitch = " /needpif:";
  const struct Case {
    const char* what;
    unsigned useNeedPif;
    // Kept as a function because the loop has to set UseNeedPIF before the submission runs; a call
    // made while the table was built would see an earlier setting.
    std::function<int()> submit;
    int result;
    std::uint32_t queueId;
    std::uint32_t priority;
    const char* command;  // null: nothing submitted; "*" at the end: a GUID follows
  } cases[] = {
      {"null queue is QO_BATCH", 0, [] { return sys_submit(nullptr, "P", "", nullptr, SUBMIT_PRIORITY_NORMAL, 0, nullptr); },
       1, 1, 1, "P"},
      {"empty queue is QO_BATCH", 0, [] { return sys_submit("", "P", "", nullptr, SUBMIT_PRIORITY_HIGH, 0, nullptr); }, 1,
       1, 2, "P"},
      {"queue matched without case", 0,
       [] { return sys_submit("qo_Maintenance", "P", "", nullptr, SUBMIT_PRIORITY_REALTIME, 0, nullptr); }, 1, 2, 3, "P"},
      {"unknown queue", 0, [] { return sys_submit("QO_OTHER", "P", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr); }, 0, 0,
       0, nullptr},
      {"priority 7 sent as 0", 0,
       [] { return sys_submit(nullptr, "P", "", nullptr, static_cast<SubmitPriority>(7), 0, nullptr); }, 1, 1, 0, "P"},
      {"priority -1 sent as 0", 0,
       [] { return sys_submit(nullptr, "P", "", nullptr, static_cast<SubmitPriority>(-1), 0, nullptr); }, 1, 1, 0, "P"},
      {"null arguments skipped", 0, [&] { return sys_submit(nullptr, "P", "", nullptr, SUBMIT_PRIORITY_LOW, 3, withNull); },
       1, 1, 0, "P a b"},
      {"maintenance without task id", 0,
       [&] { return sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, cleanup, 0); }, 1, 2, 0,
       "QOPOOLOP CLEANUP task 17"},
      {"maintenance task 42", 0,
       [&] { return sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, cleanup, 42); }, 1, 2, 0,
       "QOPOOLOP CLEANUP task 17 QO_MAINTENANCE_TASK_ID 42"},
      {"migration with UseNeedPIF 1", 1,
       [] { return sys_submit(nullptr, "qomigrat /x", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr); }, 1, 1, 0,
       "qomigrat /x /needpif:*"},
      {"migration with UseNeedPIF 0", 0,
       [] { return sys_submit(nullptr, "qomigrat /x", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr); }, 1, 1, 0,
       "qomigrat /x"},
      {"switch already there in other case", 1,
       [] { return sys_submit(nullptr, "QoUpdate /NeedPif:abc", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr); }, 1, 1,
       0, "QoUpdate /NeedPif:abc"},
      {"QOPOOLOP never", 1,
       [&] { return sys_submit(nullptr, "QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, cleanup); }, 1, 1, 0,
       "QOPOOLOP CLEANUP task 17"},
      {"empty program", 0, [] { return sys_submit(nullptr, "", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr); }, 0, 0, 0,
       nullptr},
  };
  const auto isGuid = [](const std::string& text) {
    GUID parsed;
    try {
      GUIDGen::stringToGUID(text, parsed);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::size_t submissions = 0;
  for (const Case& c : cases) {
    sys_setconfignum("UseNeedPIF", c.useNeedPif);
    EXPECT_EQ(c.result, c.submit()) << c.what;
    const std::vector<QueueManager::Job> jobs = qm.jobs();
    // A refused row still opens a connection, but neither a job nor a submit call may be added.
    // After "unknown queue", the fourth row, both counts are still 3.
    if (!c.command) {
      EXPECT_EQ(submissions, jobs.size()) << c.what;
      EXPECT_EQ(submissions, callsOf(qm, kSubmitJob).size()) << c.what;
      continue;
    }
    ASSERT_EQ(++submissions, jobs.size()) << c.what;
    const QueueManager::Job& job = jobs.back();
    EXPECT_EQ(c.queueId, job.queueId) << c.what;
    EXPECT_EQ(c.priority, job.priority) << c.what;
    EXPECT_EQ(GetCurrentProcessId(), job.processId) << c.what;
    EXPECT_EQ(GetCurrentThreadId(), job.threadId) << c.what;
    const std::string expected = c.command;
    // The GUID cannot be known beforehand, so only the text before the star is compared literally:
    // "qomigrat /x /needpif:*" demands the prefix "qomigrat /x /needpif:" and a rest that parses
    // as a GUID.
    if (expected.back() == '*') {
      const std::string prefix = expected.substr(0, expected.size() - 1);
      ASSERT_EQ(0u, job.command.rfind(prefix, 0)) << c.what << ": " << job.command;
      EXPECT_TRUE(isGuid(job.command.substr(prefix.size()))) << c.what << ": " << job.command;
    } else {
      EXPECT_EQ(expected, job.command) << c.what;
    }
  }
  // Each submission was a connection of its own, closed with procedure 0.
  EXPECT_EQ(static_cast<int>(std::size(cases)), qm.connections());
  // 14 connections and 14 closing calls stand against 12 submit calls, as the two refused rows
  // open and close a connection too.
  EXPECT_EQ(std::size(cases), callsOf(qm, 0).size());
  for (const auto& call : qm.calls()) EXPECT_TRUE(call.decoded) << call.procedure;
}

TEST_F(SubmissionTest, AnEmptyProgramIsAnInvalidParameter) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, sys_submit(nullptr, "", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Failed to submit command to the queue. Invalid paramter.")) << log;
  EXPECT_TRUE(qm.jobs().empty());
}

// The first argument tells the child where to write; the others come back one per line in hex,
// which keeps the empty one and the one with a tab readable as lines.
TEST_F(SubmissionTest, ArgumentsArriveWholeInTheStartedProcess) {
  qm.mapProgram("argv_child", vault_test::helper_dir() + "/jobs_argv_child");
  qm.setStart(QueueManager::Start::Now);
  const std::string out = vault_test::root() + "/argv.out";
  // These are hard cases of Windows command line quoting. "C:\Vault Data\" needs quotes for its
  // blank, and its last backslash would then escape the closing quote unless doubled; backslashes
  // ahead of an inner quote need the same care.
  const std::vector<std::string> arguments = {
      "C:\\Vault Data\\a", "tail\\", "C:\\Vault Data\\", "", "say \"hi\"", "two\\\\\"quoted", "tab\there", "plain"};
  // The pointers borrow from out and arguments, which both stay unchanged until the call is over.
  // With the output path in front, 9 pointers go out for 8 expected arguments.
  std::vector<const char*> pointers = {out.c_str()};
  for (const std::string& a : arguments) pointers.push_back(a.c_str());
  ASSERT_EQ(1, sys_submit(nullptr, "argv_child", "", nullptr, SUBMIT_PRIORITY_LOW, static_cast<int>(pointers.size()),
                          pointers.data()));
  const std::vector<QueueManager::Job> jobs = qm.jobs();
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ(0, qm.waitFor(jobs[0].id)) << jobs[0].command;
  std::ifstream in(out);
  std::vector<std::string> arrived;
  for (std::string line; std::getline(in, line);) arrived.push_back(vault_test::unhex(line));
  EXPECT_EQ(arguments, arrived) << jobs[0].command;
}

TEST_F(SubmissionTest, AMigrationJobPublishesItsProcessIdUnderTheAppendedGuid) {
  qm.mapProgram("QoMigrat", vault_test::helper_dir() + "/jobs_pif_child");
  // Held keeps the job recorded but not started until run, which leaves time to set up the waiter
  // under the GUID first.
  qm.setStart(QueueManager::Start::Held);
  sys_setconfignum("UseNeedPIF", 1);
  const std::string out = vault_test::root() + "/pif.out";
  const char* const arguments[] = {out.c_str()};
  ASSERT_EQ(1, sys_submit(nullptr, "QoMigrat", "", nullptr, SUBMIT_PRIORITY_LOW, 1, arguments));
  const std::vector<QueueManager::Job> jobs = qm.jobs();
  ASSERT_EQ(1u, jobs.size());
  // The text searched for is 10 characters long with its leading blank, so the GUID starts at
  // position at + 10. It ends the command line, so the rest of the string is the GUID.
  const std::size_t at = jobs[0].command.find(" /needpif:");
  ASSERT_NE(std::string::npos, at) << jobs[0].command;
  // The exchange is made under the GUID before the job starts, as a waiting caller does.
  ChildProcessInformationRequest waiter(jobs[0].command.substr(at + 10));
  ASSERT_TRUE(waiter.created());
  qm.run(jobs[0].id);
  ChildProcessInformationRequest::ChildProcessInformation record(false);
  EXPECT_EQ(12u, waiter.read(record, ChildProcessInformationRequest::ONE_MINUTE));
  EXPECT_EQ(0, qm.waitFor(jobs[0].id));
  // The job list is fetched again because the copy in jobs was taken before the start and cannot
  // hold the process id.
  EXPECT_EQ(static_cast<DWORD>(qm.jobs()[0].startedProcess), record.processId);
  EXPECT_NE(GetCurrentProcessId(), record.processId);
}

TEST_F(SubmissionTest, TheServiceStoppingRefusesMaintenanceWithoutAConnection) {
  qm.setStopping(true);
  EXPECT_THROW(sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr, 0), std::exception);
  // No connection means the refusal comes before the queue manager is dialled, not as an answer
  // from it.
  EXPECT_EQ(0, qm.connections());
  // Ordinary jobs still go, and maintenance once the event is reset.
  EXPECT_EQ(1, sys_submit(nullptr, "P", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr));
  qm.setStopping(false);
  EXPECT_EQ(1, sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr, 0));
  EXPECT_EQ(2u, qm.jobs().size());
}

std::vector<QmInterface::QueueJobRequest> hooked;
// Stores a copy of the request so the test can read it after the call. The returned 5 counts as
// success: sys_submit gives 1.
std::uint32_t hookSubmit(const QmInterface::QueueJobRequest* request, std::uint64_t* jobId) {
  hooked.push_back(*request);
  *jobId = 1;
  return 5;
}
// Names QO_BATCH with id 7 where the queue manager in this fixture has 1, so the queue id of a job
// tells which of the two answered.
std::uint32_t hookList(std::list<QmInterface::QueueParams>* queues) {
  QmInterface::QueueParams batch;
  batch.id = 7;
  batch.name = "QO_BATCH";
  queues->push_back(batch);
  return 5;
}

TEST_F(SubmissionTest, DirectModeNeedsBothHooksAndThenOpensNoConnection) {
  hooked.clear();
  set_direct_QueueManager_calls(hookSubmit, hookList);
  EXPECT_EQ(1, sys_submit(nullptr, "P", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr));
  ASSERT_EQ(1u, hooked.size());
  EXPECT_EQ(7u, hooked[0].queueId);
  EXPECT_EQ(0, qm.connections());

  set_direct_QueueManager_calls(hookSubmit, nullptr);
  EXPECT_EQ(1, sys_submit(nullptr, "Q", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr));
  // Hooks stay set beyond the fixture, so they are removed before the ASSERT below can leave the
  // test early.
  set_direct_QueueManager_calls(nullptr, nullptr);
  EXPECT_EQ(1u, hooked.size());
  const std::vector<QueueManager::Job> jobs = qm.jobs();
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("Q", jobs[0].command);
  EXPECT_EQ(1u, jobs[0].queueId);
}

TEST_F(SubmissionTest, RefusalsAndBrokenCallsGiveZero) {
  const struct {
    const char* what;
    std::uint32_t procedure;
    QueueManager::Answer answer;
  } cases[] = {
      {"queue list refused", kListQueues, {{"", "9"}, {}, false, {}}},
      {"submission refused", kSubmitJob, {{"3", "0"}, {}, false, {}}},
      {"submission unanswered", kSubmitJob, {{"3", "0"}, {"silent", "close"}, false, {}}},
      {"queue list cut short", kListQueues, QueueManager::fault({"cut=40"})},
  };
  for (const auto& c : cases) {
    // The scripted answer covers one procedure only, so a row for the submission first gets a
    // normal queue list and fails at the second step. The empty list set afterwards takes the
    // answer away before the next row.
    qm.setAnswers(c.procedure, {c.answer});
    EXPECT_EQ(0, sys_submit(nullptr, "P", "", nullptr, SUBMIT_PRIORITY_LOW, 0, nullptr)) << c.what;
    qm.setAnswers(c.procedure, {});
    EXPECT_TRUE(qm.jobs().empty()) << c.what;
  }
}

}  // namespace
