/*
 * Drives the handler through its public calls and judges it by three traces: the status updates in
 * an in-memory task database, the jobs handed to a recording submitter, and the lines in the log
 * file. Most tests build a handler, pass it an error number and compare these traces. The log
 * grows through a whole test, so expected line counts are running totals, while updates and
 * submissions are emptied between steps. The id of the last repaired task outlives each handler,
 * so the order in which a test uses its tasks decides which CRC errors submit a job.
 */
#include "pool_management/pool_error_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "jobs/job_submission.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/memory_task_database.h"

namespace {

using DataObjects::TaskDataObject;
using Pelmark::PoolErrorHandler;
using vault_test::MemoryTaskDatabase;

// Tasks A (11) and B (12) of the pool "pool-1", standalone in C:\Sync\A
// and C:\Sync\B; submissions recorded, not sent; the diagnostic command
// "diag" (its start is logged, it need not exist).
class PoolErrorHandlerTest : public vault_test::LogFileTest {
 protected:
  // One call of the submitter, copied into strings so that it can be compared after the call has
  // returned.
  struct Submission {
    std::string queue;
    std::string command;
    int priority;
  };

  // The log is opened and the database is emptied and installed before any test builds a handler,
  // because the constructor already looks up tasks and logs its failures.
  void SetUp() override {
    LogFileTest::SetUp();
    openLog();
    MemoryTaskDatabase::clear();
    MemoryTaskDatabase::install();
    addTask(11, "A");
    addTask(12, "B");
    sys_setconfigstr("SuspectDiagnosticCmd", "diag");
    // The lambda captures the fixture, so the submitter it replaces is kept and must be put back
    // before the fixture is destroyed.
    saved_ = setJobSubmitter(
        [this](const char* queue, const char* program, SubmitPriority priority, int, const char* const*) {
          // A null queue is recorded as empty text, since a std::string cannot be built from a
          // null pointer.
          submissions.push_back({queue ? queue : "", program, static_cast<int>(priority)});
          // Read at each call, so a test can change the answer after SetUp has run.
          return submitResult;
        });
  }
  // The submitter is put back first, while the fixture that the lambda points to is still whole.
  void TearDown() override {
    setJobSubmitter(saved_);
    MemoryTaskDatabase::remove();
    LogFileTest::TearDown();
  }

  static void addTask(std::uint32_t id, const std::string& name) {
    // Creates the directory behind synchLocation: drives/c under the test root stands for C:, so
    // task A gets drives/c/Sync/A.
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/" + name);
    TaskDataObject task;
    task.id = id;
    task.name = name;
    task.guid = "task-" + name;
    task.standalone = true;
    task.synchLocation = "C:\\Sync\\" + name + "\\";
    task.extraText = "pool-1";
    MemoryTaskDatabase::tasks()[id] = task;
    // SetUp has just cleared the database, so this push leaves each task with exactly one pool.
    MemoryTaskDatabase::pools()[id].push_back({"pool-1", 0});
  }
  // Task ids marked suspect since the last call, in order.
  static std::vector<std::uint32_t> markedSuspect() {
    // Works from the recorded updates, not from the stored status: a task updated twice is listed
    // twice, and a task left alone is not listed.
    std::vector<std::uint32_t> ids;
    for (const TaskDataObject& task : MemoryTaskDatabase::updates()) {
      if (task.status == TaskDataObject::Suspect) ids.push_back(task.id);
    }
    // Emptied so that the next call reports new updates only.
    MemoryTaskDatabase::updates().clear();
    // The next error finds the tasks enabled again.
    for (auto& stored : MemoryTaskDatabase::tasks()) stored.second.status = TaskDataObject::Enabled;
    return ids;
  }

  std::vector<Submission> submissions;
  // What the submitter returns: 1 stands for an accepted job, 0 for a refused one.
  int submitResult = 1;

 private:
  JobSubmitter saved_;
};

// Two numbers can share a name, and the CRC error of version 0x32 repairs while that of 0x33 only
// marks. The CRC repair row appears once, because a second one for task 11 would be a repeat and
// submit nothing.
TEST_F(PoolErrorHandlerTest, EachErrorNumberToItsAction) {
  const struct {
    std::int32_t number;
    const char* name;
    std::vector<std::uint32_t> suspect;
    std::size_t diagnostics;  // started, one per task marked with them
    std::size_t submitted;
  } cases[] = {
      {0x320000, "Drumlet CRC Error", {11}, 0, 1},
      {0x320001, "Drumlet Mark Task Suspect", {11, 12}, 2, 0},
      {0x320002, "Drumlet Mark Task Suspect", {11, 12}, 2, 0},
      {0x330000, "CRC Error", {11, 12}, 2, 0},
      {0x330001, "Mark Task Suspect", {11, 12}, 2, 0},
      {0x330002, "Mark Task Suspect", {11, 12}, 2, 0},
  };
  // A running total over the rows: 0 after the first, then 2 more for each of the five others, 10
  // at the end.
  std::size_t diagnostics = 0;
  std::map<std::string, std::size_t> handled;  // lines so far, by name
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PoolErrorHandler::getErrorStr(c.number), c.name);
    PoolErrorHandler handler("pool-1", "");  // every task of the pool
    handler.handleError(c.number, nullptr);
    // The opening quote is part of the text searched for, so 'Mark Task Suspect' does not also
    // count the lines of 'Drumlet Mark Task Suspect'.
    EXPECT_EQ(countLogged(std::string("Handling pool {pool-1} error '") + c.name + "' for the task A (task-A, #11) "),
              ++handled[c.name]);
    // The call also enables both tasks again, which the handler built for the next row relies on.
    EXPECT_EQ(markedSuspect(), c.suspect);
    diagnostics += c.diagnostics;
    EXPECT_EQ(countLogged("Submitting diagnostic command 'diag'"), diagnostics);
    EXPECT_EQ(submissions.size(), c.submitted);
    submissions.clear();
  }
  EXPECT_EQ(countLogged("Failed to handle"), 0u);
}

// Of four CRC errors for A, A, B, A only the second is skipped. The last one is submitted again
// because B came between, so only the latest task is remembered, not every task repaired.
TEST_F(PoolErrorHandlerTest, CrcRepairGoesToTheBatchQueueOncePerTaskInARow) {
  const char* const sequence[] = {"task-A", "task-A", "task-B", "task-A"};
  // Each step uses a new temporary handler, so what suppresses the repeat cannot be stored in the
  // object.
  for (const char* task : sequence) PoolErrorHandler("pool-1", task).handleError(0x320000, nullptr);
  ASSERT_EQ(submissions.size(), 3u);
  const char* const expected[] = {"qopoolop ssirepaircrcall task 11", "qopoolop ssirepaircrcall task 12",
                                  "qopoolop ssirepaircrcall task 11"};
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(submissions[n].queue, "");  // the default batch queue
    EXPECT_EQ(submissions[n].command, expected[n]);
    EXPECT_EQ(submissions[n].priority, 1);
  }
  // Marked each time, but a task already suspect stays as it is.
  EXPECT_EQ(markedSuspect(), (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ(countLogged("Submitting repair crc..."), 3u);
}

// With the switch at 0 the task is marked and its id remembered, though no job goes out. Switched
// on again, A therefore counts as a repeat, and only B is submitted.
TEST_F(PoolErrorHandlerTest, SwitchedOffRepairStillCountsAsTheLastOne) {
  sys_setconfignum("SubmitFileCrcRepair", 0);
  PoolErrorHandler("pool-1", "task-A").handleError(0x320000, nullptr);
  EXPECT_TRUE(submissions.empty());
  EXPECT_EQ(markedSuspect(), std::vector<std::uint32_t>{11});
  sys_setconfignum("SubmitFileCrcRepair", 1);
  PoolErrorHandler("pool-1", "task-A").handleError(0x320000, nullptr);
  EXPECT_TRUE(submissions.empty());
  PoolErrorHandler("pool-1", "task-B").handleError(0x320000, nullptr);
  EXPECT_EQ(submissions.size(), 1u);
}

TEST_F(PoolErrorHandlerTest, RefusedSubmissionIsLogged) {
  submitResult = 0;
  PoolErrorHandler("pool-1", "task-B").handleError(0x320000, nullptr);
  // The submitter was called once and answered 0, so the refusal comes from the submission itself
  // and not from the repeat check.
  EXPECT_EQ(submissions.size(), 1u);
  EXPECT_EQ(countLogged("E-0172 submit request failed"), 1u);
  EXPECT_EQ(countLogged("Error occurred while trying to submit"), 0u);
}

// 3276800 is 0x320000 and 3342337 is 0x330001. Hexadecimal text disables nothing, and 32768000
// shows that whole numbers are compared, not their leading digits. 0x330002 is not listed in any
// row and must stay enabled.
TEST_F(PoolErrorHandlerTest, DecimalNumbersInTheSettingDisableTheirHandlers) {
  const struct {
    const char* value;
    bool crcDisabled;
    bool markDisabled;
  } cases[] = {
      {"3276800,3342337", true, true},      {"3276800 3342337", true, true}, {"  3342337;;", false, true},
      {"0x320000, 0x330001", false, false}, {"32768000", false, false},      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    sys_setconfigstr("DisabledErrorHandlers", c.value);
    // The tasks take turns, so that no repair is a repeat of the last one.
    PoolErrorHandler handler("pool-1", (&c - cases) % 2 ? "task-A" : "task-B");
    for (std::int32_t number : {0x320000, 0x330001, 0x330002}) {
      // Emptied for each number, so the count below belongs to this error alone.
      submissions.clear();
      handler.handleError(number, nullptr);
      const bool disabled = (number == 0x320000 && c.crcDisabled) || (number == 0x330001 && c.markDisabled);
      EXPECT_EQ(markedSuspect().empty(), disabled) << std::hex << number;
      if (number == 0x320000) {
        EXPECT_EQ(submissions.size(), disabled ? 0u : 1u);
      }
    }
  }
  // Only the first two rows list the CRC number, and the first three list 0x330001.
  EXPECT_EQ(countLogged("The handler for the error 'Drumlet CRC Error' is disabled"), 2u);
  EXPECT_EQ(countLogged("The handler for the error 'Mark Task Suspect' is disabled"), 3u);
}

// An unknown number still gets its "Handling" line before the failure is logged. The constructor's
// failures are logged too, and the object stays usable.
TEST_F(PoolErrorHandlerTest, UnknownNumbersAndPoolsAreLoggedNeverRaised) {
  PoolErrorHandler("pool-1", "").handleError(0x123, nullptr);
  EXPECT_EQ(countLogged("Handling pool {pool-1} error 'Unknown error code 0x123' for the task A"), 1u);
  EXPECT_EQ(countLogged("E-0003 Failed to handle pool {pool-1} error 'Unknown error code 0x123' for the task "
                        "A (task-A, #11) : Unhandled error code"),
            1u);

  // Without tasks, task or pool nothing is handled.
  const struct {
    const char* pool;
    const char* task;
    const char* failure;
  } cases[] = {
      {"nowhere", "", "PoolErrorHandler: No Tasks were found for the Pool {nowhere}"},
      {"pool-1", "task-Z", "PoolErrorHandler: Task not found, Task GUID {task-Z}"},
      {"nowhere", "task-A", "PoolErrorHandler: Pool not found, Pool GUID {nowhere}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    PoolErrorHandler handler(c.pool, c.task);
    EXPECT_EQ(countLogged(c.failure), 1u);
    handler.handleError(0x330001, nullptr);
    EXPECT_TRUE(markedSuspect().empty());
  }
  // The first two rows find no task to name. In the third the task was found and only the pool was
  // missing, so its line names task A.
  EXPECT_EQ(countLogged("error 'Mark Task Suspect' for the task (nullptr): Unhandled error code"), 2u);
  EXPECT_EQ(countLogged("error 'Mark Task Suspect' for the task A (task-A, #11) : Unhandled error code"), 1u);
}

// The pool GUID is left empty, so the {pool-1} in the log must come from task B.
TEST_F(PoolErrorHandlerTest, ErrorsOfATaskUseTheTasksOwnPool) {
  PoolErrorHandler handler("", "task-B");
  handler.handleError(0x330002, nullptr);
  EXPECT_EQ(countLogged("Handling pool {pool-1} error 'Mark Task Suspect' for the task B (task-B, #12) "), 1u);
  EXPECT_EQ(markedSuspect(), std::vector<std::uint32_t>{12});
}

// Version 50 is 0x32 and supplies the upper half of 0x320000, which leads to the repair action.
TEST_F(PoolErrorHandlerTest, AnErrorRaisedByThePoolIsHandledForItsPoolAndJob) {
  // The pool's version makes the number: 50 here.
  PoolErrorHandler::handleError(Pool::CheckCrcError("pool-1", "task-B", "bad block"));
  EXPECT_EQ(countLogged("Handling pool {pool-1} error 'Drumlet CRC Error' for the task B"), 1u);
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0].command, "qopoolop ssirepaircrcall task 12");
  // A task's own error: no pool GUID, numbered 0x330002.
  PoolErrorHandler::handleError(Pool::DisableTaskWritersError("task-A", "short file"));
  EXPECT_EQ(countLogged("Handling pool {pool-1} error 'Mark Task Suspect' for the task A"), 1u);
  // Updates are listed in the order they were made: B for the first error, then A.
  EXPECT_EQ(markedSuspect(), (std::vector<std::uint32_t>{12, 11}));
}

// Handlers are bound to the object that holds them: a copy acts on its own
// tasks after the original is gone.
TEST_F(PoolErrorHandlerTest, CopiesActOnThemselves) {
  std::unique_ptr<PoolErrorHandler> original(new PoolErrorHandler("pool-1", "task-A"));
  PoolErrorHandler copy(*original);
  // Starts without tasks or handlers, so the assignment has to bring over both.
  PoolErrorHandler assigned("nowhere", "");
  assigned = *original;
  // Destroyed before either copy is used: a handler still bound to the original would act on a
  // dead object.
  original.reset();
  copy.handleError(0x330001, nullptr);
  assigned.handleError(0x330002, nullptr);
  // Task 11 appears twice, as both copies hold the task as it was loaded while still enabled.
  EXPECT_EQ(markedSuspect(), (std::vector<std::uint32_t>{11, 11}));

  // A copy of a handler without handlers has none either.
  PoolErrorHandler empty("nowhere", "");
  PoolErrorHandler emptyCopy(empty);
  emptyCopy.handleError(0x330001, nullptr);
  EXPECT_TRUE(markedSuspect().empty());
  // Only the copy's handleError logs this text; the failed constructions log a different one.
  EXPECT_EQ(countLogged("Unhandled error code"), 1u);
}

}  // namespace
