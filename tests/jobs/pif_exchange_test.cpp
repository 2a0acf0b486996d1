// The child-process information exchange between a waiting process and a
// job started as a real process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "jobs/child_process_information_request.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Record = ChildProcessInformationRequest::ChildProcessInformation;

// A ChildProcessInformationRequest made in the test plays the waiting side, and PifJob starts the
// helper process that posts under the same or another name. The waiter has to exist before the job
// starts, because a job that finds none writes 0 bytes and still exits normally. read() yields the
// posted ids, while finish() waits for the helper and loads its exit code and output line into
// this struct, so the two sides can be compared.
struct Job {
  DWORD processId = 0;
  DWORD exitCode = 0;
  std::string output;
};

// Starts the job with "/needpif:NAME" and, when `finish`, waits for its end.
class PifJob {
 public:
  // The exchange name is part of the output path, so jobs with different names write to different
  // files.
  explicit PifJob(const std::string& name) : out_(vault_test::root() + "/pif-" + name + ".out") {
    process_ = platform::start_process({vault_test::helper_dir() + "/jobs_pif_child", "/needpif:" + name, out_}, "",
                                       &job.processId);
  }
  // Only releases the handle; it does not wait for the job, so a test that needs the job's end
  // calls finish() itself.
  ~PifJob() {
    if (process_) CloseHandle(process_);
  }
  bool started() const { return process_ != nullptr; }
  // The file is read only after the process has ended, when its line is complete. A failed ASSERT
  // here leaves just this method, and the caller goes on with the exit code and output as they
  // were.
  void finish() {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process_, 30000));
    ASSERT_TRUE(GetExitCodeProcess(process_, &job.exitCode));
    std::ifstream in(out_);
    std::getline(in, job.output);
  }
  Job job;

 private:
  std::string out_;
  HANDLE process_ = nullptr;
};

TEST(PifExchange, JobPostsItsIdsToTheWaitingProcess) {
  ChildProcessInformationRequest waiter("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  ASSERT_TRUE(waiter.created());
  PifJob child("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  ASSERT_TRUE(child.started());

  Record record(false);
  // Twelve bytes is the size both sides report, read() here and write() in the helper's output.
  EXPECT_EQ(12u, waiter.read(record, ChildProcessInformationRequest::ONE_MINUTE));
  child.finish();
  EXPECT_EQ(0u, child.job.exitCode) << child.job.output;
  EXPECT_EQ(child.job.processId, record.processId);
  std::istringstream said(child.job.output);
  unsigned written = 0, pid = 0, tid = 0;
  said >> written >> pid >> tid;
  EXPECT_EQ(12u, written);
  EXPECT_EQ(record.processId, pid);
  EXPECT_EQ(record.threadId, tid);
  // Rules out a record that merely carries the waiting process's own id.
  EXPECT_NE(GetCurrentProcessId(), record.processId);
}

TEST(PifExchange, JobWithoutAWaitingProcessWritesNothing) {
  PifJob child("{NOBODY-WAITS}");
  ASSERT_TRUE(child.started());
  child.finish();
  EXPECT_EQ(0u, child.job.exitCode) << child.job.output;
  // Position 0 means that the line begins with "0 ", the helper's count of bytes written.
  EXPECT_EQ(0u, child.job.output.find("0 "));
  // The job's objects went with it: a waiter now starts a fresh exchange.
  ChildProcessInformationRequest late("{NOBODY-WAITS}");
  EXPECT_TRUE(late.created());
}

TEST(PifExchange, WaiterTimesOutWhenTheJobNeverPosts) {
  ChildProcessInformationRequest waiter("{NEVER-POSTED}");
  // This job runs to its end before the read, so a post meant for another name would show up as a
  // record here.
  PifJob other("{SOMETHING-ELSE}");  // a job of another exchange
  ASSERT_TRUE(other.started());
  other.finish();
  Record record(false);
  try {
    waiter.read(record, 200);
    FAIL() << "read returned without a record";
  } catch (const std::runtime_error& e) {
    // Only the start of the message is compared, as the text after the bracket is not fixed by
    // this test.
    EXPECT_EQ(0u, std::string(e.what()).find("Timeout while waiting for process information. ("));
  }
}

TEST(PifExchange, JobRefusesANameUnfitForObjectNames) {
  PifJob child("..");
  ASSERT_TRUE(child.started());
  child.finish();
  EXPECT_EQ(1u, child.job.exitCode);
  // The helper catches the exception, writes its text after "error " and exits with 1.
  EXPECT_EQ("error PIF: Invalid process information name.", child.job.output);
}

}  // namespace
