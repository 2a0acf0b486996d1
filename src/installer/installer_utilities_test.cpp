/*
 * Tests the installer exports and their helper classes against a test root whose drives/c folder
 * is reached as "C:\". A typical test prepares files and registry values, calls an export, then
 * checks its result, the error list, the log and what is left on disk. InstallerUtilities is the
 * base fixture, and the others add a text file, a machine environment file or a user group. The
 * conversion and environment tests also cut power or compete between processes, to show that a
 * file ends up wholly old or wholly new. Several tests first check a missing registry value, so
 * they need a registry that does not hold it yet.
 */
#include "installer/installer_utilities.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "foundation/os_services.h"
#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/miscelanneous_utilities.h"
#include "installer/nt_utils.h"
#include "installer/unexpected_error.h"
#include "platform/accounts.h"
#include "platform/file_system.h"
#include "platform/folder_acl.h"
#include "platform/path_map.h"
#include "platform/power_loss.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"
#include "tests/support/run_program.h"
#include "tests/support/stand_in_folder.h"

namespace {

namespace power_loss = platform::power_loss;
using corvell_testing::allChildrenSucceed;
using corvell_testing::modeOf;
// Joins the listed texts with a "|" after each, so an expected value ending in one "|" also proves
// that no second text was added.
std::string errors() { return corvell_testing::errorTexts(); }

// Returns void because the ASSERT macros leave the function with a plain return. size is in bytes
// and is stored as given, so the caller counts any terminating zero.
void setValue(HKEY root, const std::string& keyPath, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void setString(HKEY root, const std::string& keyPath, const char* name, const std::string& value) {
  // Adds the terminating zero to the size, as a REG_SZ value expects.
  setValue(root, keyPath, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

// Base for the tests that read the log or inject disk failures; derived fixtures that override
// SetUp or TearDown call these versions too.
class InstallerUtilities : public ::testing::Test {
 protected:
  void SetUp() override { corvell_testing::useInstallationLog("utilities.log"); }
  // Clears injected write failures and power cuts, so that one test's faults don't reach the next.
  void TearDown() override { power_loss::reset(); }
  // Fetches the log anew at each call, so a test can look at it again after another export has
  // run.
  std::string log() { return corvell_testing::installationLog("utilities.log"); }
};

TEST_F(InstallerUtilities, VersionTexts) {
  struct Case {
    const char* text;
    const char* shortVersion;
    int number;
  };
  // The two results differ in what they skip: the short version stops at the second dot but keeps
  // letters, while the number takes every digit and drops the rest. The last row shows the number
  // stopping at INT_MAX while the short text keeps all eleven digits.
  const Case cases[] = {
      {"7.01.6124", "701", 7016124},
      {"7.01", "701", 701},
      {"701", "701", 701},
      {"v6.21.3", "v621", 6213},
      {"", "", 0},
      {"abc", "abc", 0},
      {"99999999999", "99999999999", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[64] = {};
    EXPECT_EQ(GetShortVersion(c.text, out), 0);
    EXPECT_STREQ(out, c.shortVersion);
    EXPECT_EQ(GetVersionNumber(c.text), c.number);
  }
  EXPECT_EQ(GetShortVersion(nullptr, nullptr), -1);

  int version = 0;
  // Has to come before the value is set below, since it covers the missing value.
  EXPECT_EQ(GetVaultVersion(&version), -1);
  EXPECT_EQ(errors(), "Failed to get vault version|");
  setString(HKEY_LOCAL_MACHINE, Corvell::kVaultConfigKey, "ViRadoruVersion", "7.01.1234");
  EXPECT_EQ(GetVaultVersion(&version), 0);
  EXPECT_EQ(version, 701);
  EXPECT_EQ(GetVaultVersion(nullptr), static_cast<int>(0x80070057u));
  // The earlier failure text is gone because each call empties the list before it starts.
  EXPECT_EQ(errors(), "Invalid parameter, error code: -2147024809|");
}

TEST_F(InstallerUtilities, TextAndPathTests) {
  struct Case {
    const char* text;
    const char* pattern;
    int found;
  };
  // The first two rows differ from their patterns in case, tabs and blank runs, which are evened
  // out on both sides. The third lacks the blank altogether and must not match.
  const Case cases[] = {
      {"Microsoft  SQL\tSERVER 2008", "sql server", 1},
      {"  sql server  ", "SQL SERVER", 1},
      {"sqlserver", "sql server", 0},
      {"anything", "", 1},
      {"", "x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StringContainsIDS(c.text, c.pattern), c.found) << c.text;
  EXPECT_EQ(StringContainsIDS(nullptr, "x"), 0);

  EXPECT_EQ(IsUNCPath("\\\\server\\share\\x"), 1);
  EXPECT_EQ(IsUNCPath("\\\\server"), 1);
  EXPECT_EQ(IsUNCPath("C:\\data"), 0);
  EXPECT_EQ(IsUNCPath("\\data"), 0);
  EXPECT_EQ(IsUNCPath(nullptr), 0);
}

TEST_F(InstallerUtilities, ProductVersionComesFromTheNote) {
  const std::string library = vault_test::root() + "/drives/c/corvell.so";
  // The library this test links carries the note; the test program does not.
  char self[4096] = {};
  // readlink writes no terminating zero. The array is zero-filled and one byte is held back, so
  // the path still ends.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string corvell = CORVELL_LIBRARY;
  ASSERT_EQ(::access(corvell.c_str(), R_OK), 0) << corvell;
  // Copied under the test root so that the export can reach it by a "C:\" path.
  vault_test::write_file(library, vault_test::file_contents(corvell));
  vault_test::write_file(vault_test::root() + "/drives/c/self", vault_test::file_contents(self));
  vault_test::write_file(vault_test::root() + "/drives/c/text", "not an ELF file");

  // The marker text shows whether a failing call wrote to the caller's buffer.
  char version[300] = "untouched";
  EXPECT_EQ(GetProductVersion("C:\\corvell.so", version), 0);
  EXPECT_STREQ(version, "7.01.1000");
  std::strcpy(version, "untouched");
  for (const char* file : {"C:\\self", "C:\\text", "C:\\missing"}) {
    EXPECT_EQ(GetProductVersion(file, version), -1) << file;
    EXPECT_STREQ(version, "untouched");
    // These files count as having no version, which is answered by -1 with nothing in the error
    // list.
    EXPECT_EQ(errors(), "");
  }
}

TEST_F(InstallerUtilities, SelectsTheFixedDriveWithMostFreeSpace) {
  char drive[3] = {};
  // Only C: exists: C:, also with nothing free.
  ASSERT_TRUE(platform::set_disk_space_override("C:\\", 0, 100));
  EXPECT_EQ(SelectInstallationDrive(drive), 0);
  EXPECT_STREQ(drive, "C:");
  // A folder under drives is what makes a letter exist in the test root.
  for (const char* letter : {"d", "e", "f"}) vault_test::make_dirs(vault_test::root() + "/drives/" + letter);
  vault_test::write_file(vault_test::root() + "/volumes/f", "type=2\n");  // removable: never chosen
  ASSERT_TRUE(platform::set_disk_space_override("D:\\", 500, 1000));
  ASSERT_TRUE(platform::set_disk_space_override("E:\\", 500, 1000));  // a tie keeps D:
  // F: has the most room but was marked removable above, so the choice stays between the fixed
  // drives.
  ASSERT_TRUE(platform::set_disk_space_override("F:\\", 900, 1000));
  EXPECT_EQ(SelectInstallationDrive(drive), 0);
  EXPECT_STREQ(drive, "D:");
  EXPECT_NE(log().find("SelectInstallationDrive : D:"), std::string::npos);
  // One byte more than D: is enough to move the choice to E:.
  ASSERT_TRUE(platform::set_disk_space_override("E:\\", 501, 1000));
  EXPECT_EQ(SelectInstallationDrive(drive), 0);
  EXPECT_STREQ(drive, "E:");
  EXPECT_EQ(SelectInstallationDrive(nullptr), static_cast<int>(0x80070057u));
  EXPECT_EQ(errors(), "Invalid parameters in SelectInstallationDrive, error code: -2147024809|");
  // The overrides and folders are removed so that later tests find C: alone again.
  for (const char* root : {"C:\\", "D:\\", "E:\\", "F:\\"}) platform::clear_disk_space_override(root);
  for (const char* letter : {"d", "e", "f"})
    vault_test::runProgram({"/bin/rm", "-rf", (vault_test::root() + "/drives/" + letter).c_str()});
}

TEST_F(InstallerUtilities, ZubVaultIsAPositiveNumber) {
  EXPECT_EQ(TestIsZubVault(), 0);  // no key
  const DWORD one = 1, zero = 0;
  setValue(HKEY_LOCAL_MACHINE, Corvell::kVaultConfigKey, "ZubVault", REG_DWORD, &zero, sizeof zero);
  EXPECT_EQ(TestIsZubVault(), 0);
  setValue(HKEY_LOCAL_MACHINE, Corvell::kVaultConfigKey, "ZubVault", REG_DWORD, &one, sizeof one);
  EXPECT_EQ(TestIsZubVault(), 1);
  // The same name is now stored as text. Its type is not REG_DWORD, so it counts as no, although
  // it reads "1".
  setString(HKEY_LOCAL_MACHINE, Corvell::kVaultConfigKey, "ZubVault", "1");
  EXPECT_EQ(TestIsZubVault(), 0);
}

// ---- line ends ----

class LineEndings : public InstallerUtilities {
 protected:
  // The file that the exports know as "C:\text.txt".
  std::string path_ = vault_test::root() + "/drives/c/text.txt";
};

TEST_F(LineEndings, AddsCrBeforeLoneLf) {
  struct Case {
    std::string in, out;
  };
  // In the fourth row the first LF has its CR, the second stands alone and gets one, and the third
  // follows two CRs and gets none. So "a\r\n\n\r\r\n" grows by one byte.
  const Case cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\nb"},
      {"a\rb\nc", "a\rb\nc"},  // after a lone CR the next LF gets none
      {"a\r\n\n\r\r\n", "a\r\n\r\n\r\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    vault_test::write_file(path_, c.in);
    ::chmod(path_.c_str(), 0640);
    EXPECT_EQ(ConvertLineEndings("C:\\text.txt"), 0);
    EXPECT_EQ(vault_test::file_contents(path_), c.out);
    // The converted text arrives in a new file, so the mode has to be carried over from the old
    // one.
    EXPECT_EQ(modeOf(path_), 0640u);
  }
  EXPECT_EQ(ConvertLineEndings(nullptr), static_cast<int>(0x80070057u));
  EXPECT_EQ(errors(), "Invalid parameters supplied to ConvertLineEndings, error code: -2147024809|");
  // The system error for a missing file comes through as the result, not as -1.
  EXPECT_EQ(ConvertLineEndings("C:\\missing.txt"), 2);
  // Finding the text at position 0 tests the beginning alone, as the end of the message varies
  // with the system error.
  EXPECT_EQ(errors().rfind("Unable to open the input file", 0), 0u);
}

TEST_F(LineEndings, AFailedWriteOrFlushKeepsTheOriginal) {
  vault_test::write_file(path_, "one\ntwo\n");
  // The write to the replacement fails, so the commit is not reached and the original must be
  // unchanged.
  power_loss::fail_writes(ENOSPC, 1);
  EXPECT_NE(ConvertLineEndings("C:\\text.txt"), 0);
  EXPECT_EQ(errors().rfind("Failed write file", 0), 0u) << errors();
  EXPECT_EQ(vault_test::file_contents(path_), "one\ntwo\n");
  // Here the text is written but cannot be flushed. The replacement must not take the file's place
  // before its content is known to be on disk.
  power_loss::fail_file_syncs(EIO, 1);
  EXPECT_NE(ConvertLineEndings("C:\\text.txt"), 0);
  EXPECT_EQ(vault_test::file_contents(path_), "one\ntwo\n");
  // Neither failure may leave a temporary file beside the original.
  EXPECT_EQ(config_testing::temporariesIn(vault_test::root() + "/drives/c"), 0);
}

TEST_F(LineEndings, PowerCutAtEachStepLeavesOldOrNewWithItsMode) {
  const std::string before = "x\ny\n", after = "x\r\ny\r\n";
  // Each pass restores the old text and allows one more step before the cut, so every point of the
  // conversion is tried in turn, from 0 steps until a run succeeds.
  for (int steps = 0;; ++steps) {
    SCOPED_TRACE(steps);
    vault_test::write_file(path_, before);
    ::chmod(path_.c_str(), 0600);
    power_loss::start(steps);
    const int result = ConvertLineEndings("C:\\text.txt");
    // A run that used fewer steps than allowed was not interrupted, so more steps would show
    // nothing new.
    const bool finished = power_loss::steps_taken() < steps || result == 0;
    power_loss::cut();
    const std::string now = vault_test::file_contents(path_);
    if (result == 0) {
      EXPECT_EQ(now, after);
    } else {
      // A failed call may still have replaced the file when the cut fell late, so both whole texts
      // are accepted, but no mixture or shortened text.
      EXPECT_TRUE(now == before || now == after) << now;
    }
    EXPECT_EQ(modeOf(path_), 0600u);
    if (finished) break;
    // Stops the loop if the conversion never succeeds, which would otherwise go on for ever.
    ASSERT_LT(steps, 60);
  }
}

TEST_F(LineEndings, AConverterKilledAtAnyStepLeavesOldOrNew) {
  for (const char* step : {"write", "flush", "rename", "done"}) {
    SCOPED_TRACE(step);
    vault_test::write_file(path_, "x\ny\n");
    // The kill happens in a helper process at the named step, so no destructor or catch block of
    // the converter gets to tidy up.
    EXPECT_TRUE(config_testing::killSaveAt(step, 1, [] { ConvertLineEndings("C:\\text.txt"); }));
    const std::string now = vault_test::file_contents(path_);
    EXPECT_TRUE(now == "x\ny\n" || now == "x\r\ny\r\n") << now;
    // Running again has to work from either state. Text that is already converted stays the same,
    // because each LF has its CR.
    ASSERT_EQ(ConvertLineEndings("C:\\text.txt"), 0);
    EXPECT_EQ(vault_test::file_contents(path_), "x\r\ny\r\n");
    // The killed run may have left a temporary file, and the next conversion is expected to clear
    // it away.
    EXPECT_EQ(config_testing::temporariesIn(vault_test::root() + "/drives/c"), 0);
  }
}

TEST_F(LineEndings, TwoProcessesConvertingLeaveOneWholeFile) {
  std::string text;
  // Gives 208890 bytes, more than three of the 65536-byte blocks that the converter reads, so the
  // processes overlap over several reads and block borders fall inside the text.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string expected;
  for (char c : text) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  vault_test::write_file(path_, text);
  // The order of the processes doesn't matter: converting a converted text changes nothing, so
  // every outcome is the same file.
  EXPECT_TRUE(allChildrenSucceed(3, [] { return ConvertLineEndings("C:\\text.txt"); }));
  // Each saw the old text or a converted one; either way one whole file, converted.
  EXPECT_EQ(vault_test::file_contents(path_), expected);
}

// ---- the machine environment ----

class MachineEnvironment : public InstallerUtilities {
 protected:
  // Points the setting at a file in the test root, so the export does not write to
  // /etc/environment of the machine running the tests.
  void SetUp() override {
    InstallerUtilities::SetUp();
    file_ = vault_test::root() + "/environment";
    ASSERT_EQ(sys_setconfigstr(Corvell::kMachineEnvironmentSetting, file_.c_str()), 1);
  }
  // Gives an empty text when the key is missing. A missing value gives the same, because the
  // buffer is zero-filled.
  std::string registryValue() {
    HKEY key = nullptr;
    char value[300] = {};
    DWORD size = sizeof value;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
      return "";
    }
    RegQueryValueExA(key, "Vault", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return value;
  }
  std::string file_;
};

TEST_F(MachineEnvironment, SetsTheValueAndOneLineKeepingTheRest) {
  // Two "Vault" lines on purpose: the first is replaced where it stands, the second dropped, and
  // the lines around them keep their order.
  vault_test::write_file(file_, "PATH=/usr/bin\nVault=old\nLANG=C\nVault=older\n");
  ::chmod(file_.c_str(), 0604);
  // The path has a blank and ends in a backslash, the case that needs the quotes: without them the
  // next line would be read as part of the value.
  EXPECT_EQ(SetVaultRootEnvironmentVar("D:\\Vault Data\\"), 0);
  EXPECT_EQ(vault_test::file_contents(file_), "PATH=/usr/bin\nVault=\"D:\\Vault Data\\\"\nLANG=C\n");
  EXPECT_EQ(modeOf(file_), 0604u);
  EXPECT_EQ(registryValue(), "D:\\Vault Data\\");
  EXPECT_NE(log().find("Set vault environment variable to 'D:\\Vault Data\\'"), std::string::npos);

  ::unlink(file_.c_str());
  // With the file gone, the export creates it with the single line.
  EXPECT_EQ(SetVaultRootEnvironmentVar("E:\\V"), 0);
  EXPECT_EQ(vault_test::file_contents(file_), "Vault=\"E:\\V\"\n");

  // Each text has a character that could end the line or change how it is read. It is refused
  // before either place is written, so the checks below still find the value set earlier.
  for (const char* bad : {"C:\\a\nLD_PRELOAD=/tmp/x", "C:\\a\rb", "C:\\\"a", "C:\\'a", "C:\\a#b"}) {
    EXPECT_EQ(SetVaultRootEnvironmentVar(bad), ERROR_INVALID_PARAMETER) << bad;
  }
  EXPECT_EQ(vault_test::file_contents(file_), "Vault=\"E:\\V\"\n");
  EXPECT_EQ(registryValue(), "E:\\V");
}

TEST_F(MachineEnvironment, PowerCutAtEachStepLeavesOldOrNew) {
  // The old line has no quotes, as another tool might have written it, and must be recognised and
  // replaced all the same.
  const std::string before = "LANG=C\nVault=C:\\Old\n";
  for (int steps = 0;; ++steps) {
    SCOPED_TRACE(steps);
    vault_test::write_file(file_, before);
    ::chmod(file_.c_str(), 0640);
    power_loss::start(steps);
    const int result = SetVaultRootEnvironmentVar("C:\\New");
    const bool finished = power_loss::steps_taken() < steps || result == 0;
    power_loss::cut();
    const std::string now = vault_test::file_contents(file_);
    if (result == 0) {
      EXPECT_EQ(now, "LANG=C\nVault=\"C:\\New\"\n");
    } else {
      // The call can fail after the file was replaced, so the new text is allowed too, provided
      // that it is complete.
      EXPECT_TRUE(now == before || now == "LANG=C\nVault=\"C:\\New\"\n") << now;
    }
    EXPECT_EQ(modeOf(file_), 0640u);
    if (finished) break;
    ASSERT_LT(steps, 80);
  }
}

TEST_F(MachineEnvironment, TwoProcessesSettingLeaveOneWholeFile) {
  vault_test::write_file(file_, "LANG=C\n");
  EXPECT_TRUE(allChildrenSucceed(2, [] {
    // The choice follows the process number, so both children may write the same value. The check
    // below accepts either one and depends on neither finishing last.
    const char* value = ::getpid() % 2 ? "C:\\One" : "C:\\Two";
    for (int i = 0; i < 20; ++i) {
      if (SetVaultRootEnvironmentVar(value) != 0) return 1;
    }
    return 0;
  }));
  const std::string now = vault_test::file_contents(file_);
  // A mixture of both values, a second "Vault" line or a lost "LANG" line would show that one
  // process had seen a half-written file.
  EXPECT_TRUE(now == "LANG=C\nVault=\"C:\\One\"\n" || now == "LANG=C\nVault=\"C:\\Two\"\n") << now;
}

// ---- work spaces, processes ----

TEST_F(InstallerUtilities, MovesWorkSpacesAndTheLastConfiguration) {
  // Larger than the 260 bytes that the export may write.
  char folder[300] = {};
  ASSERT_EQ(GetWorkSpaceFolder(folder), 0);
  const std::string workSpace = folder;
  // The folder name has 16 characters, and with the final backslash 17.
  ASSERT_EQ(workSpace.substr(workSpace.size() - 17), "Tarnex Tallowmir\\");
  std::string posixWorkSpace;
  ASSERT_TRUE(platform::to_posix_path(workSpace, posixWorkSpace));

  const std::string admin = vault_test::root() + "/drives/c/Admin";
  // The four entries cover one rule each: a plain match, a match in other case, a file with
  // another ending that stays, and below a folder whose name matches but which must be skipped.
  vault_test::write_file(admin + "/a.vmw", "A");
  vault_test::write_file(admin + "/b.VMW", "B");
  vault_test::write_file(admin + "/c.txt", "C");
  vault_test::make_dirs(admin + "/d.vmw");
  // Given without a final backslash, which the export has to add before it joins file names or
  // compares prefixes.
  ASSERT_EQ(sys_setconfigstr("AdminProgDir", "C:\\Admin"), 1);
  const char* key = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Admin\\System";
  // Written in other case than the setting, so the value is moved only if the prefix is compared
  // without regard to case.
  setString(HKEY_CURRENT_USER, key, "LastConfig", "c:\\ADMIN\\a.vmw");

  EXPECT_EQ(MoveWorkSpaceFiles(), 0);
  EXPECT_EQ(vault_test::file_contents(posixWorkSpace + "/a.vmw"), "A");
  EXPECT_EQ(vault_test::file_contents(posixWorkSpace + "/b.VMW"), "B");
  EXPECT_FALSE(config_testing::posixExists(admin + "/a.vmw"));
  EXPECT_TRUE(config_testing::posixExists(admin + "/c.txt"));
  HKEY handle = nullptr;
  char last[600] = {};
  DWORD size = sizeof last;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle), ERROR_SUCCESS);
  RegQueryValueExA(handle, "LastConfig", nullptr, nullptr, reinterpret_cast<BYTE*>(last), &size);
  RegCloseKey(handle);
  EXPECT_EQ(std::string(last), workSpace + "a.vmw");
}

TEST_F(InstallerUtilities, FindsARunningProgramByFileName) {
  // The process number makes the name unique, so a program left by another run can't be taken for
  // this one.
  const std::string name = "VaultProbe" + std::to_string(::getpid());
  const std::string program = vault_test::root() + "/" + name;
  // A copy of sleep under the new name gives a real running process that can be found by that
  // name.
  vault_test::write_file(program, vault_test::file_contents("/bin/sleep"));
  ::chmod(program.c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The exec has happened once /proc names the program.
  for (int i = 0; i < 2000 && ProcessRunning(name.c_str()) != 1; ++i) ::usleep(1000);
  EXPECT_EQ(ProcessRunning(name.c_str()), 1);
  // Other case and an added ".EXE" must both still match the running name, which has no ending.
  EXPECT_EQ(ProcessRunning(("vaultPROBE" + std::to_string(::getpid()) + ".EXE").c_str()), 1);
  EXPECT_NE(log().find("Process '" + name + "' is running"), std::string::npos);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for by now, so it is no longer in the process list, not even as a
  // zombie.
  EXPECT_EQ(ProcessRunning(name.c_str()), 0);
  EXPECT_NE(log().find("Process '" + name + "' is not running"), std::string::npos);
}

TEST_F(InstallerUtilities, RunsAProgramAndLogsOnlyItsLogLine) {
  // The result is the exit code of the program. The quotes keep "exit 7" together as one argument
  // of "-c".
  EXPECT_EQ(HideAppAndWait("/bin/sh", "sh (masked)", "-c \"exit 7\""), 7);
  EXPECT_NE(log().find("Running the process : 'sh (masked)'"), std::string::npos);
  // A program path with blanks is one argument.
  const std::string program = vault_test::root() + "/drives/c/my tools/run sh";
  vault_test::write_file(program, vault_test::file_contents("/bin/sh"));
  ::chmod(program.c_str(), 0755);
  // Works only if the export quotes the path; split at its blanks it would name a program called
  // "my".
  EXPECT_EQ(HideAppAndWait(program.c_str(), "run sh", "-c \"exit 4\""), 4);
  // The program does not exist, so the launch fails. The error text has to name the masked line,
  // not the real arguments with the password.
  EXPECT_NE(HideAppAndWait("C:\\no\\such.exe", "setup /password=***", "/password=secret"), 0);
  EXPECT_EQ(errors().find("secret"), std::string::npos);
  EXPECT_NE(errors().find("Could not launch process setup /password=***"), std::string::npos) << errors();
}

// A tool that prints the value of a hidden "name=value" argument alone:
// the value stays out of the log whatever the logged line is (none, a word
// short, or word for word).
TEST_F(InstallerUtilities, AHiddenValueStaysOutOfTheLogWhateverTheLoggedLine) {
  // The script prints its first argument without the part up to the "=", so the hidden value
  // appears in the output without its name. The "sh" after the script is its $0, which makes the
  // SAPWD word $1.
  const char* command = "-c \"printf 'bad password: %s\\n' \\\"${1#*=}\\\"\" sh SAPWD=Hidden-3x";
  // In order: no logged line at all, one that lacks the last word, and one that matches the
  // command word for word with the value masked.
  const char* logLines[] = {nullptr, "sh -c script sh", "sh -c script sh SAPWD=********"};
  for (const char* logLine : logLines) EXPECT_EQ(HideAppAndWait("/bin/sh", logLine, command), 0);
  const std::string said = "Output of the process : bad password: ********\n";
  std::size_t masked = 0;
  // Goes on one character after each hit, which counts the matching output lines: one is expected
  // from each of the three runs.
  for (std::size_t at = log().find(said); at != std::string::npos; at = log().find(said, at + 1)) ++masked;
  EXPECT_EQ(masked, 3u) << log();
  EXPECT_EQ(log().find("Hidden-3x"), std::string::npos) << log();
}

TEST_F(InstallerUtilities, LogsModulesAndPendingRenames) {
  EXPECT_EQ(LogProcessModules(), 0);
  EXPECT_NE(log().find("libcorvell.so"), std::string::npos);
  // The value is not set yet, and its absence comes back as the system error.
  EXPECT_EQ(LogPendingFileRenameOperations(), ERROR_FILE_NOT_FOUND);
  // Holds pairs of names in the form Windows uses, where an empty second name asks for a deletion.
  // That empty name shows up as two tabs in the expected line below.
  const char list[] = "\\??\\C:\\a\0\0\\??\\C:\\b\0!\\??\\C:\\c\0";
  setValue(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations",
           REG_MULTI_SZ, list, sizeof list);
  EXPECT_EQ(LogPendingFileRenameOperations(), 0);
  EXPECT_NE(log().find("\\??\\C:\\a\t\t\\??\\C:\\b\t!\\??\\C:\\c\n"), std::string::npos) << log();
  // A name holding a line end stays on the list's line.
  const char forged[] = "C:\\a\r\nForged line\0\0";
  setValue(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations",
           REG_MULTI_SZ, forged, sizeof forged);
  EXPECT_EQ(LogPendingFileRenameOperations(), 0);
  // The CR and LF appear as "\x0D" and "\x0A", so a name cannot begin a log line of its own; the
  // next check looks for just that.
  EXPECT_NE(log().find(" C:\\a\\x0D\\x0AForged line\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("\nForged line"), std::string::npos) << log();
  // A longer list is logged up to its first 4096 characters.
  const std::string longList = std::string(5000, 'x') + std::string(2, '\0');
  setValue(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations",
           REG_MULTI_SZ, longList.data(), static_cast<DWORD>(longList.size()));
  EXPECT_EQ(LogPendingFileRenameOperations(), 0);
  // The blank before and the line end after make this an exact count: 4096 characters, neither
  // fewer nor more.
  EXPECT_NE(log().find(" " + std::string(4096, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(log().find(std::string(4097, 'x')), std::string::npos);
}

// ---- host facts, folder permissions ----

TEST(MiscelanneousUtilities, VaultIdsHaveTheRuleShape) {
  // Repeated because the ids vary from call to call and one of them would show little of the
  // range.
  for (int i = 0; i < 200; ++i) {
    const std::string id = Corvell::MiscelanneousUtilities::getNewVaultID();
    ASSERT_GE(id.size(), 7u);
    ASSERT_LE(id.size(), 10u);
    const long long number = std::stoll(id);
    // The largest id is the prefix 2147 followed by 235959, which still fits in a signed 32-bit
    // number.
    EXPECT_LE(number, 2147235959LL);
    // The last six digits read as hours, minutes and seconds, and what comes before is the prefix.
    // From 1 to 2147 it has one to four digits, hence the length of 7 to 10.
    const int prefix = std::stoi(id.substr(0, id.size() - 6));
    const int hh = std::stoi(id.substr(id.size() - 6, 2)), mm = std::stoi(id.substr(id.size() - 4, 2)),
              ss = std::stoi(id.substr(id.size() - 2));
    EXPECT_TRUE(prefix >= 1 && prefix <= 2147 && hh < 24 && mm < 60 && ss < 60) << id;
  }
  // Two calls right after one another fall in the same second as a rule, so the time part alone
  // can't make them differ.
  EXPECT_NE(Corvell::MiscelanneousUtilities::getNewVaultID(), Corvell::MiscelanneousUtilities::getNewVaultID());
}

TEST(MiscelanneousUtilities, HostFactsAndTheRegistryView) {
  char node[64] = {};
  sys_getnodename(node, sizeof node);
  EXPECT_EQ(Corvell::MiscelanneousUtilities::getNodename(), node);
  EXPECT_FALSE(Corvell::MiscelanneousUtilities::getNodename().empty());
  // Checked before the value is written below, so this covers a host without a domain.
  EXPECT_EQ(Corvell::MiscelanneousUtilities::getDomain(), "");
  setString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "Domain", "corp.example");
  EXPECT_EQ(Corvell::MiscelanneousUtilities::getDomain(), "corp.example");

  // Expects the starting view, so a test that runs earlier in the same process must not leave the
  // 64-bit view set.
  EXPECT_EQ(Corvell::Wow64Mode::currentMode, KEY_WOW64_32KEY);
  EXPECT_EQ(InitInstallType(32), 0);
  EXPECT_EQ(Corvell::Wow64Mode::currentMode, KEY_WOW64_32KEY);
  EXPECT_FALSE(CRegistry::IsUsing64bitRegistryFrom32bit());
  EXPECT_EQ(InitInstallType(64), 0);
  EXPECT_EQ(Corvell::Wow64Mode::currentMode, KEY_WOW64_64KEY);
  EXPECT_TRUE(CRegistry::IsUsing64bitRegistryFrom32bit());
  EXPECT_EQ(InitInstallType(0), 0);  // the shared access stays in the 64-bit view
  EXPECT_EQ(Corvell::Wow64Mode::currentMode, KEY_WOW64_32KEY);
  EXPECT_TRUE(CRegistry::IsUsing64bitRegistryFrom32bit());
}

TEST(MiscelanneousUtilities, FormattedGroupNames) {
  // The engine version decides the form: 9 puts the year 2005 into the group name, 10 leaves it
  // out. The host comes before the instance in both.
  EXPECT_EQ(Corvell::formattedGroupName("VUVADE_DE", 9, "OLDHOST"), "SQLServer2005MSSQLUser$OLDHOST$VUVADE_DE");
  EXPECT_EQ(Corvell::formattedGroupName("VUVADE_DE", 10, "HOST"), "SQLServerMSSQLUser$HOST$VUVADE_DE");
  // Such a group cannot exist here: none, logged.
  EXPECT_FALSE(Corvell::NTUtils::getNTAccountFromFormattedName("VUVADE_DE", 9).has_value());
  EXPECT_EQ(Corvell::NTUtils::getRegistryValue("SOFTWARE\\Nothing", "x"), "");
}

class FolderPermissions : public InstallerUtilities {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the group is made. TearDown still runs then, which is why
    // it tests group_ for being empty.
    if (::geteuid() != 0) GTEST_SKIP() << "groups need root";
    InstallerUtilities::SetUp();
    // The remainder keeps the name to at most ten characters, while runs at the same time will
    // mostly get different names.
    group_ = "vtacl" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(vault_test::runProgram({"/usr/sbin/groupadd", "--", group_.c_str()}), 0);
    folder_ = vault_test::root() + "/drives/c/data";
    vault_test::make_dirs(folder_);
  }
  void TearDown() override {
    if (!group_.empty()) vault_test::runProgram({"/usr/sbin/groupdel", "--", group_.c_str()});
    InstallerUtilities::TearDown();
  }
  std::string group_, folder_;
};

TEST_F(FolderPermissions, TheRecordedGroupGetsOneRuleAndOneInheritedRule) {
  const std::string sql = "SOFTWARE\\Microsoft\\Microsoft SQL Server";
  // The lookup takes two steps: the instance name leads to "MSSQL.1", and the Setup key under that
  // holds the SID of the group. Pointing it at the test's own group makes the result visible on
  // this machine.
  setString(HKEY_LOCAL_MACHINE, sql + "\\Instance Names\\SQL", "VUVADE_DE", "MSSQL.1");
  setString(HKEY_LOCAL_MACHINE, sql + "\\MSSQL.1\\Setup", "SQLGroup", platform::group_sid(group_));
  // Granted twice, because a repeated installation must not add a second rule. The instance is
  // given with a host in front, which has to be cut off for the lookup.
  for (int grant = 0; grant < 2; ++grant) {
    EXPECT_NO_THROW(Corvell::MiscelanneousUtilities::SetFolderPermissions("C:\\data", "HOST\\VUVADE_DE"));
  }
  int access = 0, inherited = 0;
  ASSERT_TRUE(platform::group_acl_entries(folder_, group_, access, inherited));
  EXPECT_EQ(access, 1);
  EXPECT_EQ(inherited, 1);
  EXPECT_NE(log().find("SetFolderPermissions <-"), std::string::npos);
}

TEST_F(FolderPermissions, AFolderThatCannotBeChangedRaisesAnInstallerFailure) {
  const std::string sql = "SOFTWARE\\Microsoft\\Microsoft SQL Server";
  setString(HKEY_LOCAL_MACHINE, sql + "\\Instance Names\\SQL", "VUVADE_DE", "MSSQL.1");
  setString(HKEY_LOCAL_MACHINE, sql + "\\MSSQL.1\\Setup", "SQLGroup", platform::group_sid(group_));
  // Written out instead of EXPECT_THROW so that the code and the text of the failure can be
  // checked as well.
  try {
    Corvell::MiscelanneousUtilities::SetFolderPermissions("C:\\missing", "VUVADE_DE");
    ADD_FAILURE() << "no failure";
  } catch (const Corvell::unexpected_error& error) {
    EXPECT_NE(error.code(), 0u);
    EXPECT_NE(std::string(error.what()).find("C:\\missing"), std::string::npos) << error.what();
  }
  EXPECT_NE(log().find("SetFolderPermissions : error"), std::string::npos);
}

// A member's link in place of the folder: root opens up nothing it names.
TEST_F(FolderPermissions, AMembersLinkInPlaceOfTheFolderIsNotFollowed) {
  vault_test::StandIn standIn;
  if (!standIn.make("system-acl")) GTEST_SKIP() << "needs the account nobody of nogroup";
  const std::string& system = standIn.system;
  const passwd& member = standIn.member;
  const std::string sql = "SOFTWARE\\Microsoft\\Microsoft SQL Server";
  setString(HKEY_LOCAL_MACHINE, sql + "\\Instance Names\\SQL", "VUVADE_DE", "MSSQL.1");
  setString(HKEY_LOCAL_MACHINE, sql + "\\MSSQL.1\\Setup", "SQLGroup", platform::group_sid(group_));
  // The real folder makes way for a symbolic link that belongs to the ordinary account and leads
  // to the system folder.
  ASSERT_EQ(::rmdir(folder_.c_str()), 0);
  ASSERT_TRUE(vault_test::link_as(system, folder_, member.pw_uid));
  // Taken before the call and compared at the end, which shows that nothing behind the link was
  // changed.
  const vault_test::Seen before = vault_test::seen(system);
  try {
    Corvell::MiscelanneousUtilities::SetFolderPermissions("C:\\data", "VUVADE_DE");
    ADD_FAILURE() << "granted";
  } catch (const Corvell::unexpected_error& error) {
    const std::string why = error.what();
    EXPECT_NE(why.find(folder_), std::string::npos) << why;
    // The message has to name the owner of the link, so that an administrator can tell who put it
    // there.
    EXPECT_NE(why.find("symbolic link of account " + std::to_string(member.pw_uid)), std::string::npos) << why;
  }
  EXPECT_TRUE(before == vault_test::seen(system));
}

TEST_F(FolderPermissions, NoGroupRaisesAnInstallerFailure) {
  // No engine is installed here, so the version is supplied by the test. This lets the search get
  // as far as the formatted group name, whose retry is checked in the log below.
  Corvell::MiscelanneousUtilities::setEngineVersionSource([](const std::string&) { return 10u; });
  EXPECT_THROW(Corvell::MiscelanneousUtilities::SetFolderPermissions("C:\\data", "NOPE"), std::exception);
  // Takes the test's source away again, so that later tests do not get the fixed version.
  Corvell::MiscelanneousUtilities::setEngineVersionSource(nullptr);
  EXPECT_NE(errors().find("SetFolderPermissions : <- Failed to get account associated with the SQL instance"),
            std::string::npos);
  EXPECT_NE(log().find("Retrying with formatted account name"), std::string::npos);
}

}  // namespace
