#include "installer/database_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_instance.h"
#include "installer/database_servers.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/install_journal.h"
#include "installer/installer_utilities.h"
#include "installer/sql_client.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/power_loss.h"
#include "platform/process_facts.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/unit_file.h"
#include "tests/support/child_process.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/run_program.h"
#include "tests/support/service_manager_double.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/tree_adversary.h"
#include "tests/support/vault_test_environment.h"

namespace {

std::string errors() {
  std::string all;
  for (const std::string& text : Corvell::g_DLLErrors.texts()) all += text + "|";
  return all;
}

std::string registryString(const std::string& key, const char* name) {
  std::uint32_t type = 0;
  unsigned char* data = nullptr;
  const int size = _ReadRegVal(key.c_str(), name, &type, data);
  std::string text = size > 0 && data ? reinterpret_cast<const char*>(data) : "";
  delete[] data;
  return text;
}

bool emptyFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  }
  ::closedir(dir);
  return empty;
}

std::string journalFile() { return Corvell::InstallJournal::folder() + "/database-instance.journal"; }
std::string recordFile() { return Corvell::InstallJournal::folder() + "/database-instance.installed"; }

void writeJournal(const std::string& text, mode_t mode = 0600) {
  vault_test::write_file(journalFile(), text);
  ASSERT_EQ(::chmod(journalFile().c_str(), mode), 0);
}

Corvell::InstallStep madeStep(Corvell::InstallStep::Kind kind, const std::string& path) {
  Corvell::InstallStep step;
  step.kind = kind;
  step.path = path;
  struct stat seen;
  if (!path.empty() && ::lstat(path.c_str(), &seen) == 0) {
    step.made = true;
    step.device = seen.st_dev;
    step.inode = seen.st_ino;
  }
  return step;
}

bool saLogsIn(const std::string& password) {
  try {
    Sql::Connection connection("Data Source=.\\VUVADE_DE;User ID=sa;Password=" + Sql::connectionStringValue(password) +
                               ";Initial Catalog=master;Pooling=false;");
    connection.open();
    return true;
  } catch (const Sql::Error&) {
    return false;
  }
}

// A process of the cluster's account that makes `move` over and over, as
// that account may while the installer and its tools work, until stopped;
// it counts the moves that landed (answered true). A mutable move keeps
// its state from one call to the next.
class AccountAtWork {
 public:
  explicit AccountAtWork(const std::function<bool()>& move)
      : shared_(static_cast<Shared*>(
            ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    if (shared_ == MAP_FAILED) std::abort();
    new (shared_) Shared();
    child_ = std::make_unique<vault_test::ForkedChild>([this, move](vault_test::ForkedChild&) {
      std::function<bool()> moving = move;
      const bool became = vault_test::becomeAccount("postgres");
      shared_->started.store(true);
      if (!became) return 1;
      while (!shared_->stop.load()) {
        if (moving()) shared_->landed.fetch_add(1);
      }
      return 0;
    });
    while (!shared_->started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AccountAtWork() {
    stop();
    ::munmap(shared_, sizeof(Shared));
  }
  AccountAtWork(const AccountAtWork&) = delete;
  AccountAtWork& operator=(const AccountAtWork&) = delete;

  // Stops it: the moves that landed, -1 where it could not work.
  int stop() {
    if (child_) {
      shared_->stop.store(true);
      result_ = child_->wait_for(60) == 0 ? shared_->landed.load() : -1;
      child_.reset();
    }
    return result_;
  }

 private:
  struct Shared {
    std::atomic<bool> started{false}, stop{false};
    std::atomic<int> landed{0};
  };
  Shared* shared_;
  std::unique_ptr<vault_test::ForkedChild> child_;
  int result_ = -1;
};

// Installs, uses and removes the instance with Debian's own tools, in
// temporary folders (the cluster configuration under PG_CLUSTER_CONF_ROOT),
// with the service run by the test double. One cluster for the whole test.
class DatabaseEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the engine installation needs root";
    for (const std::string& tool : {std::string("/usr/bin/pg_createcluster"), std::string("/usr/bin/pg_ctlcluster"),
                                    Corvell::engineProgramDirectory() + "/pg_ctl"}) {
      if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    char conf[] = "/tmp/vault-pgconf-XXXXXX";
    char data[] = "/tmp/vault-pgdata-XXXXXX";
    ASSERT_NE(::mkdtemp(conf), nullptr);
    ASSERT_NE(::mkdtemp(data), nullptr);
    ::chmod(conf, 0755);
    ::chmod(data, 0755);  // an administrator's folder: root's, open to the cluster's account
    conf_ = conf;
    folder_ = data;
    ::setenv("PG_CLUSTER_CONF_ROOT", conf, 1);
    units_ = vault_test::root() + "/units";
    vault_test::make_dirs(units_);
    sys_setconfigstr("ServiceUnitDirectory", units_.c_str());
    double_ = std::make_shared<vault_test::ServiceManagerDouble>();
    platform::set_service_manager(double_);
    log_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log";
    corvell_testing::useInstallationLog(log_);
    corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_DE");
  }
  // Whatever an install left, however the test ended (a skip or a failure
  // half way): the server, the cluster's files, the service, the records
  // and the registration, so that the next test starts afresh.
  void TearDown() override {
    if (conf_.empty()) return;
    for (const std::string& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
    if (::access((folder_ + "/data/postmaster.pid").c_str(), F_OK) == 0) {
      const std::string pgCtl = Corvell::engineProgramDirectory() + "/pg_ctl", data = folder_ + "/data";
      vault_test::runInChild([&] {
        const char* const argv[] = {pgCtl.c_str(), "stop", "-s", "-D", data.c_str(), "-m", "immediate", nullptr};
        if (vault_test::becomeAccount("postgres")) ::execv(argv[0], const_cast<char* const*>(argv));
        return 127;
      });
    }
    platform::set_service_manager(nullptr);
    double_.reset();
    platform::power_loss::reset();
    for (const std::string& made : {journalFile(), recordFile()}) ::unlink(made.c_str());
    vault_test::runProgram({"/bin/rm", "-rf", "--", conf_.c_str(), folder_.c_str(), units_.c_str()});
    Corvell::forgetDatabaseInstance("VUVADE_DE");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, Corvell::kSqlServerKey);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config", 0, KEY_ALL_ACCESS, &key) ==
        ERROR_SUCCESS) {
      RegDeleteValueA(key, "DatabaseEngineType");
      RegCloseKey(key);
    }
    ::unsetenv("PG_CLUSTER_CONF_ROOT");
  }

  // The log's text, the error list's texts and a secret that neither may hold.
  void expectNoSecret(const std::string& secret) {
    EXPECT_EQ(corvell_testing::installationLog(log_).find(secret), std::string::npos) << secret;
    EXPECT_EQ(errors().find(secret), std::string::npos) << secret;
  }

  // Nothing of the instance is left: no cluster, service, record or
  // registration, so that the next install starts afresh.
  void expectNothingLeft() {
    EXPECT_NE(::access((conf_ + "/15/vuvade_de").c_str(), F_OK), 0);
    std::string unit;
    EXPECT_FALSE(platform::find_service_unit("MSSQL$VUVADE_DE", unit));
    EXPECT_FALSE(Corvell::findDatabaseInstance("VUVADE_DE"));
    EXPECT_EQ(IsVUVADE_DEInstalled(), 0);
    EXPECT_NE(::access(journalFile().c_str(), F_OK), 0);
    EXPECT_NE(::access(recordFile().c_str(), F_OK), 0);
  }

  // An uninstall in a child, so that one that hangs fails the test and
  // ends; whether it answered `answer`.
  static bool uninstallAnswers(DWORD answer) {
    vault_test::ForkedChild uninstall([answer](vault_test::ForkedChild&) {
      return static_cast<DWORD>(UninstallDatabaseInstance()) == answer ? 0 : 1;
    });
    return uninstall.wait_for(60) == 0;
  }

  std::string conf_, folder_, units_, log_;
  std::vector<std::string> mounts_;
  std::shared_ptr<vault_test::ServiceManagerDouble> double_;
  vault_test::SkippedSleeps sleeps_;
};

TEST_F(DatabaseEngine, InstallUseUpgradeAndRemove) {
  // Refused before anything runs.
  EXPECT_NE(InstallDatabaseInstance(0, folder_.c_str(), "Sa-Pass-1"), 0);
  EXPECT_NE(errors().find("SQL Server database engine type is not supplied with this installation"), std::string::npos);
  EXPECT_NE(InstallDatabaseInstance(5, folder_.c_str(), "Sa-Pass-1"), 0);
  EXPECT_NE(errors().find("Unknown database engine type to install"), std::string::npos);
  EXPECT_EQ(static_cast<std::uint32_t>(InstallDatabaseInstance(1, folder_.c_str(), "")), 0x80070057u);
  EXPECT_EQ(corvell_testing::installationLog(log_).find("Running the process"), std::string::npos);
  EXPECT_EQ(ExtractSQLInstaller("C:\\Media"), 0);

  // MSDE: created, started, recorded, then restarted for mixed logins.
  ASSERT_EQ(InstallDatabaseInstance(1, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  // The given folder stays the administrator's; the cluster's own folders
  // are made for it.
  struct stat seen;
  ASSERT_EQ(::lstat(folder_.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_uid, 0u);
  EXPECT_EQ(seen.st_mode & 07777, 0755u);
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  for (const char* own : {"/data", "/run", "/vuvade_de.log"}) {
    ASSERT_EQ(::lstat((folder_ + own).c_str(), &seen), 0) << own;
    EXPECT_EQ(seen.st_uid, postgres->pw_uid) << own;
  }
  EXPECT_EQ(IsVUVADE_DEInstalled(), 1);
  EXPECT_EQ(IsDatabaseServerExisting("VUVADE_DE"), 1);
  EXPECT_EQ(GetCurrentDatabaseServerType(), 1);
  const std::string instanceKey = std::string(Corvell::kSqlServerKey) + "\\VUVADE_DE";
  EXPECT_EQ(registryString(std::string(Corvell::kSqlServerKey) + "\\Instance Names\\SQL", "VUVADE_DE"), "VUVADE_DE");
  EXPECT_EQ(registryString(instanceKey + "\\Setup", "SQLGroup").rfind("S-1-22-2-", 0), 0u);
  EXPECT_EQ(registryString("SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config", "DatabaseEngineType"), "MSDE");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (instanceKey + "\\MSSQLServer").c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD mode = 0, size = sizeof mode;
  EXPECT_EQ(RegQueryValueExA(key, "LoginMode", nullptr, nullptr, reinterpret_cast<BYTE*>(&mode), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(double_->startAttempts("MSSQL$VUVADE_DE"), 2);  // started, then restarted by the login-mode step
  std::string unit;
  ASSERT_TRUE(platform::find_service_unit("MSSQL$VUVADE_DE", unit));
  const platform::UnitFile file = platform::UnitFile::parse(vault_test::file_contents(units_ + "/" + unit));
  EXPECT_EQ(file.get("Service", "User").value_or(""), "postgres");
  EXPECT_EQ(file.get("Service", "ExecStart").value_or(""),
            "\"/usr/bin/pg_ctlcluster\" \"--foreground\" \"15\" \"vuvade_de\" \"start\"");

  // "sa" logs in with its password and may not make roles.
  EXPECT_TRUE(saLogsIn("Sa-Pass-1"));
  EXPECT_FALSE(saLogsIn("Sa-Pass-2"));
  {
    Sql::Connection connection("Data Source=.\\VUVADE_DE;User ID=sa;Password=Sa-Pass-1;Initial Catalog=master;");
    connection.open();
    Sql::Command command(connection, "CREATE ROLE intruder");
    EXPECT_THROW(command.executeNonQuery(), Sql::Error);
    // Its socket only: no TCP port that another cluster may hold.
    EXPECT_EQ(Sql::Command(connection, "SHOW listen_addresses").executeScalar().value_or("?"), "");
  }

  // A second install runs nothing.
  EXPECT_NE(InstallDatabaseInstance(1, folder_.c_str(), "Sa-Pass-1"), 0);
  EXPECT_NE(errors().find("Instance 'VUVADE_DE' is already installed"), std::string::npos);

  // The vault database, before and after.
  EXPECT_EQ(DoesVUVADE_DEContainVault(), 0);
  EXPECT_EQ(GetInstalledVaultDatabaseInformation(), 1);
  {
    Sql::Connection connection(Corvell::vaultMasterConnection());
    connection.open();
    Sql::Command(connection, "CREATE DATABASE \"Vault\" OWNER sa").executeNonQuery();
  }
  EXPECT_EQ(DoesVUVADE_DEContainVault(), 1);

  // A new password.
  EXPECT_EQ(ChangeSAPassword("Sa-Pass-2"), 0);
  EXPECT_TRUE(saLogsIn("Sa-Pass-2"));
  EXPECT_FALSE(saLogsIn("Sa-Pass-1"));

  // The installer's sessions in the vault database log in as its owner with
  // the password the vault's programs are configured with, over the rules
  // the install wrote; so does the restore after a failed upgrade.
  ASSERT_EQ(CreateConfigFile("Sa-Pass-2"), 0) << errors();
  EXPECT_TRUE(
      Corvell::DBConfigurator().executeQuery("CREATE TABLE made139 AS SELECT session_user::text AS who", "Vault"));
  vault_test::make_dirs(vault_test::root() + "/drives/c/Srv");
  const std::string root = "C:\\Srv";
  ASSERT_EQ(
      _WriteRegVal(Corvell::kVaultConfigKey, "ServerRootDirectory", REG_SZ,
                   reinterpret_cast<const unsigned char*>(root.c_str()), static_cast<std::uint32_t>(root.size() + 1)),
      1);
  ASSERT_EQ(BackupDatabase(), 0) << errors();
  EXPECT_TRUE(Corvell::DBConfigurator().executeQuery("INSERT INTO made139 VALUES ('after')", "Vault"));
  EXPECT_EQ(RollbackInstallation(), 0) << errors();
  {
    Sql::Connection connection("Data Source=.\\VUVADE_DE;User ID=sa;Password=Sa-Pass-2;Initial Catalog=Vault;");
    connection.open();
    EXPECT_EQ(Sql::Command(connection, "SELECT string_agg(who, ',') FROM made139").executeScalar().value_or(""), "sa");
    EXPECT_EQ(
        Sql::Command(connection, "SELECT rolsuper FROM pg_roles WHERE rolname = 'sa'").executeScalar().value_or(""),
        "f");
  }

  // Upgrade 1 -> 2: the recorded edition changes; MSDE is no target.
  EXPECT_EQ(UpgradeDataBaseEngine(2), 0) << errors();
  EXPECT_EQ(GetCurrentDatabaseServerType(), 2);
  EXPECT_NE(UpgradeDataBaseEngine(1), 0);
  EXPECT_NE(errors().find("MSDE engine upgrade is not supported"), std::string::npos);

  // No password in the log or the error list.
  const std::string log = corvell_testing::installationLog(log_);
  for (const char* secret : {"Sa-Pass-1", "Sa-Pass-2"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(errors().find(secret), std::string::npos);
  }

  // Removed: stopped, dropped, unrecorded, the media left in the
  // temporary folder purged.
  char temporary[MAX_PATH + 1];
  ASSERT_GT(GetTempPathA(sizeof temporary, temporary), 0u);
  std::string media;
  bool exists = false;
  ASSERT_TRUE(platform::to_posix_path(std::string(temporary) + "SQLExpress", media, exists));
  vault_test::make_dirs(media + "/setup");
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  EXPECT_NE(::access(media.c_str(), F_OK), 0);
  EXPECT_EQ(double_->processOf("MSSQL$VUVADE_DE"), -1);
  EXPECT_FALSE(platform::find_service_unit("MSSQL$VUVADE_DE", unit));
  EXPECT_NE(::access((conf_ + "/15/vuvade_de").c_str(), F_OK), 0);
  EXPECT_EQ(IsVUVADE_DEInstalled(), 0);
  EXPECT_FALSE(Corvell::findDatabaseInstance("VUVADE_DE"));
  EXPECT_NE(UninstallDatabaseInstance(), 0);
  EXPECT_NE(errors().find("Instance VUVADE_DE is not installed"), std::string::npos);
}

// A folder of someone else's (the administrator's, or one a link leads to)
// is never given to the cluster's account or changed, whether the install
// is refused or not; every refusal comes before the first change.
TEST_F(DatabaseEngine, FoldersItDidNotMakeKeepTheirOwnerAndMode) {
  const std::string locked = folder_ + "/locked";  // root's, 0700: no way in for the cluster
  vault_test::make_dirs(locked);
  ::chmod(locked.c_str(), 0700);
  const std::string longName = folder_ + "/" + std::string(80, 'd');
  vault_test::make_dirs(longName);
  ::chmod(longName.c_str(), 0700);
  const std::string longLink = folder_ + "/" + std::string(80, 'l');
  ASSERT_EQ(::symlink(locked.c_str(), longLink.c_str()), 0);
  const std::string holding = folder_ + "/holding";  // its "data" leads to the locked folder
  vault_test::make_dirs(holding);
  ASSERT_EQ(::symlink(locked.c_str(), (holding + "/data").c_str()), 0);
  struct Case {
    std::string folder;
    std::uint32_t code;
    const char* text;
  };
  for (const Case& c : {Case{longName, 206, "is too long for the engine's socket"},
                        Case{longLink, 206, "is too long for the engine's socket"},
                        Case{locked, 5, "cannot reach the folder"}, Case{holding, 183, "already holds"}}) {
    EXPECT_EQ(static_cast<std::uint32_t>(InstallDatabaseInstance(1, c.folder.c_str(), "Sa-Pass-1")), c.code)
        << c.folder;
    EXPECT_NE(errors().find(c.text), std::string::npos) << errors();
    for (const std::string& untouched : {locked, longName}) {
      struct stat seen;
      ASSERT_EQ(::lstat(untouched.c_str(), &seen), 0);
      EXPECT_EQ(seen.st_uid, 0u) << c.folder;
      EXPECT_EQ(seen.st_mode & 07777, 0700u) << c.folder;
      EXPECT_TRUE(emptyFolder(untouched)) << c.folder;
    }
    EXPECT_NE(::access((holding + "/run").c_str(), F_OK), 0);
    expectNothingLeft();
  }
  EXPECT_EQ(corvell_testing::installationLog(log_).find("Running the process"), std::string::npos)
      << corvell_testing::installationLog(log_);
}

// Where systemd does not run, the failure says that the service manager
// cannot be reached, in systemctl's words; and the install can be run
// again once it can.
TEST_F(DatabaseEngine, AnUnreachableServiceManagerIsNamed) {
  if (::access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs here";
  platform::set_service_manager(nullptr);
  EXPECT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 1722);
  const std::string log = corvell_testing::installationLog(log_);
  for (const std::string& text : {errors(), log}) {
    EXPECT_NE(
        text.find("Could not install the service MSSQL$VUVADE_DE: the service manager cannot be reached (systemctl: "),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("timely fashion"), std::string::npos) << text;
  }
  expectNothingLeft();
  platform::set_service_manager(double_);
  EXPECT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  EXPECT_TRUE(saLogsIn("Sa-Pass-1"));
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
}

// A refusal reports its own cause, not a last error left by an earlier call.
TEST_F(DatabaseEngine, RefusalsGiveTheirOwnCause) {
  struct Case {
    const char* what;
    int (*call)(const char* folder);
    std::uint32_t code;
  };
  for (const Case& c :
       {Case{"uninstall", [](const char*) { return UninstallDatabaseInstance(); }, ERROR_SERVICE_DOES_NOT_EXIST},
        Case{"type 0", [](const char* folder) { return InstallDatabaseInstance(0, folder, "Sa-Pass-1"); },
             ERROR_NOT_SUPPORTED},
        Case{"type 5", [](const char* folder) { return InstallDatabaseInstance(5, folder, "Sa-Pass-1"); },
             ERROR_INVALID_PARAMETER},
        Case{"MSDE upgrade", [](const char*) { return UpgradeDataBaseEngine(1); }, ERROR_NOT_SUPPORTED}}) {
    SetLastError(ERROR_ALREADY_EXISTS);
    EXPECT_EQ(static_cast<std::uint32_t>(c.call(folder_.c_str())), c.code) << c.what;
    EXPECT_EQ(errors().find("Cannot create a file when that file already exists"), std::string::npos) << c.what;
  }
}

// initdb's own reason for a failure (a full drive, here a small mount point
// of the administrator's) reaches the installation log; the password does
// not, and the failed install leaves nothing that blocks the next one.
TEST_F(DatabaseEngine, AToolsReasonReachesTheLog) {
  const std::string small = folder_ + "/small";
  vault_test::make_dirs(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) GTEST_SKIP() << "tmpfs cannot be mounted";
  mounts_.push_back(small);
  EXPECT_EQ(InstallDatabaseInstance(2, small.c_str(), "Sa-Pass-1"), 1) << errors();
  EXPECT_NE(errors().find("Database installer returned error code 1"), std::string::npos) << errors();
  EXPECT_NE(corvell_testing::installationLog(log_).find("No space left on device"), std::string::npos)
      << corvell_testing::installationLog(log_);
  expectNoSecret("Sa-Pass-1");
  expectNothingLeft();
  EXPECT_TRUE(emptyFolder(small));
  struct stat seen;
  ASSERT_EQ(::stat(small.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_uid, 0u);
  EXPECT_EQ(seen.st_mode & 07777, 0755u);
  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-2"), 0) << errors();
  EXPECT_TRUE(saLogsIn("Sa-Pass-2"));
  expectNoSecret("Sa-Pass-2");
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
}

// An install that fails late (its service refuses to start) takes back its
// cluster, service and records: the instance is not half there, and the
// next install succeeds.
TEST_F(DatabaseEngine, AFailedInstallCanBeRunAgain) {
  double_->refuseStarts("MSSQL$VUVADE_DE", 4, ERROR_ACCESS_DENIED);  // the first try and its three retries
  EXPECT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 5);
  EXPECT_NE(errors().find("Could not start the service MSSQL$VUVADE_DE"), std::string::npos) << errors();
  expectNothingLeft();
  for (const char* own : {"/data", "/run", "/vuvade_de.log"}) {
    EXPECT_NE(::access((folder_ + own).c_str(), F_OK), 0) << own;
  }
  EXPECT_NE(UninstallDatabaseInstance(), 0);
  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  EXPECT_EQ(IsVUVADE_DEInstalled(), 1);
  EXPECT_TRUE(saLogsIn("Sa-Pass-1"));
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  expectNothingLeft();
}

// Orphans of this process's children come here while it lives, so that a
// killed install's tools can be waited for.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // Kills, once a killed installer is gone, the tools it ran as the
  // cluster's account, each in a session of its own, which came here, with
  // whatever they started there, and waits for them.
  static void killToolsLeft() {
    for (bool found = true; found;) {
      found = false;
      DIR* processes = ::opendir("/proc");
      if (!processes) return;
      while (const dirent* entry = ::readdir(processes)) {
        const pid_t pid = std::atoi(entry->d_name);
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (pid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0, group = 0;
        if (!(fields >> state >> parent >> group) || parent != ::getpid() || group == ::getpgrp()) continue;
        ::kill(-group, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        found = true;
      }
      ::closedir(processes);
    }
  }
};

// An install killed at a random moment of any of its steps (a real SIGKILL
// of the installing process and of the tools and server it started) is
// taken back by the next install, or by an uninstall, from its journal: no
// hand cleaning, and one whole instance at the end.
TEST_F(DatabaseEngine, AnInstallKilledAnywhereIsTakenBackByTheNext) {
  const std::string setupKey = std::string(Corvell::kSqlServerKey) + "\\VUVADE_DE\\Setup";
  platform::set_service_unit_directory(units_);
  // Each moment is seen from outside, and none is seen in what the moment
  // before it leaves behind.
  struct Moment {
    const char* what;
    std::function<bool()> reached;
    int from, to;  // the kill comes this many milliseconds later
  };
  const Moment moments[] = {
      {"making its folders", [&] { return ::access((folder_ + "/data").c_str(), F_OK) == 0; }, 0, 2},
      {"running pg_createcluster", [&] { return ::access((conf_ + "/15/vuvade_de").c_str(), F_OK) == 0; }, 0, 600},
      {"starting its service",
       [] {
         std::string unit;
         return platform::find_service_unit("MSSQL$VUVADE_DE", unit);
       },
       0, 100},
      {"restarting for mixed logins", [&] { return !registryString(setupKey, "SQLGroup").empty(); }, 0, 20},
  };
  std::mt19937 random(std::random_device{}());
  const Subreaper reaper;
  bool cut = false;
  for (const Moment& moment : moments) {
    const int delay = std::uniform_int_distribution<int>(moment.from, moment.to)(random);
    SCOPED_TRACE(std::string(moment.what) + ", killed " + std::to_string(delay) + " ms in");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setpgid(0, 0);
      ::_exit(InstallDatabaseInstance(1, folder_.c_str(), "Sa-Pass-1") == 0 ? 0 : 1);
    }
    ::setpgid(child, child);
    int status = 0;
    bool ended = false;
    while (!moment.reached() && !(ended = ::waitpid(child, &status, WNOHANG) == child)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(ended) << "the install ended first (" << status << "): " << corvell_testing::installationLog(log_);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(-child, SIGKILL);
    // The whole group: the installer, and the server it started; then the
    // tools it ran.
    for (pid_t gone; (gone = ::waitpid(-child, &status, 0)) > 0 || errno == EINTR;) {
      if (gone == child) cut = WIFSIGNALED(status);
      if (gone == child && WIFEXITED(status)) {
        // Too late for this moment: a whole install, removed as usual.
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_EQ(UninstallDatabaseInstance(), 0) << errors();
      }
    }
    Subreaper::killToolsLeft();
  }
  // An uninstall takes back the last one, which had listed the instance,
  // then answers as it would.
  if (cut) {
    EXPECT_EQ(IsDatabaseServerExisting("VUVADE_DE"), 1);
  }
  EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()), ERROR_SERVICE_DOES_NOT_EXIST) << errors();
  EXPECT_NE(errors().find("Instance VUVADE_DE is not installed"), std::string::npos) << errors();
  expectNothingLeft();
  EXPECT_TRUE(emptyFolder(folder_));

  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-2"), 0) << errors();
  EXPECT_EQ(IsVUVADE_DEInstalled(), 1);
  EXPECT_TRUE(saLogsIn("Sa-Pass-2"));
  const std::vector<std::string> listed = Corvell::installedInstances();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "VUVADE_DE"), 1);
  for (const char* own : {"/data", "/run", "/vuvade_de.log"}) {
    EXPECT_EQ(::access((folder_ + own).c_str(), F_OK), 0) << own;
  }
  EXPECT_NE(::access(journalFile().c_str(), F_OK), 0);
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  expectNothingLeft();
  EXPECT_TRUE(emptyFolder(folder_));
}

// A journal that is cut, damaged, open to others or written for another
// cluster configuration is refused whole by the install and the uninstall,
// which say so, and nothing it names is removed. A whole one is obeyed,
// but only for what it records as the install's own making.
TEST_F(DatabaseEngine, AJournalThatCannotBeTrustedIsRefused) {
  using Kind = Corvell::InstallStep::Kind;
  const std::string data = folder_ + "/data", run = folder_ + "/run", other = folder_ + "/other";
  for (const std::string& made : {data, run, other}) ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
  ::chmod(other.c_str(), 0755);
  const auto journalFor = [&](const std::string& configuration) {
    Corvell::InstallJournal journal = Corvell::InstallJournal::begin("VUVADE_DE", configuration);
    journal.steps = {madeStep(Kind::Folder, other), madeStep(Kind::Tree, data), madeStep(Kind::Folder, run),
                     madeStep(Kind::Registry, "")};
    journal.steps[0].made = false;  // cut before it was recorded, and not as the install leaves it
    journal.steps[2].inode ^= 1;    // another folder than the one it made
    return journal.text();
  };
  const std::string good = journalFor(conf_ + "/15/vuvade_de");
  std::string damaged = good;
  damaged[damaged.find("/data")] = 'D';
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    const char* why;
  };
  for (const Case& c : {Case{"cut", good.substr(0, good.size() - 4), 0600, "its last line is cut"},
                        Case{"damaged", damaged, 0600, "it is cut or damaged"},
                        Case{"open to others", good, 0644, "it is not this account's own"},
                        Case{"another configuration", journalFor("/etc/elsewhere/15/vuvade_de"), 0600,
                             "it is for another instance or cluster configuration"}}) {
    writeJournal(c.text, c.mode);
    for (const std::function<int()>& call :
         std::vector<std::function<int()>>{[&] { return InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"); },
                                           [] { return UninstallDatabaseInstance(); }}) {
      EXPECT_EQ(static_cast<DWORD>(call()), ERROR_INVALID_DATA) << c.what;
      for (const char* text : {"The installation journal '", c.why, "nothing was taken back"}) {
        EXPECT_NE(errors().find(text), std::string::npos) << c.what << ": " << errors();
      }
      for (const std::string& kept : {data, run, other}) EXPECT_EQ(::access(kept.c_str(), F_OK), 0) << c.what;
      EXPECT_EQ(vault_test::file_contents(journalFile()), c.text) << c.what;
    }
  }
  EXPECT_EQ(corvell_testing::installationLog(log_).find("Running the process"), std::string::npos);

  writeJournal(good);
  EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()), ERROR_SERVICE_DOES_NOT_EXIST) << errors();
  EXPECT_NE(::access(data.c_str(), F_OK), 0);
  EXPECT_EQ(::access(run.c_str(), F_OK), 0);
  EXPECT_EQ(::access(other.c_str(), F_OK), 0);
  EXPECT_NE(::access(journalFile().c_str(), F_OK), 0);
}

// A cluster tool that a killed install started outlives it; while it still
// works on the install's data folder the take-back waits (the call is
// refused as busy, nothing removed), and runs once the tool has ended.
TEST_F(DatabaseEngine, ATakeBackWaitsForTheToolsOfTheCutInstall) {
  const std::string data = folder_ + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  Corvell::InstallJournal journal = Corvell::InstallJournal::begin("VUVADE_DE", conf_ + "/15/vuvade_de");
  journal.steps = {madeStep(Corvell::InstallStep::Kind::Tree, data)};
  writeJournal(journal.text());
  // A shell that calls itself pg_createcluster, as the tool is called, until its input ends.
  const std::vector<std::string> tool = {"/usr/bin/pg_createcluster", "-c", "read line; true",
                                         "pg_createcluster",          "-d", data};
  vault_test::HeldProgram held("/bin/bash", tool);
  const pid_t child = held.pid();
  ASSERT_GT(child, 0);
  std::vector<std::string> arguments;
  while (!platform::process_arguments(static_cast<DWORD>(child), arguments) || arguments != tool) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(static_cast<DWORD>(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1")), ERROR_BUSY);
  EXPECT_NE(errors().find("still runs (process " + std::to_string(child) + ")"), std::string::npos) << errors();
  EXPECT_EQ(::access(data.c_str(), F_OK), 0);
  EXPECT_EQ(::access(journalFile().c_str(), F_OK), 0);
  ASSERT_TRUE(held.end());
  EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()), ERROR_SERVICE_DOES_NOT_EXIST) << errors();
  EXPECT_NE(::access(data.c_str(), F_OK), 0);
  EXPECT_NE(::access(journalFile().c_str(), F_OK), 0);
}

// An uninstall killed at a random moment of any of its steps (a real
// SIGKILL of the uninstalling process and of the tools and server it runs)
// is finished by the next uninstall, or by an install, from its journal:
// the engine it stopped no longer tells its type, yet no hand cleaning is
// needed, and a whole instance can be installed again.
TEST_F(DatabaseEngine, AnUninstallKilledAnywhereIsFinishedByTheNext) {
  platform::set_service_unit_directory(units_);
  struct Moment {
    const char* what;
    std::function<bool()> reached;
    int from, to;       // the kill comes this many milliseconds later
    bool installAfter;  // the next call is an install, not an uninstall
  };
  // Each moment, once reached, stays reached until the uninstall ends, so
  // that no poll can miss it.
  const auto serviceGone = [] {
    std::string unit;
    return !platform::find_service_unit("MSSQL$VUVADE_DE", unit);
  };
  const Moment moments[] = {
      {"asking the engine's type", [] { return true; }, 0, 40, false},
      {"removing its service", [&] { return ::access(journalFile().c_str(), F_OK) == 0 || serviceGone(); }, 0, 40,
       false},
      {"removing what the cluster's tools left", [&] { return ::access((conf_ + "/15/vuvade_de").c_str(), F_OK) != 0; },
       0, 3, false},
      {"dropping the cluster", serviceGone, 0, 400, true},  // last: the install that follows ends the test
  };
  std::mt19937 random(std::random_device{}());
  const Subreaper reaper;
  for (const Moment& moment : moments) {
    const int delay = std::uniform_int_distribution<int>(moment.from, moment.to)(random);
    SCOPED_TRACE(std::string(moment.what) + ", killed " + std::to_string(delay) + " ms in");
    int installed[2];
    ASSERT_EQ(::pipe(installed), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setpgid(0, 0);
      ::close(installed[0]);
      if (InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1") != 0) ::_exit(2);
      const char done = 'i';
      if (::write(installed[1], &done, 1) != 1) ::_exit(3);
      ::_exit(UninstallDatabaseInstance() == 0 ? 0 : 1);
    }
    ::setpgid(child, child);
    ::close(installed[1]);
    char done = 0;
    const bool began = ::read(installed[0], &done, 1) == 1;
    ::close(installed[0]);
    int status = 0;
    bool ended = false;
    while (began && !moment.reached() && !(ended = ::waitpid(child, &status, WNOHANG) == child)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!began) ::waitpid(child, &status, 0);
    ASSERT_TRUE(began) << "the install failed (" << status << "): " << corvell_testing::installationLog(log_);
    ASSERT_FALSE(ended) << "the uninstall ended first (" << status << ")";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(-child, SIGKILL);
    // The whole group: the uninstaller and the server; then its tools.
    bool cut = true;
    for (pid_t gone; (gone = ::waitpid(-child, &status, 0)) > 0 || errno == EINTR;) {
      if (gone == child && WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);  // too late for this moment: a whole uninstall
        cut = false;
      }
    }
    Subreaper::killToolsLeft();
    const bool journal = ::access(journalFile().c_str(), F_OK) == 0;
    const bool listed = IsDatabaseServerExisting("VUVADE_DE") == 1;
    SCOPED_TRACE(std::string(journal ? "with" : "without") + " its journal, " + (listed ? "" : "not ") + "listed");
    if (moment.installAfter && (journal || !listed)) {
      ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-2"), 0) << errors();
      EXPECT_TRUE(saLogsIn("Sa-Pass-2"));
      const std::vector<std::string> names = Corvell::installedInstances();
      EXPECT_EQ(std::count(names.begin(), names.end(), "VUVADE_DE"), 1);
      EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
    } else {
      // What a cut removal has begun (or not yet) is finished.
      EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()),
                journal || listed ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST)
          << errors() << (cut ? "" : " (not cut)");
    }
    expectNothingLeft();
    EXPECT_TRUE(emptyFolder(folder_));
    if (HasFailure()) return;
  }
}

// An engine that answers is asked its type, and one that says it is of
// another type stays; one whose account stops the server process that is
// asked leaves the uninstall failing at the statement's bound, before its
// journal; a stopped engine tells nothing, and is removed as the install
// recorded it, or not at all where the record is gone.
TEST_F(DatabaseEngine, AStoppedEngineIsRemovedAsInstalled) {
  const std::string engineTypeKey = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";
  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  ASSERT_EQ(registryString(engineTypeKey, "DatabaseEngineType"), "SQLEXPRESS");
  {
    Sql::Connection connection(Corvell::vaultMasterConnection());
    connection.open();
    Sql::Command(connection, "UPDATE vault_server_properties SET value = 'Enterprise Edition' WHERE name = 'edition'")
        .executeNonQuery();
  }
  const auto expectRefused = [&](const char* what) {
    EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()), ERROR_NOT_SUPPORTED) << what << ": " << errors();
    EXPECT_NE(errors().find("Instance VUVADE_DE engine type is not supported"), std::string::npos) << what;
    EXPECT_EQ(::access((conf_ + "/15/vuvade_de/postgresql.conf").c_str(), F_OK), 0) << what;
    EXPECT_EQ(::access((folder_ + "/data/PG_VERSION").c_str(), F_OK), 0) << what;
    EXPECT_EQ(IsVUVADE_DEInstalled(), 1) << what;
    EXPECT_NE(::access(journalFile().c_str(), F_OK), 0) << what;
  };
  expectRefused("another type, running");
  {
    // The question waits for a lock held here until its server process is
    // stopped, so that it is stopped with the question unanswered.
    Sql::Connection holder(Corvell::vaultMasterConnection()), watcher(Corvell::vaultMasterConnection());
    holder.open();
    watcher.open();  // outside the holder's transaction, which sees the activity as it first was
    Sql::Command(holder, "BEGIN").executeNonQuery();
    Sql::Command(holder, "LOCK TABLE vault_server_properties IN ACCESS EXCLUSIVE MODE").executeNonQuery();
    vault_test::ForkedChild uninstall([](vault_test::ForkedChild&) {
      // Its statements are given up on in tenths of their bounds: still
      // seconds for those the server answers.
      Sql::setBoundSecond(std::chrono::milliseconds(100));
      return static_cast<DWORD>(UninstallDatabaseInstance()) == ERROR_TIMEOUT ? 0 : 1;
    });
    int asked = 0;
    for (int tries = 0; asked <= 0 && tries < 3000; ++tries) {
      asked = std::atoi(Sql::Command(watcher, "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock'")
                            .executeScalar()
                            .value_or("")
                            .c_str());
      if (asked <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(asked, 0);
    EXPECT_TRUE(asked > 0 && ::kill(asked, SIGSTOP) == 0);
    Sql::Command(holder, "COMMIT").executeNonQuery();
    EXPECT_EQ(uninstall.wait_for(60), 0) << corvell_testing::installationLog(log_);
    if (asked > 0) ::kill(asked, SIGCONT);
  }
  EXPECT_NE(corvell_testing::installationLog(log_).find(
                "Failed to uninstall the database instance 'VUVADE_DE': Timeout expired: the server did not answer "
                "within the statement's time-out of 30 seconds and 5 more; a cancel was asked and its connection "
                "closed, and whether the server committed it is unknown: 'SELECT CASE serverproperty('********')"),
            std::string::npos)
      << corvell_testing::installationLog(log_);
  EXPECT_EQ(IsVUVADE_DEInstalled(), 1);
  EXPECT_EQ(::access((folder_ + "/data/PG_VERSION").c_str(), F_OK), 0);
  EXPECT_NE(::access(journalFile().c_str(), F_OK), 0);
  ASSERT_EQ(StopService("MSSQL$VUVADE_DE"), 0) << errors();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, engineTypeKey.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(key, "DatabaseEngineType"), ERROR_SUCCESS);
  expectRefused("stopped, no type recorded");
  const char express[] = "SQLEXPRESS";
  ASSERT_EQ(
      RegSetValueExA(key, "DatabaseEngineType", 0, REG_SZ, reinterpret_cast<const BYTE*>(express), sizeof express),
      ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  expectNothingLeft();
  EXPECT_TRUE(emptyFolder(folder_));
}

// A journal of the installer's own whose configuration step names a folder
// other than the journal's cluster configuration (a stand-in for /etc here)
// leaves that folder and says so; the journal's own folder is taken back.
TEST_F(DatabaseEngine, AConfigurationStepTakesBackOnlyTheJournalsOwnFolder) {
  using Kind = Corvell::InstallStep::Kind;
  const std::string own = conf_ + "/15/vuvade_de", standIn = folder_ + "/etc";
  vault_test::make_dirs(own);
  vault_test::make_dirs(standIn);
  vault_test::write_file(standIn + "/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  Corvell::InstallJournal journal = Corvell::InstallJournal::begin("VUVADE_DE", own);
  journal.steps = {madeStep(Kind::Configuration, standIn), madeStep(Kind::Configuration, own)};
  for (Corvell::InstallStep& step : journal.steps) step.made = false;  // the tools make it: no identity
  writeJournal(journal.text());
  EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()), ERROR_SERVICE_DOES_NOT_EXIST) << errors();
  EXPECT_EQ(vault_test::file_contents(standIn + "/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
  EXPECT_NE(::access(own.c_str(), F_OK), 0);
  EXPECT_NE(corvell_testing::installationLog(log_).find(
                "Left the folder '" + standIn + "': it is not the cluster configuration folder the journal names"),
            std::string::npos)
      << corvell_testing::installationLog(log_);
  EXPECT_NE(::access(journalFile().c_str(), F_OK), 0);
}

// The cluster's settings file lies in a folder of the cluster's account: a
// FIFO there (which would block a reader for ever, and with it the
// instance's lock), a link, or a file too large to be its tools' is not
// the install's, so the cluster and its configuration stay; the take-back
// ends, and what the journal records as the install's own still goes. A
// removal (its settings changed after it began) leaves them too, but fails
// naming them and keeps its journal, and the removal is finished by an
// uninstall once the settings are a file again.
TEST_F(DatabaseEngine, ClusterSettingsThatAreNoRegularFileAreLeft) {
  using Kind = Corvell::InstallStep::Kind;
  const std::string own = conf_ + "/15/vuvade_de", data = folder_ + "/data", settings = own + "/postgresql.conf";
  const std::string naming = "data_directory = '" + data + "'\n";
  const std::string elsewhere = folder_ + "/elsewhere.conf";
  vault_test::write_file(elsewhere, naming);
  struct Case {
    const char* what;
    std::function<bool()> make;
    const char* why;
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(settings.c_str(), 0644) == 0; }, "it is not a file"},
      {"a link", [&] { return ::symlink(elsewhere.c_str(), settings.c_str()) == 0; }, "it is a link"},
      {"a file too large",
       [&] {
         vault_test::write_file(settings, naming);
         return ::truncate(settings.c_str(), 4 << 20) == 0;
       },
       "it is too large"},
  };
  for (const Case& c : cases) {
    vault_test::make_dirs(own);
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0) << c.what;
    ASSERT_TRUE(c.make()) << c.what;
    Corvell::InstallJournal journal = Corvell::InstallJournal::begin("VUVADE_DE", own);
    journal.steps = {madeStep(Kind::Tree, data), madeStep(Kind::Configuration, own), madeStep(Kind::Cluster, "")};
    journal.steps[1].made = false;
    writeJournal(journal.text());
    vault_test::ForkedChild uninstall(
        [](vault_test::ForkedChild&) { return UninstallDatabaseInstance() == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : 1; });
    EXPECT_EQ(uninstall.wait_for(30), 0) << c.what;
    struct stat seen;
    EXPECT_EQ(::lstat(settings.c_str(), &seen), 0) << c.what;
    EXPECT_NE(::access(data.c_str(), F_OK), 0) << c.what;
    EXPECT_NE(::access(journalFile().c_str(), F_OK), 0) << c.what;
    const std::string log = corvell_testing::installationLog(log_);
    for (const std::string& left : {std::string("Left the database cluster: "), "Left the folder '" + own + "': "}) {
      EXPECT_NE(log.find(left + "its settings file is not the cluster tools' own: " + c.why), std::string::npos)
          << c.what << ": " << log;
    }

    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0) << c.what;
    Corvell::InstallJournal removal = Corvell::InstallJournal::begin("VUVADE_DE", own);
    removal.removedEngineType = 2;
    removal.steps = {madeStep(Kind::Registry, ""), madeStep(Kind::Tree, data), madeStep(Kind::Configuration, own),
                     madeStep(Kind::Cluster, ""), madeStep(Kind::Service, "")};
    removal.steps[2].made = false;
    writeJournal(removal.text());
    vault_test::ForkedChild refused(
        [](vault_test::ForkedChild&) { return UninstallDatabaseInstance() == ERROR_INVALID_DATA ? 0 : 1; });
    EXPECT_EQ(refused.wait_for(30), 0) << c.what << ": " << corvell_testing::installationLog(log_);
    for (const std::string& kept : {settings, data, journalFile()}) {
      EXPECT_EQ(::lstat(kept.c_str(), &seen), 0) << c.what << ": " << kept;
    }
    EXPECT_NE(
        corvell_testing::installationLog(log_).find(
            "Left the database cluster 15/vuvade_de ('" + own + "', data '" + data +
            "'): its settings file is not the cluster tools' own: " + c.why + "; uninstall again once that is mended"),
        std::string::npos)
        << c.what;
    vault_test::runProgram({"/bin/rm", "-rf", "--", settings.c_str()});
    vault_test::write_file(settings, naming);
    EXPECT_EQ(UninstallDatabaseInstance(), 0) << c.what << ": " << errors();
    for (const std::string& gone : {own, data, journalFile()}) {
      EXPECT_NE(::access(gone.c_str(), F_OK), 0) << c.what << ": " << gone;
    }
    vault_test::runProgram({"/bin/rm", "-rf", "--", own.c_str(), data.c_str()});
  }
  // The instance's lock was let go.
  EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()), ERROR_SERVICE_DOES_NOT_EXIST) << errors();
}

// What the cluster's tools leave in the socket and configuration folders is
// removed as root in folders the cluster's account can change while they
// go: its process that swaps its own folder there for a link to root's
// folder while the walk is in it, or removes that folder's entries itself,
// and a tree nested past PATH_MAX, redirect nothing and leave nothing,
// whether a removal is finished or an install taken back.
TEST_F(DatabaseEngine, RemovalsWalkPastWhatTheClusterAccountDoesInItsFolders) {
  using Kind = Corvell::InstallStep::Kind;
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  const std::string run = folder_ + "/run", own = conf_ + "/15/vuvade_de";
  const std::string spare = folder_ + "/spare", root = folder_ + "/root";  // the account's, root's
  constexpr int kFiles = 300;
  vault_test::make_dirs(root);
  vault_test::make_dirs(conf_ + "/15");
  ASSERT_EQ(::chmod((conf_ + "/15").c_str(), 0755), 0);  // as the tools leave it
  struct Case {
    const char* what;
    std::string folder;  // the cluster account's, where it works against the walk
    bool attack;
    vault_test::TreeAttack how;
    bool removal;  // a removal's journal, else an install's
  };
  const Case cases[] = {
      {"a swap in the socket folder", run, true, vault_test::TreeAttack::SwapForLink, true},
      {"a swap in the configuration folder", own, true, vault_test::TreeAttack::SwapForLink, true},
      {"a swap in an install's socket folder", run, true, vault_test::TreeAttack::SwapForLink, false},
      {"entries removed in the socket folder", run, true, vault_test::TreeAttack::RemoveEntries, true},
      {"a tree past PATH_MAX", run, false, vault_test::TreeAttack::SwapForLink, true},
      {"an install's tree past PATH_MAX", own, false, vault_test::TreeAttack::SwapForLink, false},
  };
  std::vector<std::string> untimed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever the case before left, a case not run included.
    vault_test::runProgram({"/bin/rm", "-rf", "--", run.c_str(), own.c_str(), spare.c_str()});
    ASSERT_TRUE(vault_test::makeNumberedFiles(root, kFiles));
    for (const std::string& made : {run, own, spare}) {
      vault_test::make_dirs(made);
      ASSERT_EQ(::chown(made.c_str(), postgres->pw_uid, postgres->pw_gid), 0);
    }
    Corvell::InstallJournal journal = Corvell::InstallJournal::begin("VUVADE_DE", own);
    journal.removedEngineType = c.removal ? 2 : 0;
    journal.steps = {madeStep(Kind::Registry, ""), madeStep(Kind::Tree, run), madeStep(Kind::Configuration, own)};
    journal.steps[2].made = false;  // the tools make it: no identity
    writeJournal(journal.text());
    // A removal's journal finished answers as a whole removal; an install's
    // taken back leaves no instance to remove.
    const DWORD answer = c.removal ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
    const auto uninstall = [answer] { return static_cast<DWORD>(UninstallDatabaseInstance()) == answer ? 0 : 1; };
    int walked = -1;
    if (c.attack) {
      vault_test::TreeAdversary adversary({"postgres", c.how, c.folder + "/folder", kFiles, spare + "/link", root});
      ASSERT_TRUE(adversary.ready());
      const int attacked = adversary.against(uninstall, walked);
      if (attacked == vault_test::TreeAdversary::kNoHold) {
        untimed.push_back(c.what);
        continue;
      }
      EXPECT_EQ(attacked, 0);
    } else {
      ASSERT_TRUE(vault_test::makeDeepTreeAs("postgres", c.folder, 30, 200));
      vault_test::ForkedChild child([&](vault_test::ForkedChild&) { return uninstall(); });
      walked = child.wait_for(60);
    }
    EXPECT_EQ(walked, 0) << corvell_testing::installationLog(log_);
    EXPECT_EQ(vault_test::numberedFilesIn(root, kFiles), kFiles);
    for (const std::string& gone : {run, own, journalFile()}) EXPECT_NE(::access(gone.c_str(), F_OK), 0) << gone;
  }
  if (!untimed.empty()) GTEST_SKIP() << "fanotify cannot time the swaps here: " << untimed.size() << " cases not run";
}

// The cluster's settings replaced by its account (a FIFO, a link to a copy
// of them, a dangling link, a file too large, a folder), or naming as the
// data folder one that is not that account's, or none: the uninstall cannot
// tell what the cluster's tools would drop, so it leaves the instance whole
// and fails, naming the cluster and why. Once the settings are mended, an
// uninstall removes everything.
// A server that does not stop fails it too: the account stops its own and
// names in the pid file a process of its own that ignores pg_ctl's stop;
// pg_ctl is stopped at its time limit, and the uninstall fails naming it,
// its journal kept. The account then makes the pid file a FIFO, on which
// pg_ctl would wait for ever: it names no server, and the next uninstall
// finishes.
TEST_F(DatabaseEngine, AnUninstallThatWouldLeaveTheClusterFails) {
  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  const passwd* postgres = ::getpwnam("postgres");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(postgres && nobody);
  const std::string own = conf_ + "/15/vuvade_de", settings = own + "/postgresql.conf";
  const std::string original = vault_test::file_contents(settings);
  std::string unnamed;  // the settings without their data folder
  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data_directory", 0) != 0) unnamed += line + "\n";
  }
  const std::string roots = folder_ + "/roots", nobodys = folder_ + "/nobodys";
  for (const std::string& other : {roots, nobodys}) ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::chown(nobodys.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto replaced = [&](const std::function<bool()>& make) {
    return [&, make] { return ::unlink(settings.c_str()) == 0 && make(); };
  };
  const auto writing = [&](const std::string& text) {
    return replaced([&, text] {
      vault_test::write_file(settings, text);
      return true;
    });
  };
  const std::string notOwn = "its settings file is not the cluster tools' own: ";
  const auto notTheAccounts = [](const std::string& folder) {
    return "its settings name '" + folder + "' as its data folder, which is not a folder of the account 'postgres'";
  };
  struct Case {
    const char* what;
    std::function<bool()> replace;  // as the cluster's account
    std::string why;
  };
  const Case cases[] = {
      {"a FIFO", replaced([&] { return ::mkfifo(settings.c_str(), 0644) == 0; }), notOwn + "it is not a file"},
      {"a link to a copy", replaced([&] {
         vault_test::write_file(own + "/copy.conf", original);
         return ::symlink("copy.conf", settings.c_str()) == 0;
       }),
       notOwn + "it is a link"},
      {"a dangling link", replaced([&] { return ::symlink("gone.conf", settings.c_str()) == 0; }),
       notOwn + "it is a link"},
      {"2 MiB", writing(original + std::string(2 << 20, '#')), notOwn + "it is too large"},
      {"a folder", replaced([&] { return ::mkdir(settings.c_str(), 0755) == 0; }), notOwn + "it is not a file"},
      {"root's folder as data", writing(original + "data_directory = '" + roots + "'\n"), notTheAccounts(roots)},
      {"nobody's folder as data", writing(original + "data_directory = '" + nobodys + "'\n"), notTheAccounts(nobodys)},
      {"no data folder", writing(unnamed), "its settings name no data folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(vault_test::runInChild([&] { return vault_test::becomeAccount("postgres") && c.replace() ? 0 : 1; }), 0);
    vault_test::ForkedChild uninstall(
        [](vault_test::ForkedChild&) { return UninstallDatabaseInstance() == ERROR_INVALID_DATA ? 0 : 1; });
    EXPECT_EQ(uninstall.wait_for(60), 0) << corvell_testing::installationLog(log_);
    EXPECT_NE(corvell_testing::installationLog(log_).find("Left the database cluster 15/vuvade_de ('" + own +
                                                          "') as it is: " + c.why + "; nothing was removed"),
              std::string::npos)
        << corvell_testing::installationLog(log_);
    EXPECT_TRUE(saLogsIn("Sa-Pass-1"));  // the instance is whole, and runs
    EXPECT_EQ(IsVUVADE_DEInstalled(), 1);
    EXPECT_EQ(::access((folder_ + "/data/PG_VERSION").c_str(), F_OK), 0);
    EXPECT_NE(::access(journalFile().c_str(), F_OK), 0);
    vault_test::runProgram({"/bin/rm", "-rf", "--", settings.c_str(), (own + "/copy.conf").c_str()});
    vault_test::write_file(settings, original);
    ASSERT_EQ(::chown(settings.c_str(), postgres->pw_uid, postgres->pw_gid), 0);
    if (HasFailure()) break;
  }

  ASSERT_EQ(StopService("MSSQL$VUVADE_DE"), 0) << errors();
  const std::string data = folder_ + "/data", pidFile = data + "/postmaster.pid";
  const auto asTheAccount = [](const std::function<bool()>& make) {
    return vault_test::runInChild([&] { return vault_test::becomeAccount("postgres") && make() ? 0 : 1; });
  };
  {
    vault_test::HeldProgram server("/bin/sh", {"sh", "-c", "trap '' INT TERM QUIT; read line"}, "postgres");
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(asTheAccount([&] {
                vault_test::write_file(pidFile, std::to_string(server.pid()) + "\n" + data + "\n");
                return true;
              }),
              0);
    sys_setconfignum("ToolTimeLimit", 3);
    EXPECT_TRUE(uninstallAnswers(ERROR_TIMEOUT)) << corvell_testing::installationLog(log_);
    sys_setconfignum("ToolTimeLimit", 0);
  }
  EXPECT_NE(corvell_testing::installationLog(log_).find(
                "The process pg_ctl did not end within its time limit of 3 seconds (\"ToolTimeLimit\" in "
                "HKLM\\SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config) and was stopped: '" +
                Corvell::engineProgramDirectory() + "/pg_ctl stop -D " + data + " "),
            std::string::npos)
      << corvell_testing::installationLog(log_);
  EXPECT_EQ(::access(journalFile().c_str(), F_OK), 0);
  EXPECT_EQ(::access((data + "/PG_VERSION").c_str(), F_OK), 0);
  ASSERT_EQ(asTheAccount([&] { return ::unlink(pidFile.c_str()) == 0 && ::mkfifo(pidFile.c_str(), 0600) == 0; }), 0);
  EXPECT_TRUE(uninstallAnswers(ERROR_SUCCESS)) << corvell_testing::installationLog(log_);
  ::unlink(pidFile.c_str());  // whatever is left, for the teardown's pg_ctl
  EXPECT_NE(corvell_testing::installationLog(log_).find("No server runs from the data folder '" + data +
                                                        "': its postmaster.pid is not a server's: it is not a file"),
            std::string::npos)
      << corvell_testing::installationLog(log_);
  expectNothingLeft();
  vault_test::runProgram({"/bin/rm", "-rf", "--", roots.c_str(), nobodys.c_str()});
  EXPECT_TRUE(emptyFolder(folder_));
}

// The engine's account owns the folders above the cluster's configuration
// (Debian's /etc/postgresql and its "15"): it may put there a link to a
// folder of root's, or a folder of its own, in place of the one the tools
// made. The uninstall reaches the configuration by descriptors from "/",
// refuses before its first change, naming the folder, and removes nothing
// of root's; once the folder is back, it removes the instance.
TEST_F(DatabaseEngine, AConfigurationFolderThatIsNotTheInstallsIsRefused) {
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  ASSERT_EQ(::chown(conf_.c_str(), postgres->pw_uid, postgres->pw_gid), 0);  // as Debian leaves /etc/postgresql
  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  const std::string version = conf_ + "/15", away = conf_ + "/15.away", own = version + "/vuvade_de";
  const std::string settings = vault_test::file_contents(own + "/postgresql.conf");
  const std::string roots = folder_ + "/root/vuvade_de";  // with a copy of the settings, as root's
  vault_test::make_dirs(roots);
  ASSERT_TRUE(vault_test::makeNumberedFiles(roots, 20));
  vault_test::write_file(roots + "/postgresql.conf", settings);
  struct Case {
    const char* what;
    std::function<bool()> put;  // by the account, in place of its "15"
    std::string why;
  };
  const std::string refused =
      "Left the database cluster 15/vuvade_de ('" + own + "') as it is: its configuration folder '" + own + "' ";
  const Case cases[] = {
      {"a link to root's folder", [&] { return ::symlink((folder_ + "/root").c_str(), version.c_str()) == 0; },
       refused + "cannot be reached safely: '" + version + "' is a link or no folder; nothing was removed"},
      {"a folder of the account's",
       [&] {
         if (::mkdir(version.c_str(), 0755) != 0 || ::mkdir(own.c_str(), 0755) != 0) return false;
         vault_test::write_file(own + "/postgresql.conf", settings);
         return true;
       },
       refused + "is not the one the installation made; nothing was removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(vault_test::runInChild([&] {
                return vault_test::becomeAccount("postgres") && ::rename(version.c_str(), away.c_str()) == 0 && c.put()
                           ? 0
                           : 1;
              }),
              0);
    EXPECT_TRUE(uninstallAnswers(ERROR_INVALID_DATA)) << corvell_testing::installationLog(log_);
    EXPECT_NE(corvell_testing::installationLog(log_).find(c.why), std::string::npos)
        << corvell_testing::installationLog(log_);
    EXPECT_EQ(vault_test::numberedFilesIn(roots, 20), 20);
    EXPECT_EQ(vault_test::file_contents(roots + "/postgresql.conf"), settings);
    EXPECT_TRUE(saLogsIn("Sa-Pass-1"));  // the instance is whole, and runs
    EXPECT_EQ(::access((folder_ + "/data/PG_VERSION").c_str(), F_OK), 0);
    EXPECT_NE(::access(journalFile().c_str(), F_OK), 0);
    vault_test::runProgram({"/bin/rm", "-rf", "--", version.c_str()});
    ASSERT_EQ(::rename(away.c_str(), version.c_str()), 0);
    if (HasFailure()) break;
  }
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  expectNothingLeft();
  EXPECT_EQ(vault_test::numberedFilesIn(roots, 20), 20);
}

// Settings that the engine's account removed, or its whole configuration
// folder: the uninstall still takes back the install's own data, socket
// folder and log, as the install recorded them. Settings that name a data
// folder other than the install's (a missing one, one of the account's
// elsewhere) refuse it before its first change, and once they are mended
// the uninstall removes everything.
TEST_F(DatabaseEngine, AnUninstallTakesBackTheInstallsOwnFoldersWhateverTheSettingsSay) {
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  const std::string own = conf_ + "/15/vuvade_de", settings = own + "/postgresql.conf";
  const std::string missing = folder_ + "/missing", accounts = folder_ + "/accounts";
  ASSERT_EQ(::mkdir(accounts.c_str(), 0700), 0);
  ASSERT_EQ(::chown(accounts.c_str(), postgres->pw_uid, postgres->pw_gid), 0);
  const auto naming = [&](const std::string& data) {
    return [&, data] {
      std::string text = vault_test::file_contents(settings) + "data_directory = '" + data + "'\n";
      const int fd = ::open(settings.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      return ::close(fd) == 0 && written;
    };
  };
  const auto otherData = [&](const std::string& data) {
    return "Left the database cluster 15/vuvade_de ('" + own + "') as it is: its settings name '" + data +
           "' as its data folder, which is not the one the installation made ('" + folder_ +
           "/data'); nothing was removed";
  };
  struct Case {
    const char* what;
    std::function<bool()> change;  // as the cluster's account
    std::string refusal;           // none where the uninstall removes everything
  };
  const Case cases[] = {
      {"settings removed", [&] { return ::unlink(settings.c_str()) == 0; }, ""},
      {"configuration folder removed",
       [&] {
         return vault_test::runProgram({"/bin/rm", "-rf", "--", own.c_str()}) == 0;
       },
       ""},
      {"a missing data folder named", naming(missing), otherData(missing)},
      {"a folder of the account's named", naming(accounts), otherData(accounts)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
    const std::string original = vault_test::file_contents(settings);
    ASSERT_EQ(vault_test::runInChild([&] { return vault_test::becomeAccount("postgres") && c.change() ? 0 : 1; }), 0);
    if (c.refusal.empty()) {
      EXPECT_TRUE(uninstallAnswers(ERROR_SUCCESS)) << corvell_testing::installationLog(log_);
    } else {
      EXPECT_TRUE(uninstallAnswers(ERROR_INVALID_DATA)) << corvell_testing::installationLog(log_);
      EXPECT_NE(corvell_testing::installationLog(log_).find(c.refusal), std::string::npos)
          << corvell_testing::installationLog(log_);
      EXPECT_TRUE(saLogsIn("Sa-Pass-1"));  // the instance is whole, and runs
      EXPECT_EQ(::access((folder_ + "/data/PG_VERSION").c_str(), F_OK), 0);
      vault_test::write_file(settings, original);
      EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
    }
    expectNothingLeft();
    for (const char* made : {"/data", "/run", "/vuvade_de.log"}) {
      EXPECT_NE(::access((folder_ + made).c_str(), F_OK), 0) << made;
    }
    EXPECT_EQ(::access(accounts.c_str(), F_OK), 0);
    if (HasFailure()) break;
  }
}

// A folder of root's found where the install made its own (another hand
// replaced it): its socket folder is not removed, and the uninstall removes
// the rest, fails naming it and keeps its journal, then finishes once it is
// gone; its data folder refuses the uninstall before its first change, as
// the cluster's tools would remove it.
TEST_F(DatabaseEngine, WhatIsFoundInPlaceOfTheInstallsOwnFoldersStays) {
  const std::string run = folder_ + "/run", data = folder_ + "/data";
  struct Case {
    std::string folder;
    const char* failure;
  };
  const Case cases[] = {
      {run, "Left the folder '%s': it is not what the installation made; uninstall again once that is mended"},
      {data,
       "as it is: its settings name '%s' as its data folder, which is not a folder of the account 'postgres'; "
       "nothing was removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
    ASSERT_EQ(::rename(c.folder.c_str(), (c.folder + ".moved").c_str()), 0);
    vault_test::make_dirs(c.folder);
    vault_test::write_file(c.folder + "/kept", "root's\n");
    std::string failure = c.failure;
    failure.replace(failure.find("%s"), 2, c.folder);
    EXPECT_TRUE(uninstallAnswers(ERROR_INVALID_DATA)) << corvell_testing::installationLog(log_);
    EXPECT_NE(corvell_testing::installationLog(log_).find(failure), std::string::npos)
        << corvell_testing::installationLog(log_);
    EXPECT_EQ(vault_test::file_contents(c.folder + "/kept"), "root's\n");
    vault_test::runProgram({"/bin/rm", "-rf", "--", c.folder.c_str()});
    ASSERT_EQ(::rename((c.folder + ".moved").c_str(), c.folder.c_str()), 0);
    EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
    expectNothingLeft();
    EXPECT_TRUE(emptyFolder(folder_));
    if (HasFailure()) break;
  }
}

// A mount point inside the install's socket folder (a tmpfs, or a bind
// mount of a folder of root's on the same file system) is not walked into:
// the uninstall fails with its own answer and text, whichever it is,
// removes nothing of root's and keeps its journal; once the mount is gone,
// it finishes. Where mounts cannot be made, nothing is installed.
TEST_F(DatabaseEngine, AnUninstallDoesNotWalkIntoAMountPoint) {
  const std::string roots = folder_ + "/root", probe = folder_ + "/probe", mounted = folder_ + "/run/m";
  for (const std::string& made : {roots, probe}) vault_test::make_dirs(made);
  // A mount of a child's own, gone with it.
  const auto mountIn = [&](const std::string& at, bool tmpfs) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           (tmpfs ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m")
                  : ::mount(roots.c_str(), at.c_str(), nullptr, MS_BIND, nullptr)) == 0;
  };
  if (vault_test::runInChild([&] { return mountIn(probe, true) && mountIn(probe, false) ? 0 : 1; }) != 0) {
    GTEST_SKIP() << "mounts cannot be made here (no CAP_SYS_ADMIN)";
  }
  ASSERT_EQ(::rmdir(probe.c_str()), 0);
  ASSERT_TRUE(vault_test::makeNumberedFiles(roots, 20));
  const std::string refused = "Could not remove '" + folder_ + "/run': a folder in it is a mount point";
  std::size_t told = 0;
  for (const bool tmpfs : {true, false}) {
    SCOPED_TRACE(tmpfs ? "a tmpfs" : "a bind mount of root's folder");
    ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
    vault_test::make_dirs(mounted);
    vault_test::ForkedChild uninstall([&](vault_test::ForkedChild&) {
      if (!mountIn(mounted, tmpfs)) return 98;
      vault_test::write_file(mounted + "/kept", "x");
      return UninstallDatabaseInstance() == 4395 && ::access((mounted + "/kept").c_str(), F_OK) == 0 ? 0 : 1;
    });
    EXPECT_EQ(uninstall.wait_for(60), 0) << corvell_testing::installationLog(log_);
    // Said by this round's uninstall, not only by the one before.
    const std::string log = corvell_testing::installationLog(log_);
    EXPECT_NE(log.find(refused, told), std::string::npos) << log;
    told = log.size();
    EXPECT_EQ(::access(journalFile().c_str(), F_OK), 0);
    ::unlink((roots + "/kept").c_str());
    EXPECT_EQ(vault_test::numberedFilesIn(roots, 20), 20);
    EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
    expectNothingLeft();
    EXPECT_EQ(vault_test::numberedFilesIn(roots, 20), 20);
    if (HasFailure()) break;
  }
}

// Any account may run a program it calls "initdb" and name the data folder
// of an install cut short: only the cluster's tools, run by root or the
// cluster's account, make the take-back wait.
TEST_F(DatabaseEngine, OnlyToolsOfRootOrTheClusterAccountHoldTheTakeBack) {
  const std::string data = folder_ + "/data";
  struct Case {
    const char* account;
    bool holds;
  };
  for (const Case& c : {Case{"nobody", false}, Case{"postgres", true}}) {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0) << c.account;
    Corvell::InstallJournal journal = Corvell::InstallJournal::begin("VUVADE_DE", conf_ + "/15/vuvade_de");
    journal.steps = {madeStep(Corvell::InstallStep::Kind::Tree, data)};
    writeJournal(journal.text());
    const std::vector<std::string> tool = {"initdb", "-c", "read line; true", "initdb", "-D", data};
    vault_test::HeldProgram held("/bin/bash", tool, c.account);
    ASSERT_GT(held.pid(), 0) << c.account;
    // Until it has run the shell, it holds the test's arguments (or none
    // that this process may read, once it has taken the account).
    std::vector<std::string> arguments;
    while (!held.ended() &&
           (!platform::process_arguments(static_cast<DWORD>(held.pid()), arguments) || arguments != tool)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(arguments, tool) << c.account;
    EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()), c.holds ? ERROR_BUSY : ERROR_SERVICE_DOES_NOT_EXIST)
        << c.account << ": " << errors();
    EXPECT_EQ(::access(data.c_str(), F_OK) == 0, c.holds) << c.account;
    EXPECT_EQ(::access(journalFile().c_str(), F_OK) == 0, c.holds) << c.account;
    ASSERT_TRUE(held.end());
    if (c.holds) {
      EXPECT_EQ(static_cast<DWORD>(UninstallDatabaseInstance()), ERROR_SERVICE_DOES_NOT_EXIST) << errors();
    }
    EXPECT_NE(::access(data.c_str(), F_OK), 0) << c.account;
  }
}

// The journal is on disk before the install's first change: where it cannot
// be flushed, the install fails having changed nothing.
TEST_F(DatabaseEngine, AJournalThatCannotBeFlushedStopsTheInstallFirst) {
  platform::power_loss::fail_file_syncs(EIO);
  EXPECT_EQ(static_cast<DWORD>(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1")), ERROR_IO_DEVICE);
  platform::power_loss::reset();
  EXPECT_NE(errors().find("Cannot save the installation journal"), std::string::npos) << errors();
  EXPECT_TRUE(emptyFolder(folder_));
  expectNothingLeft();
  EXPECT_EQ(corvell_testing::installationLog(log_).find("Running the process"), std::string::npos);
}

// Files of root's that the cluster's account links to or names: the tests
// below check that they stay as they were.
struct RootsFiles {
  explicit RootsFiles(const std::string& folder, const std::string& tree = "tree") : folder(folder), tree(tree) {
    vault_test::make_dirs(folder + "/" + tree);
    vault_test::make_dirs(folder + "/empty");
    vault_test::write_file(folder + "/file", "root's\n");
    ::chmod((folder + "/file").c_str(), 0600);
  }
  // Whether all of them are as they were made.
  ::testing::AssertionResult whole(int files) const {
    struct stat seen;
    if (::lstat((folder + "/file").c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != 0 ||
        (seen.st_mode & 07777) != 0600 || vault_test::file_contents(folder + "/file") != "root's\n") {
      return ::testing::AssertionFailure() << folder << "/file changed";
    }
    if (::lstat((folder + "/empty").c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) {
      return ::testing::AssertionFailure() << folder << "/empty is gone";
    }
    const int found = vault_test::numberedFilesIn(folder + "/" + tree, files);
    if (found != files) return ::testing::AssertionFailure() << found << " of " << files << " files left in the tree";
    return ::testing::AssertionSuccess();
  }
  std::string folder, tree;
};

// The cluster's account owns its configuration folder and its data: it
// points the "log" link at a file of root's, names an empty folder of
// root's as the socket folder, and moves pg_wal into a folder of its own
// behind a second link, which it turns to a folder of root's once the
// server has stopped. The cluster's tools ran as that account, and the
// uninstall runs none as root: nothing of root's goes, and the instance is
// removed whole.
TEST_F(DatabaseEngine, AnUninstallFollowsNoLinkOfTheClusterAccount) {
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  ASSERT_EQ(::chown(conf_.c_str(), postgres->pw_uid, postgres->pw_gid), 0);  // as Debian leaves /etc/postgresql
  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  const RootsFiles roots(vault_test::root() + "/linked");
  ASSERT_TRUE(vault_test::makeNumberedFiles(roots.folder + "/tree", 26));
  const std::string own = conf_ + "/15/vuvade_de", data = folder_ + "/data", mine = conf_ + "/mine";
  ASSERT_EQ(vault_test::runInChild([&] {
              if (!vault_test::becomeAccount("postgres")) return 1;
              const std::string line = "unix_socket_directories = '" + roots.folder + "/empty'\n";
              const int settings = ::open((own + "/postgresql.conf").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
              if (settings < 0 || ::write(settings, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
                  ::close(settings) != 0) {
                return 2;
              }
              if (::unlink((own + "/log").c_str()) != 0 ||
                  ::symlink((roots.folder + "/file").c_str(), (own + "/log").c_str()) != 0) {
                return 3;
              }
              return ::mkdir(mine.c_str(), 0700) == 0 &&
                             ::rename((data + "/pg_wal").c_str(), (mine + "/wal").c_str()) == 0 &&
                             ::symlink((mine + "/wal").c_str(), (mine + "/second").c_str()) == 0 &&
                             ::symlink((mine + "/second").c_str(), (data + "/pg_wal").c_str()) == 0
                         ? 0
                         : 4;
            }),
            0);
  EXPECT_TRUE(saLogsIn("Sa-Pass-1"));  // its WAL written through the links
  {
    AccountAtWork flip([&, flipped = false]() mutable {
      if (flipped || ::access((data + "/postmaster.pid").c_str(), F_OK) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return false;
      }
      flipped = ::symlink((roots.folder + "/tree").c_str(), (mine + "/next").c_str()) == 0 &&
                ::rename((mine + "/next").c_str(), (mine + "/second").c_str()) == 0;
      return flipped;
    });
    EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  }
  EXPECT_TRUE(roots.whole(26));
  expectNothingLeft();
  EXPECT_TRUE(emptyFolder(folder_));
  const std::string log = corvell_testing::installationLog(log_);
  EXPECT_NE(log.find("Running the process as 'postgres' : '/usr/bin/pg_createcluster 15 vuvade_de"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("pg_dropcluster"), std::string::npos) << log;
  EXPECT_EQ(log.find("Running the process : "), std::string::npos) << log;
}

// The cluster's account exchanges its version folder ("15") in a loop for
// whole uninstalls: with a link to a folder of root's that holds a
// "vuvade_de", or with a folder of its own whose "vuvade_de" holds the
// cluster's settings and a "log" link to a file of root's. Each uninstall
// answers for what it did (the instance removed, or refused naming the
// folder), nothing of root's goes, and once the exchanges stop the
// uninstall finishes.
TEST_F(DatabaseEngine, AVersionFolderExchangedInALoopRedirectsNoRemoval) {
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  ASSERT_EQ(::chown(conf_.c_str(), postgres->pw_uid, postgres->pw_gid), 0);
  const std::string version = conf_ + "/15", other = conf_ + "/15.other";
  const RootsFiles roots(vault_test::root() + "/exchanged", "vuvade_de");
  ASSERT_TRUE(vault_test::makeNumberedFiles(roots.folder + "/vuvade_de", 26));
  std::string settings;
  struct Case {
    const char* what;
    std::function<bool()> put;  // as the account, at `other`
  };
  const Case cases[] = {
      {"a link to root's folder", [&] { return ::symlink(roots.folder.c_str(), other.c_str()) == 0; }},
      {"a folder of the account's",
       [&] {
         if (::mkdir(other.c_str(), 0755) != 0 || ::mkdir((other + "/vuvade_de").c_str(), 0755) != 0) return false;
         vault_test::write_file(other + "/vuvade_de/postgresql.conf", settings);
         return ::symlink((roots.folder + "/file").c_str(), (other + "/vuvade_de/log").c_str()) == 0;
       }},
  };
  // Each round one install, and uninstalls under the exchanges until one
  // has removed it: the tools of old read their paths over seconds, and
  // were led to root's files in a few of such rounds.
  constexpr int kRounds = 3;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const Case& c = cases[round % 2];
    SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round / 2));
    ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
    settings = vault_test::file_contents(version + "/vuvade_de/postgresql.conf");
    struct stat real;
    ASSERT_EQ(::lstat(version.c_str(), &real), 0);
    ASSERT_EQ(vault_test::runInChild([&] { return vault_test::becomeAccount("postgres") && c.put() ? 0 : 1; }), 0);
    {
      AccountAtWork exchange([&] {
        return ::syscall(SYS_renameat2, AT_FDCWD, version.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
      });
      for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD answer = static_cast<DWORD>(UninstallDatabaseInstance());
        EXPECT_TRUE(answer == ERROR_SUCCESS || answer == ERROR_INVALID_DATA || answer == ERROR_SERVICE_DOES_NOT_EXIST)
            << answer << ": " << errors();
        EXPECT_TRUE(roots.whole(26)) << "attempt " << attempt;
        if (answer == ERROR_SERVICE_DOES_NOT_EXIST) break;
      }
      EXPECT_GT(exchange.stop(), 0);
    }
    struct stat now;
    if (::lstat(version.c_str(), &now) == 0 && now.st_ino != real.st_ino) {
      ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, version.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    }
    vault_test::runProgram({"/bin/rm", "-rf", "--", other.c_str()});
    const DWORD answer = static_cast<DWORD>(UninstallDatabaseInstance());
    EXPECT_TRUE(answer == ERROR_SUCCESS || answer == ERROR_SERVICE_DOES_NOT_EXIST) << answer << ": " << errors();
    expectNothingLeft();
    EXPECT_TRUE(emptyFolder(folder_));
    EXPECT_TRUE(roots.whole(26));
    if (HasFailure()) break;
  }
}

// A configuration folder that the cluster's account made before the
// install, with links named as files the tools write, is refused before
// the install's first change. One that it puts in place of the install's
// while the tools run meets tools that run as that account: they cannot
// write through its links, and the install fails and takes back what it
// made. Neither changes a file of root's, and the install then succeeds.
TEST_F(DatabaseEngine, AConfigurationFolderOfTheAccountsWritesNothingOfRoots) {
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  ASSERT_EQ(::chown(conf_.c_str(), postgres->pw_uid, postgres->pw_gid), 0);
  const RootsFiles roots(vault_test::root() + "/planted");
  vault_test::write_file(roots.folder + "/tree/f0", "root's\n");
  const std::string version = conf_ + "/15", own = version + "/vuvade_de";
  // Links where the tools write "environment" and "pg_ctl.conf".
  const auto plant = [&](const std::string& folder) {
    return ::mkdir(folder.c_str(), 0755) == 0 &&
           ::symlink((roots.folder + "/file").c_str(), (folder + "/environment").c_str()) == 0 &&
           ::symlink((roots.folder + "/tree/f0").c_str(), (folder + "/pg_ctl.conf").c_str()) == 0;
  };
  const auto unchanged = [&] {
    return roots.whole(1) && vault_test::file_contents(roots.folder + "/tree/f0") == "root's\n";
  };
  ASSERT_EQ(vault_test::runInChild([&] {
              return vault_test::becomeAccount("postgres") && ::mkdir(version.c_str(), 0755) == 0 && plant(own) ? 0
                                                                                                                 : 1;
            }),
            0);
  EXPECT_EQ(static_cast<DWORD>(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1")), ERROR_ALREADY_EXISTS);
  EXPECT_NE(errors().find("A database cluster 15/vuvade_de already exists ('" + own + "')"), std::string::npos)
      << errors();
  EXPECT_EQ(corvell_testing::installationLog(log_).find("Running the process"), std::string::npos);
  EXPECT_TRUE(unchanged());
  EXPECT_TRUE(emptyFolder(folder_));
  vault_test::runProgram({"/bin/rm", "-rf", "--", own.c_str()});

  {
    // As soon as a folder is there, whoever made it.
    AccountAtWork swap([&, swapped = false]() mutable {
      struct stat seen;
      if (swapped || ::lstat(own.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return false;
      swapped = ::rename(own.c_str(), (own + ".aside").c_str()) == 0 && plant(own);
      return swapped;
    });
    EXPECT_NE(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0);
    EXPECT_EQ(swap.stop(), 1);
  }
  EXPECT_TRUE(unchanged());
  vault_test::runProgram({"/bin/rm", "-rf", "--", own.c_str(), (own + ".aside").c_str()});
  expectNothingLeft();
  EXPECT_TRUE(emptyFolder(folder_));
  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  EXPECT_TRUE(saLogsIn("Sa-Pass-1"));
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  expectNothingLeft();
  EXPECT_TRUE(unchanged());
}

// The folder given for the cluster lies in a folder of the cluster's
// account, as Debian's /var/lib/postgresql is. That account turns its name,
// or a name on the way to it, into a link to a folder of root's: the
// install is refused before its first change, as it is for a folder on the
// way that is another account's or open to others' writes, and nothing
// lands in root's folder. An exchange while the cluster's tools run leaves
// them working in the account's own folders: the install fails. Without
// it, the install makes what is missing of the folder (root's) and the
// cluster's own in it, and the uninstall takes the cluster's own back.
TEST_F(DatabaseEngine, AGivenFolderIsReachedWithoutTheAccountsLinks) {
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  const std::string accounts = folder_ + "/accounts", given = accounts + "/vault", deeper = given + "/db";
  const std::string others = folder_ + "/others", writable = folder_ + "/writable";
  const std::string groups = folder_ + "/groups";  // as Debian's /var/local: 2775 root:staff
  const std::string roots = folder_ + "/roots";  // root's, where the account's link leads
  for (const std::string& made : {accounts, others, writable, groups, roots}) vault_test::make_dirs(made);
  ASSERT_EQ(::chown(accounts.c_str(), postgres->pw_uid, postgres->pw_gid), 0);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  const std::pair<std::string, mode_t> modes[] = {
      {accounts, 0755}, {others, 0755}, {writable, 0777}, {groups, 02775}, {roots, 0755}};
  for (const auto& [folder, mode] : modes) ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  const auto untouched = [&] {
    struct stat seen;
    return ::lstat(roots.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && seen.st_uid == 0 &&
           (seen.st_mode & 07777) == 0755 && emptyFolder(roots);
  };
  const auto asAccount = [](const std::function<bool()>& move) {
    return vault_test::runInChild([&] { return vault_test::becomeAccount("postgres") && move() ? 0 : 1; });
  };
  ASSERT_EQ(asAccount([&] { return ::symlink(roots.c_str(), given.c_str()) == 0; }), 0);
  struct Case {
    std::string folder, why;
  };
  for (const Case& c :
       {Case{given, given + "' is a link or no folder"}, Case{deeper, given + "' is a link or no folder"},
        Case{others + "/db", others + "' is another account's"},
        Case{writable + "/db", writable + "' is open to writes of its group or of others and has no sticky bit"},
        Case{groups + "/db", groups + "' is open to writes of its group or of others and has no sticky bit"}}) {
    const DWORD answer = static_cast<DWORD>(InstallDatabaseInstance(2, c.folder.c_str(), "Sa-Pass-1"));
    if (answer == ERROR_SUCCESS) UninstallDatabaseInstance();  // not left running
    EXPECT_EQ(answer, ERROR_INVALID_DATA) << c.folder << ": " << errors();
    EXPECT_NE(errors().find("The database folder '" + c.folder + "' cannot be reached safely: '" + c.why +
                            "; every folder on the way to it must be root's or the account 'postgres''s, none a "
                            "link, and none of root's open to writes of its group or of others unless it has the "
                            "sticky bit: give the folder's real path, reached through such folders only"),
              std::string::npos)
        << errors();
    EXPECT_TRUE(untouched()) << c.folder;
    expectNothingLeft();
  }
  EXPECT_EQ(corvell_testing::installationLog(log_).find("Running the process"), std::string::npos);
  for (const std::string& folder : {others, writable, groups}) EXPECT_TRUE(emptyFolder(folder)) << folder;
  ASSERT_EQ(asAccount([&] { return ::unlink(given.c_str()) == 0; }), 0);

  {
    // Once the install has made its folders, before the tools run.
    const std::string aside = given + ".aside";
    AccountAtWork exchange([&, exchanged = false]() mutable {
      if (exchanged || ::access((conf_ + "/15/vuvade_de").c_str(), F_OK) != 0) return false;
      exchanged = ::rename(given.c_str(), aside.c_str()) == 0 && ::mkdir(given.c_str(), 0755) == 0 &&
                  ::mkdir(deeper.c_str(), 0755) == 0 && ::mkdir((deeper + "/data").c_str(), 0700) == 0 &&
                  ::mkdir((deeper + "/run").c_str(), 0755) == 0 &&
                  ::close(::open((deeper + "/vuvade_de.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640)) == 0;
      return exchanged;
    });
    const DWORD answer = static_cast<DWORD>(InstallDatabaseInstance(2, deeper.c_str(), "Sa-Pass-1"));
    if (answer == ERROR_SUCCESS) UninstallDatabaseInstance();
    EXPECT_EQ(answer, ERROR_INVALID_DATA) << errors();
    EXPECT_EQ(exchange.stop(), 1);
    EXPECT_NE(errors().find("The database cluster cannot be used: '" + deeper + "' is not the folder"),
              std::string::npos)
        << errors();
    EXPECT_TRUE(untouched());
    // The cluster that the tools made in the account's folders is not the
    // install's own: the take-back leaves it and its configuration.
    vault_test::runProgram({"/bin/rm", "-rf", "--", given.c_str(), aside.c_str(), (conf_ + "/15/vuvade_de").c_str()});
    expectNothingLeft();
  }

  ASSERT_EQ(InstallDatabaseInstance(2, deeper.c_str(), "Sa-Pass-1"), 0) << errors();
  EXPECT_TRUE(saLogsIn("Sa-Pass-1"));
  struct Made {
    std::string path;
    uid_t owner;
    mode_t mode;
  };
  for (const Made& made :
       {Made{given, 0, 0755}, Made{deeper, 0, 0755}, Made{deeper + "/data", postgres->pw_uid, 0700},
        Made{deeper + "/run", postgres->pw_uid, 0755}, Made{deeper + "/vuvade_de.log", postgres->pw_uid, 0640}}) {
    struct stat seen;
    ASSERT_EQ(::lstat(made.path.c_str(), &seen), 0) << made.path;
    EXPECT_EQ(seen.st_uid, made.owner) << made.path;
    EXPECT_EQ(seen.st_mode & 07777, made.mode) << made.path;
  }
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  expectNothingLeft();
  EXPECT_TRUE(emptyFolder(deeper));
  EXPECT_TRUE(untouched());
}

// A folder with the setgid bit passes it on to each folder made in it
// (mkdir makes 02700 there): whether the given folder is such a folder or
// lies in one, the install makes its own folders with the modes it means,
// the configuration's on the way too, and leaves the administrator's as it
// found them.
TEST_F(DatabaseEngine, FoldersMadeInASetgidFolderTakeTheirOwnModes) {
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  const std::string shared = folder_ + "/shared";  // root's, as an administrator may keep one
  vault_test::make_dirs(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 02755), 0);
  ASSERT_EQ(::chmod(conf_.c_str(), 02755), 0);
  struct Made {
    std::string path;
    uid_t owner;
    mode_t mode;
  };
  for (const std::string& given : {shared, shared + "/vault"}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(InstallDatabaseInstance(2, given.c_str(), "Sa-Pass-1"), 0) << errors();
    std::vector<Made> made = {{shared, 0, 02755},
                              {conf_, 0, 02755},
                              {conf_ + "/15", postgres->pw_uid, 0755},
                              {given + "/data", postgres->pw_uid, 0700},
                              {given + "/run", postgres->pw_uid, 0755},
                              {given + "/vuvade_de.log", postgres->pw_uid, 0640}};
    if (given != shared) made.push_back({given, 0, 0755});
    for (const Made& m : made) {
      struct stat seen;
      ASSERT_EQ(::lstat(m.path.c_str(), &seen), 0) << m.path;
      EXPECT_EQ(seen.st_uid, m.owner) << m.path;
      EXPECT_EQ(seen.st_mode & 07777, m.mode) << m.path;
    }
    EXPECT_TRUE(saLogsIn("Sa-Pass-1"));
    EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
    expectNothingLeft();
  }
}

// The cluster's account turns initdb's pg_ident.conf (its own file, in the
// data folder it owns) into a link to a file of root's while the tools
// run. The tools, run as that account, can neither read that file nor
// remove it: the install fails, takes back what it made, and root's file
// stays as it was.
TEST_F(DatabaseEngine, InitdbsFilesTurnedIntoLinksReachNothingOfRoots) {
  const RootsFiles roots(vault_test::root() + "/identity");
  const std::string ident = folder_ + "/data/pg_ident.conf";
  {
    AccountAtWork swap([&, swapped = false]() mutable {
      struct stat seen;
      if (swapped || ::lstat(ident.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return false;
      swapped = ::unlink(ident.c_str()) == 0 && ::symlink((roots.folder + "/file").c_str(), ident.c_str()) == 0;
      return swapped;
    });
    EXPECT_NE(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0);
    EXPECT_EQ(swap.stop(), 1);
  }
  EXPECT_TRUE(roots.whole(0));
  expectNothingLeft();
  EXPECT_TRUE(emptyFolder(folder_));
  ASSERT_EQ(InstallDatabaseInstance(2, folder_.c_str(), "Sa-Pass-1"), 0) << errors();
  EXPECT_EQ(UninstallDatabaseInstance(), 0) << errors();
  expectNothingLeft();
}

}  // namespace
