#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "installer/service_handle.h"
#include "platform/command_line.h"
#include "platform/last_error.h"
#include "platform/power_loss.h"
#include "platform/services.h"
#include "platform/unit_file.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"
#include "tests/support/run_program.h"
#include "tests/support/service_manager_double.h"

namespace {

// The sleeps the service calls asked for, none of them slept.
std::vector<DWORD>* g_sleeps = nullptr;
// Reaches the running test's vector through the global pointer, which is set only between SetUp
// and TearDown; outside that span the request is dropped. It returns at once, so a 60 s stop
// timeout costs no time.
void recordSleep(DWORD milliseconds) {
  if (g_sleeps) g_sleeps->push_back(milliseconds);
}

// Holds the state each test starts with: an empty sleep record, a new manager double and the unit
// directory under the test root. The exports read that directory from the setting, so it has to be
// set before the first export call.
class WindowsServices : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = vault_test::root() + "/units";
    vault_test::make_dirs(units_);
    sys_setconfigstr("ServiceUnitDirectory", units_.c_str());
    double_ = std::make_shared<vault_test::ServiceManagerDouble>();
    platform::set_service_manager(double_);
    g_sleeps = &sleeps_;
    // A copy of the system source with just the sleep replaced, so the rest of the clock stays
    // real.
    os_time::Source source = os_time::systemSource();
    source.sleep = recordSleep;
    savedTime_ = os_time::setSource(source);
    corvell_testing::useInstallationLog("services.log");
  }
  void TearDown() override {
    // The clock goes back before the pointer is cleared, and both before the fixture's vector is
    // destroyed, so no later sleep can write into a dead vector.
    os_time::setSource(savedTime_);
    g_sleeps = nullptr;
    platform::set_service_manager(nullptr);
    double_.reset();
  }

  // The unit name is not the plain service name: MSSQL$VUVADE_DE becomes
  // MSSQL\x24VUVADE_DE.service.
  std::string unitPath(const std::string& service) {
    std::string unit;
    platform::service_unit_name(service, unit);
    return units_ + "/" + unit;
  }
  std::string unitText(const std::string& service) { return vault_test::file_contents(unitPath(service)); }
  platform::UnitFile unit(const std::string& service) { return platform::UnitFile::parse(unitText(service)); }
  // Ends each text with "|", so one comparison checks the texts, their number and their order; an
  // empty list gives an empty string.
  std::string errors() {
    std::string all;
    for (const std::string& text : Corvell::g_DLLErrors.texts()) all += text + "|";
    return all;
  }
  // A service running "sleep 600".
  void installSleeper(const std::string& name, int startType = 0, const char* dependencies = "\0") {
    // The path needs its own quotes, or "600" would be taken as part of the program's name. A
    // failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(InstallService(name.c_str(), name.c_str(), "\"/bin/sleep\" 600", "", "", startType, dependencies), 0);
  }
  // Whether systemd's own checker takes the unit (skipped without it).
  void expectSystemdAccepts(const std::string& service) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) return;
    const std::string path = unitPath(service);
    EXPECT_EQ(vault_test::runProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", path.c_str()}), 0)
        << unitText(service);
  }

  std::string units_;
  std::shared_ptr<vault_test::ServiceManagerDouble> double_;
  std::vector<DWORD> sleeps_;
  os_time::Source savedTime_;
};

TEST_F(WindowsServices, InstallWritesTheUnitAndReplacesAnOldOne) {
  installSleeper("MSSQL$VUVADE_DE", 1);
  EXPECT_TRUE(::access((units_ + "/MSSQL\\x24VUVADE_DE.service").c_str(), F_OK) == 0);
  platform::UnitFile first = unit("MSSQL$VUVADE_DE");
  EXPECT_EQ(first.get("Unit", "Description").value(), "MSSQL$VUVADE_DE");
  EXPECT_EQ(first.get("Service", "ExecStart").value(), "\"/bin/sleep\" \"600\"");  // a quoted path is kept
  EXPECT_EQ(first.get("Install", "WantedBy").value(), "multi-user.target");
  EXPECT_FALSE(first.get("Service", "User"));
  struct stat seen;
  EXPECT_EQ(::stat(unitPath("MSSQL$VUVADE_DE").c_str(), &seen), 0);
  // Masked to the permission bits: the owner may write, everybody may read.
  EXPECT_EQ(seen.st_mode & 07777, 0644u);
  expectSystemdAccepts("MSSQL$VUVADE_DE");
  EXPECT_EQ(ServiceExists("MSSQL$VUVADE_DE"), 1);
  EXPECT_EQ(ServiceExists("mssql$vuvade_de"), 1);  // names compare as Windows compares them
  EXPECT_EQ(ServiceExists("Missing"), 0);

  // Start types: 1 automatic, anything else on demand.
  for (int type : {0, 2, 1}) {
    // The name differs from the first install in case only, so the first round must replace that
    // service and the later ones replace their own.
    ASSERT_EQ(InstallService("mssql$VUVADE_DE", "Vault 50% DB", "\"/bin/sleep\" 1", "", "", type, "\0"), 0);
    int startType = 0;
    EXPECT_EQ(GetServiceStartType("MSSQL$VUVADE_DE", &startType), 0);
    // The exports use two number sets: type 1 goes in and 2, automatic, comes out; 0 and 2 go in
    // and 3, on demand, comes out.
    EXPECT_EQ(startType, type == 1 ? 2 : 3);
    // Automatic start is a link in the target's wants directory. The order 0, 2, 1 checks that it
    // is absent until type 1 asks for it.
    EXPECT_EQ(::access((units_ + "/multi-user.target.wants/mssql\\x24VUVADE_DE.service").c_str(), F_OK) == 0, type == 1);
  }
  // One unit, in the spelling of the last install.
  EXPECT_NE(::access((units_ + "/MSSQL\\x24VUVADE_DE.service").c_str(), F_OK), 0);
  // "%" starts a specifier in a unit file, so it is doubled there to stand for itself.
  EXPECT_EQ(unit("mssql$VUVADE_DE").get("Unit", "Description").value(), "Vault 50%% DB");
  EXPECT_EQ(unit("mssql$VUVADE_DE").get("Service", "ExecStart").value(), "\"/bin/sleep\" \"1\"");
  int startType = 0;
  EXPECT_EQ(GetServiceStartType("Missing", &startType), static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(WindowsServices, ProgramPathsAndTheirWordsReachTheProgramUnchanged) {
  // A path with blanks and no quotes is taken whole, between quotes.
  const std::string folder = vault_test::root() + "/drives/c/Program Files/Vault";
  vault_test::make_dirs(folder);
  const std::string out = vault_test::root() + "/words.txt";
  vault_test::write_file(folder + "/svc", "#!/bin/sh\nexec /bin/sleep 600\n");
  ::chmod((folder + "/svc").c_str(), 0755);
  // The drive path maps to the folder under drives/c, and "svc.exe" finds the file "svc": the unit
  // must name the Unix path without the suffix.
  ASSERT_EQ(InstallService("Blank", "Blank", "C:\\Program Files\\Vault\\svc.exe", "", "", 0, "\0"), 0);
  EXPECT_EQ(unit("Blank").get("Service", "ExecStart").value(), "\"" + folder + "/svc\"");
  expectSystemdAccepts("Blank");
  EXPECT_EQ(StartupService("Blank"), 0);
  EXPECT_GT(double_->processOf("Blank"), 0);

  // "%" and "$" in the words: the program gets them as written.
  const std::vector<std::string> words = {"/bin/sh", "-c", "printf '%s\\n' \"$@\" > " + out, "sh",
                                          "50%", "$HOME", "${PATH}", "a b"};
  const std::string path = platform::join_command_line(words);
  // Only the program is put in quotes. The joined line starts with /bin/sh, 7 characters, which
  // substr(7) cuts off so that the quoted form can take its place; without quotes the export would
  // take the whole line as one path.
  ASSERT_EQ(InstallService("Words", "Words", ("\"/bin/sh\"" + path.substr(7)).c_str(), "", "", 0, "\0"), 0);
  expectSystemdAccepts("Words");
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceA(manager, "Words", SERVICE_ALL_ACCESS);
  // Started with the plain call, which does not wait for a running state, because this program
  // ends as soon as it has printed its words.
  ASSERT_TRUE(StartServiceA(service, 0, nullptr));
  ASSERT_TRUE(double_->waitForExit("Words"));
  // The shell takes "sh" as its own name, so the printed words begin at "50%". Neither variable is
  // expanded, and "a b" arrives as one word.
  EXPECT_EQ(vault_test::file_contents(out), "50%\n$HOME\n${PATH}\na b\n");
  std::vector<char> buffer(8192);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed));
  std::vector<std::string> shown = words;
  // The query answers with the program in its Windows form, while the remaining words come back as
  // they were given.
  shown[0] = platform::windows_program_path("/bin/sh");
  EXPECT_EQ(std::string(config->lpBinaryPathName), platform::join_command_line(shown));
  // The install passed an empty account, which reads back as LocalSystem.
  EXPECT_STREQ(config->lpServiceStartName, "LocalSystem");
  // Ten bytes cannot hold even the fixed part of the structure, so the query must refuse and not
  // write a partial answer.
  EXPECT_FALSE(QueryServiceConfigA(service, config, 10, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(WindowsServices, StartRunsAndRetriesRefusals) {
  installSleeper("Svc");
  EXPECT_EQ(StartupService("Svc"), 0);
  const pid_t pid = double_->processOf("Svc");
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing; it only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(StartupService("Svc"), 0);  // already running (1056)
  // The same process id shows that the second start did not launch another copy.
  EXPECT_EQ(double_->processOf("Svc"), pid);
  EXPECT_EQ(StopService("Svc"), 0);
  EXPECT_EQ(double_->processOf("Svc"), -1);

  // Refused three times, taken at the fourth try, 5 s apart.
  sleeps_.clear();
  // The double's count covers the whole test, so the tries of one call are the difference.
  const int before = double_->startAttempts("Svc");
  double_->refuseStarts("Svc", 3, ERROR_ACCESS_DENIED);
  EXPECT_EQ(StartupService("Svc"), 0);
  EXPECT_EQ(double_->startAttempts("Svc") - before, 4);
  // Three refusals give three waits. There is no 200 ms entry, since the service was running at
  // the first status check.
  EXPECT_EQ(sleeps_, (std::vector<DWORD>{5000, 5000, 5000}));
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(StopService("Svc"), 0);

  // Four refusals: four tries, then the failure.
  sleeps_.clear();
  double_->refuseStarts("Svc", 4, ERROR_ACCESS_DENIED);
  EXPECT_EQ(StartupService("Svc"), static_cast<int>(ERROR_ACCESS_DENIED));
  // Four tries have three waits between them; nothing is waited for after the last refusal.
  EXPECT_EQ(sleeps_, (std::vector<DWORD>{5000, 5000, 5000}));
  // Only the final failure reaches the error list. The retried refusals go to the log alone, which
  // is why the list was empty after the run that succeeded.
  EXPECT_EQ(errors(), "Could not start the service, error code: 5|");
  const std::string log = corvell_testing::installationLog("services.log");
  std::size_t retries = 0;
  // Stepping one character past each match lets the search move on to the next one.
  for (std::size_t at = 0; (at = log.find("Could not start the service, error code: 5. Will retry", at)) != std::string::npos; ++at) {
    ++retries;
  }
  EXPECT_EQ(retries, 6u);  // three for each of the two refused runs

  // A pending start counts as started, with a warning.
  double_->refuseStarts("Svc", 1, ERROR_IO_PENDING);
  // The result is still 0, so the text in the error list is the only sign of doubt a caller gets.
  EXPECT_EQ(StartupService("Svc"), 0);
  EXPECT_NE(errors().find("The service may not have started successfully."), std::string::npos);
}

TEST_F(WindowsServices, StartThatNeverRunsOrCannotBeQueriedFails) {
  installSleeper("Slow");
  sleeps_.clear();
  // The delay outlasts the 150 polls, so the start is accepted but the running state is not seen
  // in time.
  double_->delayStart("Slow", 1000);
  EXPECT_EQ(StartupService("Slow"), static_cast<int>(ERROR_SERVICE_REQUEST_TIMEOUT));
  EXPECT_EQ(errors(), "Service start try count exhausted|");
  // 150 polls of 200 ms are the 30 s a start is given.
  EXPECT_EQ(sleeps_.size(), 150u);
  EXPECT_EQ(sleeps_.front(), 200u);
  EXPECT_EQ(StopService("Slow"), 0);

  double_->failQueries("Slow", 1, ERROR_ACCESS_DENIED);
  // The start itself was accepted and the status query after it failed, so a non-zero result does
  // not mean that the process is absent.
  EXPECT_EQ(StartupService("Slow"), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(errors(), "Could not query service status, error code: 5|");
  EXPECT_GT(double_->processOf("Slow"), 0);  // it did start
  EXPECT_EQ(StopService("Slow"), 0);

  // A program that cannot run.
  ASSERT_EQ(InstallService("Gone", "Gone", "/no/such/program", "", "", 0, "\0"), 0);
  // An absolute path to a missing program is accepted at install; the error comes only when the
  // service is started.
  EXPECT_EQ(StartupService("Gone"), static_cast<int>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WindowsServices, StopAndRemove) {
  // Stop and remove treat a missing service as done, unlike the other exports, which answer
  // ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_EQ(StopService("Missing"), 0);
  EXPECT_EQ(RemoveService("Missing"), 0);
  installSleeper("Svc");
  EXPECT_EQ(StopService("Svc"), 0);  // not running (1062)

  // A process that ignores SIGTERM: the stop fails after the polls.
  double_->makeStopProof("Svc");
  ASSERT_EQ(StartupService("Svc"), 0);
  sleeps_.clear();
  EXPECT_EQ(StopService("Svc"), static_cast<int>(ERROR_SERVICE_REQUEST_TIMEOUT));
  // 300 polls of 200 ms, 60 s, before the stop gives up; the process is left running.
  EXPECT_EQ(sleeps_.size(), 300u);
  EXPECT_GT(double_->processOf("Svc"), 0);
  ::kill(double_->processOf("Svc"), SIGKILL);
  // The next part starts the service again, so the killed process must be seen to have ended
  // first.
  ASSERT_TRUE(double_->waitForExit("Svc"));

  // A status query that fails while stopping: whether the last state read
  // was stopped (after the stop's own check and the control's status).
  for (int good : {1, 2}) {
    ASSERT_EQ(StartupService("Svc"), 0);
    double_->failQueries("Svc", good == 1 ? 2 : 1, ERROR_ACCESS_DENIED, good);
    // With 1 no stopped state was read before the queries failed, so their error is returned. With
    // 2 the last state read was already stopped, and the failed query no longer matters.
    EXPECT_EQ(StopService("Svc"), good == 2 ? 0 : static_cast<int>(ERROR_ACCESS_DENIED)) << good;
    ASSERT_TRUE(double_->waitForExit("Svc"));
  }

  // Removed while running: stopped, then deleted.
  ASSERT_EQ(StartupService("Svc"), 0);
  EXPECT_EQ(RemoveService("Svc"), 0);
  EXPECT_EQ(double_->processOf("Svc"), -1);
  EXPECT_NE(::access(unitPath("Svc").c_str(), F_OK), 0);
  EXPECT_EQ(ServiceExists("Svc"), 0);
}

TEST_F(WindowsServices, ADeletedServiceRunsOnMarkedForDeletion) {
  installSleeper("Svc");
  ASSERT_EQ(StartupService("Svc"), 0);
  SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  {
    // The open handle keeps the deleted service known to the manager, which lets the calls below
    // meet it in its marked state. The inner block decides when it closes.
    Corvell::CServiceHandle service(OpenServiceA(manager, "Svc", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(DeleteService(service.get()));
    EXPECT_GT(double_->processOf("Svc"), 0);
    EXPECT_FALSE(DeleteService(service.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The class method counts "already marked for deletion" as success, where the plain call just
    // above reports it as a failure.
    EXPECT_TRUE(service.DeleteService());
    // The install finds the marked service, cannot delete it again and returns that error before
    // creating anything.
    EXPECT_EQ(InstallService("Svc", "Svc", "/bin/true", "", "", 0, "\0"), static_cast<int>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // An arbitrary value that the handle's closing at the end of this block must not overwrite.
    SetLastError(1234);
  }
  EXPECT_EQ(GetLastError(), 1234u);  // closing keeps the last error
  // With the handle closed the running process still holds the service in place; it disappears
  // only once it is stopped.
  EXPECT_EQ(ServiceExists("Svc"), 1);
  EXPECT_EQ(StopService("Svc"), 0);
  EXPECT_EQ(ServiceExists("Svc"), 0);
  EXPECT_EQ(OpenServiceA(manager, "Svc", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(manager);
}

TEST_F(WindowsServices, ChangesSetOneKeyEachAndKeepHandEdits) {
  installSleeper("Svc");
  installSleeper("Db");
  std::string text = unitText("Svc");
  // A second section of the same name with a key and a comment of the user's own; both must
  // survive every change below.
  text += "\n[Service]\nEnvironment=KEEP=1\n# mine\n";
  vault_test::write_file(unitPath("Svc"), text);
  const platform::UnitFile before = unit("Svc");

  EXPECT_EQ(ChangeServiceDisplayName("Svc", "Vault Server"), 0);
  EXPECT_EQ(ChangeServiceDescription("Svc", "Serves the vault's agents"), 0);
  EXPECT_EQ(ChangeServiceLocation("Svc", "/bin/sleep"), 0);
  // The literal's own closing zero ends the list after the last name's zero. MSSQL$X is not
  // installed, and a dependency need not be for the change to succeed.
  EXPECT_EQ(UpgradeServiceDependencies("Svc", "Db\0MSSQL$X\0"), 0);
  // The ".\" prefix means an account of this machine; it is dropped, and the name is matched
  // without regard to case.
  EXPECT_EQ(SetServiceRunAs("Svc", ".\\Nobody", ""), 0);
  const platform::UnitFile after = unit("Svc");
  EXPECT_EQ(after.get("Unit", "Description").value(), "Vault Server");
  // The display name already fills Description, so the longer text goes to an "X-" key, which
  // systemd ignores.
  EXPECT_EQ(after.get("Unit", "X-Description").value(), "Serves the vault's agents");
  EXPECT_EQ(after.get("Service", "ExecStart").value(), "\"/bin/sleep\"");
  EXPECT_EQ(after.get("Unit", "Requires").value(), "Db.service MSSQL\\x24X.service");
  // Requires alone does not set an order in systemd; After makes the dependency start first.
  EXPECT_EQ(after.get("Unit", "After").value(), "Db.service MSSQL\\x24X.service");
  EXPECT_EQ(after.get("Service", "User").value(), "nobody");
  EXPECT_EQ(after.get("Service", "Environment").value(), "KEEP=1");
  EXPECT_NE(unitText("Svc").find("# mine\n"), std::string::npos);
  EXPECT_EQ(after.get("Service", "Type"), before.get("Service", "Type"));

  // No password is kept anywhere in the unit.
  EXPECT_EQ(SetServiceRunAs("Svc", "root", "Secret-Pass-1"), 0);
  EXPECT_EQ(unit("Svc").get("Service", "User").value(), "root");
  // The call succeeds with a password, but the text must not reach the file.
  EXPECT_EQ(unitText("Svc").find("Secret-Pass-1"), std::string::npos);
  EXPECT_EQ(SetServiceRunAs("Svc", "", "x"), 0);  // an empty account changes nothing
  EXPECT_EQ(unit("Svc").get("Service", "User").value(), "root");
  EXPECT_EQ(SetServiceRunAs("Svc", "LocalSystem", ""), 0);
  // LocalSystem is expressed by having no User key at all, so the earlier "root" has to be
  // removed.
  EXPECT_FALSE(unit("Svc").get("Service", "User"));
  EXPECT_EQ(SetServiceRunAs("Svc", "no-such-account-zz", ""), static_cast<int>(ERROR_INVALID_SERVICE_ACCOUNT));
  // The part before the backslash names another machine or domain, so the account is refused
  // although "root" exists here.
  EXPECT_EQ(SetServiceRunAs("Svc", "ELSEWHERE\\root", ""), static_cast<int>(ERROR_INVALID_SERVICE_ACCOUNT));
  // An empty list removes the dependency keys rather than leaving them empty.
  EXPECT_EQ(UpgradeServiceDependencies("Svc", "\0"), 0);
  EXPECT_FALSE(unit("Svc").get("Unit", "Requires"));
  expectSystemdAccepts("Svc");

  // Dependencies start first.
  EXPECT_EQ(ChangeServiceLocation("Svc", "\"/bin/sleep\" 600"), 0);
  EXPECT_EQ(UpgradeServiceDependencies("Svc", "Db\0"), 0);
  EXPECT_EQ(SetServiceRunAs("Svc", "LocalSystem", ""), 0);
  EXPECT_EQ(StartupService("Svc"), 0);
  // The test did not start Db itself, so its process shows that starting Svc brought it up.
  EXPECT_GT(double_->processOf("Db"), 0);
  EXPECT_EQ(ChangeServiceDisplayName("Missing", "x"), static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(WindowsServices, BadNamesAndTextsAreRefusedBeforeAnythingIsWritten) {
  installSleeper("Svc");
  const std::string before = unitText("Svc");
  EXPECT_EQ(InstallService("a/b", "x", "/bin/true", "", "", 0, "\0"), static_cast<int>(ERROR_INVALID_NAME));
  // 300 characters are over the 256 that Windows allows for a service name.
  EXPECT_EQ(InstallService(std::string(300, 'a').c_str(), "x", "/bin/true", "", "", 0, "\0"),
            static_cast<int>(ERROR_INVALID_NAME));
  EXPECT_EQ(InstallService("New", "two\nlines", "/bin/true", "", "", 0, "\0"), static_cast<int>(ERROR_INVALID_PARAMETER));
  // A line break inside a value would begin a new key in the unit, here ExecStartPre, so such
  // texts are refused whole.
  EXPECT_EQ(InstallService("New", "x", "/bin/true\r\nExecStartPre=/bin/false", "", "", 0, "\0"),
            static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ChangeServiceDisplayName("Svc", "a\nExecStart=/bin/evil"), static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ChangeServiceDescription("Svc", "line\r"), static_cast<int>(ERROR_INVALID_PARAMETER));
  // The first name is valid and the second is not: one bad name refuses the list, and "ok" is not
  // written either.
  EXPECT_EQ(UpgradeServiceDependencies("Svc", "ok\0bad/name\0"), static_cast<int>(ERROR_INVALID_NAME));
  EXPECT_EQ(ChangeServiceLocation("Svc", "relative-program-nowhere"), static_cast<int>(ERROR_FILE_NOT_FOUND));
  // The comparison is of the whole text, so a refused change may not touch even the layout of the
  // unit.
  EXPECT_EQ(unitText("Svc"), before);
  EXPECT_NE(::access(unitPath("New").c_str(), F_OK), 0);
}

TEST_F(WindowsServices, APowerCutLeavesTheOldUnitOrTheNewWhole) {
  installSleeper("Svc");
  const std::string before = unitText("Svc");
  ASSERT_EQ(ChangeServiceDisplayName("Svc", "Changed"), 0);
  const std::string after = unitText("Svc");
  // One undisturbed change has supplied the expected new text. Now the old text goes back and is
  // synced, so that each cut has a durable state to fall back to.
  vault_test::write_file(unitPath("Svc"), before);
  ::sync();
  for (int steps = 0;; ++steps) {
    // Each round lets one more step through than the last, starting from none, so the cut falls at
    // every point of the change in turn.
    platform::power_loss::start(steps);
    const bool changed = ChangeServiceDisplayName("Svc", "Changed") == 0;
    // The loop ends when the change succeeded or needed fewer steps than it was allowed, as a
    // later cut would then test nothing new.
    const bool finished = platform::power_loss::steps_taken() < steps || changed;
    platform::power_loss::cut();
    const std::string now = unitText("Svc");
    if (changed) {
      EXPECT_EQ(now, after) << steps;  // acknowledged means durable
    } else {
      // A change that reported failure may still have taken effect, so either text will do, but no
      // mixture of the two.
      EXPECT_TRUE(now == before || now == after) << steps << ": " << now;
    }
    if (finished) break;
    vault_test::write_file(unitPath("Svc"), before);
    ::sync();
  }
  EXPECT_EQ(unitText("Svc"), after);
}

TEST_F(WindowsServices, TwoProcessesChangingOneUnitLeaveOneWholeUnit) {
  installSleeper("Svc");
  for (int round = 0; round < 4; ++round) {
    // Both values are reset each round, so a new one found later can only come from this round's
    // children.
    ASSERT_EQ(ChangeServiceDisplayName("Svc", "Old name"), 0);
    ASSERT_EQ(ChangeServiceDescription("Svc", "Old text"), 0);
    const auto change = [](bool name) {
      // The flag is captured by value, because the inner function outlives the call that made it.
      return [name](vault_test::ForkedChild& self) {
        // Each child stops here until the parent has seen both ready, so the two changes start
        // close together and can overlap.
        self.ready_and_wait();
        return name ? ChangeServiceDisplayName("Svc", "New name") : ChangeServiceDescription("Svc", "New text");
      };
    };
    vault_test::ForkedChild first(change(true));
    vault_test::ForkedChild second(change(false));
    ASSERT_TRUE(first.await_ready());
    ASSERT_TRUE(second.await_ready());
    first.go();
    second.go();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    const platform::UnitFile now = unit("Svc");
    const std::string name = now.get("Unit", "Description").value_or("");
    const std::string text = now.get("Unit", "X-Description").value_or("");
    // At least one change must have landed; the test does not ask for both. The next two checks
    // rule out a value that is neither the old nor the new text.
    EXPECT_TRUE(name == "New name" || text == "New text") << unitText("Svc");
    EXPECT_TRUE(name == "New name" || name == "Old name");
    EXPECT_TRUE(text == "New text" || text == "Old text");
    EXPECT_EQ(now.get("Service", "ExecStart").value_or(""), "\"/bin/sleep\" \"600\"");
  }
}

TEST_F(WindowsServices, AChangerKilledMidWayLeavesAWholeUnit) {
  installSleeper("Svc");
  // The child writes one byte after each finished change, so the parent can tell how far it has
  // come.
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const pid_t changer = ::fork();
  ASSERT_GE(changer, 0);
  if (changer == 0) {
    ::close(progress[0]);
    for (int round = 0;; ++round) {
      // Alternating names make every round a real change. The child leaves with _exit so that it
      // does not run the test program's own exit work.
      if (ChangeServiceDisplayName("Svc", round % 2 ? "Name B" : "Name A") != 0) ::_exit(1);
      char done = 'x';
      if (::write(progress[1], &done, 1) != 1) ::_exit(2);
    }
  }
  ::close(progress[1]);
  char seen[25];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so they are added up. If the child ends early,
  // its closed pipe ends the loop, provided the parent has closed its own write end as above.
  while (got < sizeof seen) {
    const ssize_t n = ::read(progress[0], seen + got, sizeof seen - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::kill(changer, SIGKILL);
  ::waitpid(changer, nullptr, 0);
  ::close(progress[0]);
  // Fewer than 25 bytes mean that the child failed on its own; otherwise it was killed at some
  // point after its 25th change.
  ASSERT_EQ(got, sizeof seen);
  const platform::UnitFile now = unit("Svc");
  const std::string name = now.get("Unit", "Description").value_or("");
  // Which name is left depends on the moment of the kill, so both are accepted.
  EXPECT_TRUE(name == "Name A" || name == "Name B") << unitText("Svc");
  EXPECT_EQ(now.get("Service", "ExecStart").value_or(""), "\"/bin/sleep\" \"600\"");
  // What the killed writer left is no unit, and the next change goes through.
  EXPECT_EQ(ServiceExists("Svc"), 1);
  EXPECT_EQ(ChangeServiceDisplayName("Svc", "After"), 0);
  EXPECT_EQ(unit("Svc").get("Unit", "Description").value_or(""), "After");
}

}  // namespace

namespace {

// The same calls on systemd itself, where it is PID 1 (not on CI).
TEST(WindowsServicesOnSystemd, InstallStartStopRemove) {
  // Not a fixture test: sleeps and processes are real here, and writing to the system's unit
  // directory needs root.
  if (::access("/run/systemd/system", F_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "systemd is not PID 1 here";
  platform::set_service_manager(nullptr);
  sys_setconfigstr("ServiceUnitDirectory", "/etc/systemd/system");
  // The process id keeps runs apart from each other, and the "$" makes the unit name need
  // escaping.
  const std::string name = "VaultTest$" + std::to_string(::getpid());
  const std::string out = vault_test::root() + "/systemd-words.txt";
  // The escaped quotes reach the shell as plain ones around $@. The final exec of sleep keeps the
  // service alive, so the start can see it running.
  const std::string path = "\"/bin/sh\" -c \"printf '%s\\n' \\\"$@\\\" > " + out + "; exec /bin/sleep 600\" sh 50% $HOME";
  ASSERT_EQ(InstallService(name.c_str(), name.c_str(), path.c_str(), "", "", 0, "\0"), 0);
  EXPECT_EQ(StartupService(name.c_str()), 0);
  int startType = 0;
  EXPECT_EQ(GetServiceStartType(name.c_str(), &startType), 0);
  EXPECT_EQ(startType, 3);
  // Removal stops the sleeping service before deleting it, so nothing is left on the machine when
  // the test passes.
  EXPECT_EQ(RemoveService(name.c_str()), 0);
  EXPECT_EQ(vault_test::file_contents(out), "50%\n$HOME\n");
  EXPECT_EQ(ServiceExists(name.c_str()), 0);
}

}  // namespace
