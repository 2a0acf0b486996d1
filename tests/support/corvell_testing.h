#pragma once
// Test helpers of the installer library: an installation log on the test
// drive, the database configuration file it reads, and the throwaway
// PostgreSQL cluster recorded as the database instance ".\VUVADE_DE".

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "installer/corvell_exports.h"
#include "installer/database_instance.h"
#include "installer/dll_error.h"
#include "installer/installer_utilities.h"
#include "tests/support/child_process.h"
#include "tests/support/config_file_testing.h"
#include "tests/support/file_contents.h"
#include "tests/support/log_lines.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/vault_test_environment.h"

namespace corvell_testing {

// "C:\Install" on the test drive, made.
inline std::string installDir() {
  const std::string dir = vault_test::root() + "/drives/c/Install";
  vault_test::make_dirs(dir);
  return dir;
}

// Points the installation log at "C:\Install\<name>".
inline void useInstallationLog(const std::string& name) {
  installDir();
  SetInstallationLogFile(("C:\\Install\\" + name).c_str(), false);
}

// The log's text without the line prefixes, line ends as LF.
inline std::string installationLog(const std::string& name) {
  std::string text = vault_test::file_contents(installDir() + "/" + name);
  std::string lines;
  for (char c : text) {
    if (c != '\r') lines += c;
  }
  return vault_test::withoutLogPrefixes(lines);
}

// Writes "QO_CONF:\VaultDB.cfg" (QO_CONF is "C:\conf") naming `serverName`.
inline void writeVaultDatabaseConfig(const std::string& serverName, const std::string& vaultId = "7") {
  config_testing::setUpConfigFiles();
  ConfigFile file;
  file.setConfigStr("CONFIGVERSION", "3");
  file.setConfigStr("DATALIB", "Mestrid.dll");
  file.setConfigStr("DATABASESERVERNAME", serverName.c_str());
  file.setConfigStr("DATABASETYPE", "MySQL");
  file.setConfigStr("VAULTID", vaultId.c_str());
  file.save("C:\\conf\\VaultDB.cfg");
}

// Records the cluster as instance VUVADE_DE (its superuser as the
// administrative role) and names ".\VUVADE_DE" in the configuration file.
inline void useClusterInstance() {
  Corvell::DatabaseInstanceRecord record;
  record.socketDirectory = vault_test::PostgresCluster::shared().directory();
  record.port = 5432;
  record.administrativeRole = "vault";
  Corvell::recordDatabaseInstance("VUVADE_DE", record);
  writeVaultDatabaseConfig(".\\VUVADE_DE");
}

// Writes a string value of the vault's configuration key.
inline void setVaultSetting(const char* name, const std::string& value) {
  ASSERT_EQ(_WriteRegVal(Corvell::kVaultConfigKey, name, REG_SZ, reinterpret_cast<const unsigned char*>(value.c_str()),
                         static_cast<std::uint32_t>(value.size() + 1)),
            1);
}

// Names `root` as the vault's "ServerRootDirectory", where the database's backups go.
inline void setServerRoot(const std::string& root) { setVaultSetting("ServerRootDirectory", root); }

// The installation log at "C:\\Install\\<log>", the cluster as the
// instance, and "C:\\Srv" as the server root, where the database's backups go.
inline void useClusterAndServerRoot(const std::string& log) {
  useInstallationLog(log);
  useClusterInstance();
  vault_test::make_dirs(vault_test::root() + "/drives/c/Srv");
  setServerRoot("C:\\Srv");
}

// The error list's texts, each followed by "|".
inline std::string errorTexts() {
  std::string all;
  for (const std::string& text : Corvell::g_DLLErrors.texts()) all += text + "|";
  return all;
}

// The mode bits of a POSIX path, 0 when it is not there.
inline mode_t modeOf(const std::string& path) {
  struct stat facts;
  return ::stat(path.c_str(), &facts) == 0 ? facts.st_mode & 07777 : 0;
}

// Makes the folder `posix` (a path below the test's root) and lets the
// cluster's account search every folder down to it.
inline void reachableByTheEngine(const std::string& posix) {
  vault_test::make_dirs(posix);
  for (std::string path = posix; path.size() > 1; path = path.substr(0, path.rfind('/'))) {
    ::chmod(path.c_str(), modeOf(path) | 0711);
    if (path == "/tmp" || path.rfind('/') == 0) break;
  }
}

// Runs `body` in `count` processes at once; true when every one answered 0.
inline bool allChildrenSucceed(int count, const std::function<int()>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) vault_test::exitWithResultOf(body);
    children.push_back(child);
  }
  bool all = true;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all;
}

}  // namespace corvell_testing
