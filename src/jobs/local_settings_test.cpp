/*
 * Checks LocalSettings against a marker directory under the test root and a task database kept in
 * memory. The fixture gives its tests one enabled standalone task, number 17, whose directory
 * receives the marker files; the tests then look at recorded updates, log lines or returned
 * values. The command line parser is tested without the fixture, as it works on its two arguments
 * alone.
 */
#include "database/local_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/settings.h"
#include "platform/command_line.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using DataObjects::TaskDataObject;
using vault_test::MemoryTaskDatabase;

// A standalone task: its directory is its synchronisation location as it stands.
TaskDataObject standaloneTask(std::uint32_t id, const std::string& location, std::uint32_t status) {
  TaskDataObject task;
  task.id = id;
  task.name = "Daily";
  task.guid = "5b0c2b4e-0000-4000-8000-000000000017";
  task.standalone = true;
  task.synchLocation = location;
  task.status = status;
  return task;
}

// The folder C:\Sync\T of the task is the directory drives/c/Sync/T under the test root. TearDown
// undoes the steps in reverse, so the database goes before the log fixture ends.
class LocalSettingsTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    // Clearing comes first, so that updates recorded by an earlier test are not counted in this
    // one.
    MemoryTaskDatabase::clear();
    MemoryTaskDatabase::install();
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    task = standaloneTask(17, "C:\\Sync\\T\\", TaskDataObject::Enabled);
    MemoryTaskDatabase::tasks()[17] = task;
  }
  void TearDown() override {
    MemoryTaskDatabase::remove();
    LogFileTest::TearDown();
  }

  void marker(const std::string& name) { vault_test::write_file(vault_test::root() + "/drives/c/Sync/T/" + name, ""); }

  TaskDataObject task;
};

// Only two markers exist. The last two cases have none of their own, which shows that the program
// stays runnable while the path looked for is still reported.
TEST_F(LocalSettingsTest, MarkerFilesKeepOnlyTheirOwnProgramAway) {
  marker("QOPOOLOP.EXE.config");
  marker("ABCD.config");
  LocalSettings settings(task);
  const struct {
    const char* program;
    const char* path;
    bool runnable;
  } cases[] = {
      {"qopoolop.exe", "C:\\Sync\\T\\QOPOOLOP.EXE.config", false},
      {"qopoolop", "C:\\Sync\\T\\QOPOOLOP.EXE.config", false},   // ".EXE" added after upper-casing
      {"QoPoolOp.Exe", "C:\\Sync\\T\\QOPOOLOP.EXE.config", false},  // already ends in .EXE in any case
      {"abcd", "C:\\Sync\\T\\ABCD.config", false},                // four characters get no ".EXE"
      {"qobackup.exe", "C:\\Sync\\T\\QOBACKUP.EXE.config", true},  // another program's marker
      {"abc", "C:\\Sync\\T\\ABC.config", true},
  };
  for (const auto& c : cases) {
    std::string path;
    // A marker that is found means the program may not run, hence the negation.
    EXPECT_EQ(!c.runnable, settings.findSettingsFile(c.program, path)) << c.program;
    EXPECT_EQ(c.path, path) << c.program;
    EXPECT_EQ(c.runnable, settings.isRunnable(c.program, "feature")) << c.program;
    EXPECT_EQ(c.runnable, settings.isRunnable(c.program, std::vector<std::string>{"a", "b"})) << c.program;
  }
  EXPECT_TRUE(settings.isRunnable("", "feature"));  // no program, no marker
}

// Without the added backslash the marker would be looked for as TQOPOOLOP.EXE.config in the parent
// directory.
TEST_F(LocalSettingsTest, ALocationWithoutItsBackslashGetsOne) {
  marker("QOPOOLOP.EXE.config");
  LocalSettings settings(standaloneTask(17, "C:\\Sync\\T", TaskDataObject::Enabled));
  std::string path;
  EXPECT_TRUE(settings.findSettingsFile("qopoolop.exe", path));
  EXPECT_EQ("C:\\Sync\\T\\QOPOOLOP.EXE.config", path);
}

TEST_F(LocalSettingsTest, TheOwnProgramNameComesFromTheCommandLine) {
  // The test binary's name is not fixed here, so it is read with the same parser the class uses.
  const std::string own = executableNameOf(GetCommandLineA(), "");
  ASSERT_FALSE(own.empty());
  LocalSettings settings(task);
  EXPECT_TRUE(settings.isRunnable("feature"));
  marker(own + ".config");  // long names get ".EXE" first
  EXPECT_TRUE(settings.isRunnable(std::vector<std::string>{"feature"}));
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // Repeats the rule of markerName for a binary whose name does not end in .EXE: more than four
  // characters get .EXE before .config.
  marker(upper + (upper.size() > 4 ? ".EXE.config" : ".config"));
  EXPECT_FALSE(settings.isRunnable("feature"));
  EXPECT_FALSE(settings.isRunnable(std::vector<std::string>{"feature"}));
}

// The rows cover quoted and unquoted paths, a directory matched in another case, a program outside
// the directory, a bare name and empty input. In the third row the opening quote is dropped, the
// directory removed and the closing quote erased, which leaves qopoolop.exe task 17 to be cut at
// the blank.
TEST(LocalSettingsProgramName, ReadFromQuotedAndUnquotedCommandLines) {
  const struct {
    const char* line;
    const char* directory;
    const char* name;
  } cases[] = {
      {"\"C:\\Program Files\\Vault\\qopoolop.exe\" cleanup task 1", "", "qopoolop.exe"},
      {"C:\\Program Files\\Vault\\qopoolop.exe task 17", "C:\\Program Files\\Vault\\", "qopoolop.exe"},
      {"\"C:\\Program Files\\Vault\\qopoolop.exe\" task 17", "C:\\Program Files\\Vault\\", "qopoolop.exe"},
      {"  c:\\program files\\vault\\QOPOOLOP.EXE x  ", "C:\\Program Files\\Vault\\", "QOPOOLOP.EXE"},
      {"D:\\bin\\tool.exe a b", "C:\\Program Files\\Vault\\", "tool.exe"},
      {"tool", "", "tool"},
      {"\"\" x", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, executableNameOf(c.line, c.directory)) << c.line;
}

// Statuses 0, 1 and 2 have a text and 3 has none, so 3 serves as the unknown value both here and
// in setFeatures.
TEST_F(LocalSettingsTest, StatusDescriptions) {
  EXPECT_EQ("Disabled", LocalSettings::getTaskStatusDescription(0));
  EXPECT_EQ("Enabled", LocalSettings::getTaskStatusDescription(1));
  EXPECT_EQ("Suspect", LocalSettings::getTaskStatusDescription(2));
  EXPECT_EQ("Failed to get description for task status(3)",
            vault_test::raisedText([] { LocalSettings::getTaskStatusDescription(3); }));
  EXPECT_EQ("This feature is disabled by local settings.", LocalSettings::getDisabledMessage());

  // Stored first, then refused.
  LocalSettings settings(task);
  EXPECT_EQ("Failed to get description for task status(3)", vault_test::raisedText([&] {
              settings.setFeatures("f", static_cast<TaskDataObject::WorkingStatus>(3));
            }));
  ASSERT_EQ(1u, MemoryTaskDatabase::updates().size());
  EXPECT_EQ(3u, MemoryTaskDatabase::updates()[0].status);
}

// Each call records one update that differs only in the task's status, since feature names are not
// stored. The check of the name shows that the update carries the other task fields too.
TEST_F(LocalSettingsTest, FeaturesStoreTheWorkingStatus) {
  LocalSettings settings(task);
  settings.setFeatures(std::vector<std::string>{"backup", "restore"}, false);
  settings.setFeatures("backup", true);
  ASSERT_EQ(2u, MemoryTaskDatabase::updates().size());
  EXPECT_EQ(TaskDataObject::Disabled, MemoryTaskDatabase::updates()[0].status);
  EXPECT_EQ(TaskDataObject::Enabled, MemoryTaskDatabase::updates()[1].status);
  EXPECT_EQ("Daily", MemoryTaskDatabase::updates()[1].name);
}

// Names and features are logged as text: a percent sign stays as it is.
TEST_F(LocalSettingsTest, ChangesAreLoggedWithTheTaskHierarchy) {
  // Used as a format string, this name would be read as a conversion.
  task.name = "Da%sly";
  // getTaskHierarchy is given only the id, so the stored row must carry the new name as well.
  MemoryTaskDatabase::tasks()[17] = task;
  openLog();
  LocalSettings settings(task);
  // A blank follows each feature, so the logged list ends in one: [100% %n ].
  settings.setFeatures(std::vector<std::string>{"100%", "%n"}, false);
  settings.setFeatures("restore", true);
  LocalSettings::markTaskAsSuspect(task, "bad", false);
  TaskDataObject suspect = task;
  // markTaskAsSuspect leaves the caller's object alone, so the suspect state is set by hand.
  suspect.status = TaskDataObject::Suspect;
  LocalSettings::markTaskAsSuspect(suspect, "worse\nline", false);
  LocalSettings::enableSuspectTask(suspect);
  EXPECT_EQ(1u, countLogged("QOLT-I-0001 Disabled features [100% %n ] for Task cust/loc/host/Da%sly"));
  EXPECT_EQ(1u, countLogged("QOLT-I-0001 Enabled features [restore] for Task cust/loc/host/Da%sly"));
  // The reason is where the mark is seen, also for a task suspect already.
  EXPECT_EQ(1u, countLogged("QOLT-E-0003 Detected a problem, Task cust/loc/host/Da%sly marked as Suspect: bad"));
  EXPECT_EQ(1u, countLogged("QOLT-E-0003 Detected a problem, Task cust/loc/host/Da%sly is Suspect already: "
                            "worse\\x0Aline"));
  // enableSuspectTask logs twice: this line comes from setFeatures and has the full hierarchy, the
  // POOL line has the text of toLogString.
  EXPECT_EQ(1u, countLogged("QOLT-I-0001 Task cust/loc/host/Da%sly marked as Enabled"));
  EXPECT_EQ(1u, countLogged("POOL-I-0001 Enable Suspect Task Da%sly"));
}

// The number of updates tells the steps apart: 0 while the setting is 0 and for a task already
// suspect, 1 after the first real mark, and still 1 once updates fail.
TEST_F(LocalSettingsTest, MarkingSuspectFollowsTheSettingAndTheTaskState) {
  sys_setconfignum("DisableCorruptedTasks", 0);
  LocalSettings::markTaskAsSuspect(task, "bad index", false);
  EXPECT_TRUE(MemoryTaskDatabase::updates().empty());

  // Set back to 1, so that the empty list below is due to the task's status and not to the
  // setting.
  sys_setconfignum("DisableCorruptedTasks", 1);
  TaskDataObject suspect = task;
  suspect.status = TaskDataObject::Suspect;
  LocalSettings::markTaskAsSuspect(suspect, "bad index", true);
  EXPECT_TRUE(MemoryTaskDatabase::updates().empty());

  // No diagnostic command set: stored, nothing started.
  LocalSettings::markTaskAsSuspect(task, "bad index", true);
  ASSERT_EQ(1u, MemoryTaskDatabase::updates().size());
  EXPECT_EQ(TaskDataObject::Suspect, MemoryTaskDatabase::updates()[0].status);

  // Database errors are logged, not raised.
  MemoryTaskDatabase::failUpdates() = true;
  // The object is still Enabled after the mark above, so this call does try to store and meets the
  // failing update.
  EXPECT_NO_THROW(LocalSettings::markTaskAsSuspect(task, "bad index", true));
  EXPECT_NO_THROW(LocalSettings::enableSuspectTask(suspect));
  EXPECT_EQ(1u, MemoryTaskDatabase::updates().size());
}

TEST_F(LocalSettingsTest, OnlyASuspectTaskIsEnabledAgain) {
  // Without the status check in enableSuspectTask each pass would record an update, and the
  // Disabled task would be switched on.
  for (std::uint32_t status : {TaskDataObject::Enabled, TaskDataObject::Disabled}) {
    TaskDataObject other = task;
    other.status = status;
    LocalSettings::enableSuspectTask(other);
  }
  EXPECT_TRUE(MemoryTaskDatabase::updates().empty());

  TaskDataObject suspect = task;
  suspect.status = TaskDataObject::Suspect;
  LocalSettings::enableSuspectTask(suspect);
  ASSERT_EQ(1u, MemoryTaskDatabase::updates().size());
  EXPECT_EQ(TaskDataObject::Enabled, MemoryTaskDatabase::updates()[0].status);
}

}  // namespace
