#include "formats/left_transaction.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "formats/folder_claim.h"
#include "foundation/file_name.h"
#include "storage_io/index_file_base.h"
#include "tests/logging/test_files.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/task_folder_files.h"

namespace Pool {
namespace {

namespace folder = vault_test::task_folder;

const char kGone[] = "5b0c2b4e-0000-4000-8000-0000000000a1";
const char kHeld[] = "5b0c2b4e-0000-4000-8000-000000000017";  // task 17, which the vault holds
const char kLog[] = "Crellow.exe.config";
const char kCopy[] = "synch.dat0A1B2C3D";

class LeftTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(folder::posix(""));
    vault_test::useMemorySynchTask(folder::kDir);
  }
  void TearDown() override {
    vault_test::injectFileFailures("");
    vault_test::MemoryTaskDatabase::remove();
  }

  // The folder's synch files, of the task `guid`.
  static void set(const std::string& guid) {
    vault_test::writeSynchFiles(folder::kDir, {});
    for (const char* name : {"synch.dat", "synch.mir"}) {
      IndexFileBase::changeCommitedFileTaskGuid(VFileName(folder::path(name)), guid);
    }
  }
  // A working copy of synch.dat as a transaction of the task `guid`
  // writes it.
  static void copy(const std::string& guid) {
    set(guid);
    folder::put(kCopy, folder::text("synch.dat"));
    for (const char* name : {"synch.dat", "synch.mir"}) FileBase::deleteFile(folder::path(name).c_str());
  }
  static LeftTransaction judged() {
    DatabaseInterfaces::DbInterfaceManager manager;
    return LeftTransaction(folder::kDir, *manager.administratorInterface());
  }
};

// Whose a transaction is: the task its working copies of the synch files
// name, whatever the spelling; once they are gone or unreadable, the task
// the folder's set names. It is left when that task is gone, or when
// nothing names a task at all.
TEST_F(LeftTransactionTest, ATransactionIsItsWorkingCopiesTasksOrElseTheSetsTask) {
  const struct {
    const char* folder;
    std::function<void()> make;
    std::vector<std::string> tasks;
    bool left;
  } cases[] = {
      {"nothing of a transaction", [] { set(kGone); }, {}, false},
      {"a working copy of a gone task's", [] { copy(kGone); }, {kGone}, true},
      {"a working copy of a held task's", [] { copy(kHeld); }, {kHeld}, false},
      {"a working copy naming a held task braced, in upper case",
       [] { copy("{5B0C2B4E-0000-4000-8000-000000000017}"); },
       {"{5B0C2B4E-0000-4000-8000-000000000017}"},
       false},
      {"a log beside a gone task's set, its copies renamed",
       [] {
         set(kGone);
         folder::put(kLog, "log");
       },
       {kGone},
       true},
      {"a log and an unreadable copy beside a held task's set",
       [] {
         set(kHeld);
         folder::put(kLog, "log");
         folder::put(std::string(kCopy) + ".new", "cut");
       },
       {kHeld},
       false},
      {"a working copy of a gone task's beside a held task's set",
       [] {
         copy(kGone);
         set(kHeld);
       },
       {kGone},
       true},
      {"a log alone", [] { folder::put(kLog, "log"); }, {}, true},
  };
  for (const auto& c : cases) {
    for (const std::string& name : vault_test::files_in(folder::posix(""))) ::unlink(folder::posix(name).c_str());
    c.make();
    const LeftTransaction transaction = judged();
    EXPECT_EQ(c.tasks, transaction.tasks()) << c.folder;
    EXPECT_EQ(c.left, transaction.left()) << c.folder;
    EXPECT_EQ(c.left || transaction.files().empty(), transaction.heldTasks().empty()) << c.folder;
  }
}

// What is left goes with a warning per file; the log goes first, so that a
// removal that fails after it leaves nothing to play back.
TEST_F(LeftTransactionTest, ClearingTakesTheLogFirstThenTheWorkingCopies) {
  copy(kGone);
  folder::put(kLog, "log");
  folder::put("synch.mir0A1B2C3D", "copy");
  vault_test::injectFileFailures("DeleteFile=1117@*synch.mir0A1B2C3D");
  const LeftTransaction transaction = judged();
  testing::internal::CaptureStdout();
  const std::string error = vault_test::raisedText([&] { transaction.clear("before task 'Weekly' is made there"); });
  const std::string log = vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  EXPECT_NE(std::string::npos, error.find("synch.mir0A1B2C3D")) << error;
  EXPECT_FALSE(folder::exists(kLog));
  EXPECT_TRUE(folder::exists("synch.mir0A1B2C3D"));
  for (const std::string& name : {std::string(kLog), std::string(kCopy), std::string("synch.mir0A1B2C3D")}) {
    EXPECT_NE(std::string::npos,
              log.find("Removing " + name + " left in 'C:\\Sync\\T\\' by a transaction of task " + kGone +
                       ", which the vault does not hold, before task 'Weekly' is made there"))
        << name << ": " << log;
  }
  vault_test::injectFileFailures("");
  judged().clear("again");
  EXPECT_TRUE(transactionFilesIn(folder::kDir).empty());
}

}  // namespace
}  // namespace Pool
