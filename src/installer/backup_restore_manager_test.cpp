#include "installer/backup_restore_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/installer_utilities.h"
#include "installer/sql_client.h"
#include "installer/vault_database_setup.h"
#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/fnv_hash.h"
#include "platform/path_map.h"
#include "platform/pending_renames.h"
#include "platform/power_loss.h"
#include "platform/registry.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"
#include "tests/support/group_account.h"
#include "tests/support/lock_waits.h"
#include "tests/support/loop_ext4.h"
#include "tests/support/run_program.h"
#include "tests/support/small_drive.h"

namespace {

using Corvell::BackupRestoreManager;
using corvell_testing::errorTexts;
using corvell_testing::modeOf;

// Everything a restore must bring back of a tree: per path its kind, mode,
// owner, modification time, content or link target, and attributes.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& below = "") {
  std::map<std::string, std::string> facts;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir((root + below).c_str()), ::closedir);
  if (!folder) return facts;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string relative = below + "/" + name, path = root + relative;
    struct stat st;
    ::lstat(path.c_str(), &st);
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISLNK(st.st_mode)) {
      char target[256] = {};
      text += "-> " + std::string(target, ::readlink(path.c_str(), target, sizeof target));
    } else if (S_ISREG(st.st_mode)) {
      text += vault_test::file_contents(path);
    }
    char names[1024] = {};
    const ssize_t listed = ::llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
      char value[256] = {};
      const ssize_t length = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
      text += std::string(" ") + (names + at) + "=" + std::string(value, length > 0 ? length : 0);
    }
    facts[relative] = text;
    if (S_ISDIR(st.st_mode)) {
      const std::map<std::string, std::string> inner = snapshot(root, relative);
      facts.insert(inner.begin(), inner.end());
    }
  }
  return facts;
}

// A snapshot without the modification times.
std::map<std::string, std::string> withoutTimes(std::map<std::string, std::string> facts) {
  for (auto& entry : facts) {
    const std::string::size_type first = entry.second.find(' '), second = entry.second.find(' ', first + 1);
    const std::string::size_type third = entry.second.find(' ', second + 1);
    entry.second.erase(second, third - second);
  }
  return facts;
}

// The hidden backup folders beside C:\App.
std::vector<std::string> backupFolders() {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir((vault_test::root() + "/drives/c").c_str()), ::closedir);
  while (const dirent* entry = ::readdir(folder.get())) {
    if (entry->d_name[0] == '~') names.push_back(entry->d_name);
  }
  return names;
}

class InstallationBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    corvell_testing::useInstallationLog("backup.log");
    app_ = vault_test::root() + "/drives/c/App";
    vault_test::write_file(app_ + "/bin/tool", "#!/bin/sh\n");
    ::chmod((app_ + "/bin/tool").c_str(), 0751);
    vault_test::write_file(app_ + "/conf/a.cfg", "A=1\n");
    ::chmod((app_ + "/conf").c_str(), 0750);
    ::symlink("../conf/a.cfg", (app_ + "/bin/link").c_str());
    // A link to a folder outside: restored as a link, what it points to untouched.
    vault_test::write_file(vault_test::root() + "/drives/c/Outside/keep", "keep");
    ::symlink("../Outside", (app_ + "/outside").c_str());
    ::setxattr((app_ + "/conf/a.cfg").c_str(), "user.note", "kept", 4, 0);
    SetFileAttributesA("C:\\App\\conf\\a.cfg", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    vault_test::write_file(app_ + "/data.bin", std::string(300000, 'd'));
    const struct timespec old[2] = {{1000000000, 5}, {1000000000, 7}};
    ::utimensat(AT_FDCWD, (app_ + "/data.bin").c_str(), old, 0);
    before_ = snapshot(app_);
  }
  ~InstallationBackup() override { platform::power_loss::reset(); }

  // What an upgrade would do to the folder.
  void damage() {
    SetFileAttributesA("C:\\App\\conf\\a.cfg", FILE_ATTRIBUTE_NORMAL);
    vault_test::write_file(app_ + "/conf/a.cfg", "A=2\n");
    vault_test::write_file(app_ + "/new/file", "new");
    ::unlink((app_ + "/data.bin").c_str());
    ASSERT_NE(snapshot(app_), before_);
  }

  std::string app_;
  std::map<std::string, std::string> before_;
};

TEST_F(InstallationBackup, FolderRestoredWholeAndRefusals) {
  ASSERT_EQ(BackupFolder("C:\\App"), 0) << errorTexts();
  ASSERT_EQ(backupFolders().size(), 1u);
  const std::string backup = "C:\\~" + backupFolders()[0].substr(1);
  EXPECT_EQ(backupFolders()[0].rfind("~App-", 0), 0u);
  EXPECT_EQ(backupFolders()[0].size(), std::string("~App-").size() + 36);  // a GUID without braces
  EXPECT_TRUE(GetFileAttributesA(backup.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(snapshot(vault_test::root() + "/drives/c/" + backupFolders()[0]), before_);

  EXPECT_NE(BackupFolder("C:\\App"), 0);
  EXPECT_EQ(errorTexts(), "Folder already backed up|");
  EXPECT_NE(BackupFolder("App\\conf"), 0);
  EXPECT_EQ(errorTexts(), "Path should be absolute|");

  damage();
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(snapshot(app_), before_);
  EXPECT_EQ(vault_test::file_contents(vault_test::root() + "/drives/c/Outside/keep"), "keep");
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_EQ(RollbackInstallation(), 0);  // nothing left to restore
}

// What a rollback moves over the live folders and loads into the registry
// is nobody else's to change: owner-only backup folders whatever the umask,
// their files as their sources; the restored folder gets its own mode back.
TEST_F(InstallationBackup, BackupFoldersAreOwnerOnlyWhateverTheUmask) {
  ASSERT_EQ(::chmod(app_.c_str(), 0750), 0);
  ASSERT_EQ(_WriteRegVal("SOFTWARE\\Tarnex", "V", REG_SZ, reinterpret_cast<const unsigned char*>("1"), 2), 1);
  const mode_t mask = ::umask(0);
  ASSERT_EQ(BackupFolder("C:\\App"), 0) << errorTexts();
  ASSERT_EQ(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex", "C:\\Install"), 0) << errorTexts();
  ::umask(mask);
  ASSERT_EQ(backupFolders().size(), 1u);
  const std::string backup = vault_test::root() + "/drives/c/" + backupFolders()[0];
  EXPECT_EQ(modeOf(backup), 0700u);
  EXPECT_EQ(snapshot(backup), before_);  // modes of files and subfolders as their sources'
  std::string registryFolder = BackupRestoreManager::instance().registryBackup;
  registryFolder = registryFolder.substr(0, registryFolder.rfind('\\'));
  std::string posix = vault_test::root() + "/drives/c/Install/" + registryFolder.substr(registryFolder.rfind('\\') + 1);
  EXPECT_EQ(registryFolder.rfind("C:\\Install\\~registry-", 0), 0u);
  EXPECT_EQ(modeOf(posix), 0700u);

  damage();
  ASSERT_EQ(::chmod(app_.c_str(), 0777), 0);  // as an upgrade might leave it
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(snapshot(app_), before_);
  EXPECT_EQ(modeOf(app_), 0750u);
}

TEST_F(InstallationBackup, CommitDeletesOrKeepsAndLeavesNothingToRestore) {
  ASSERT_EQ(BackupFolder("C:\\App"), 0);
  EXPECT_EQ(CommitInstallation(true), 0) << errorTexts();
  EXPECT_TRUE(backupFolders().empty());

  ASSERT_EQ(BackupFolder("C:\\App"), 0);
  ASSERT_EQ(_WriteRegVal("SOFTWARE\\Tarnex", "V", REG_SZ, reinterpret_cast<const unsigned char*>("1"), 2), 1);
  ASSERT_EQ(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex", "C:\\Install"), 0) << errorTexts();
  EXPECT_EQ(CommitInstallation(false), 0);
  EXPECT_EQ(backupFolders().size(), 1u);  // kept, hidden
  damage();
  const std::map<std::string, std::string> damaged = snapshot(app_);
  EXPECT_EQ(RollbackInstallation(), 0);
  EXPECT_EQ(snapshot(app_), damaged);
  EXPECT_TRUE(BackupRestoreManager::instance().folders.empty());
}

// A tree the upgrade left deeper than the restore walks itself goes whole.
TEST_F(InstallationBackup, ATreeDeeperThanTheWalkGoesWhole) {
  ASSERT_EQ(BackupFolder("C:\\App"), 0) << errorTexts();
  std::string deep = app_ + "/deep";
  for (int level = 0; level < 80; ++level) deep += "/d";
  vault_test::write_file(deep + "/file", "deep");
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(snapshot(app_), before_);
}

TEST_F(InstallationBackup, RegistryRestoredAsSaved) {
  const char* key = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";
  ASSERT_EQ(_WriteRegVal(key, "Kept", REG_SZ, reinterpret_cast<const unsigned char*>("old"), 4), 1);
  ASSERT_EQ(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex", "C:\\Install"), 0) << errorTexts();
  const std::string saved = BackupRestoreManager::instance().registryBackup;
  EXPECT_EQ(saved.rfind("C:\\Install\\~registry-", 0), 0u) << saved;
  ASSERT_EQ(_WriteRegVal(key, "Kept", REG_SZ, reinterpret_cast<const unsigned char*>("new"), 4), 1);
  ASSERT_EQ(_WriteRegVal(key, "Added", REG_SZ, reinterpret_cast<const unsigned char*>("x"), 2), 1);
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  std::uint32_t type = 0;
  unsigned char* data = nullptr;
  EXPECT_GT(_ReadRegVal(key, "Kept", &type, data), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(data), "old");
  delete[] data;
  data = nullptr;
  EXPECT_LE(_ReadRegVal(key, "Added", &type, data), 0);
  delete[] data;
  EXPECT_FALSE(PathFileExistsA(saved.c_str()));
  EXPECT_FALSE(PathFileExistsA(saved.substr(0, saved.rfind('\\')).c_str()));

  // A backup that cannot be read back: the rollback goes on and answers -1.
  ASSERT_EQ(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex", "C:\\Install"), 0);
  ASSERT_TRUE(DeleteFileA(BackupRestoreManager::instance().registryBackup.c_str()));
  EXPECT_EQ(RollbackInstallation(), -1);
  EXPECT_EQ(errorTexts().rfind("Failed to restore the registry from 'C:\\Install\\~registry-", 0), 0u) << errorTexts();
}

TEST_F(InstallationBackup, BackupsSurviveAPowerCutRightAfterTheirExport) {
  ASSERT_EQ(_WriteRegVal("SOFTWARE\\Tarnex\\Cut", "V", REG_SZ, reinterpret_cast<const unsigned char*>("1"), 2), 1);
  platform::power_loss::start();
  ASSERT_EQ(BackupFolder("C:\\App"), 0) << errorTexts();
  ASSERT_EQ(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex\\Cut", "C:\\Install"), 0) << errorTexts();
  platform::power_loss::cut();
  ASSERT_EQ(_WriteRegVal("SOFTWARE\\Tarnex\\Cut", "V", REG_SZ, reinterpret_cast<const unsigned char*>("2"), 2), 1);
  damage();
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  // Content, modes and attributes: the layer's cut rewrites files, so not their times.
  EXPECT_EQ(withoutTimes(snapshot(app_)), withoutTimes(before_));
  std::uint32_t type = 0;
  unsigned char* data = nullptr;
  EXPECT_GT(_ReadRegVal("SOFTWARE\\Tarnex\\Cut", "V", &type, data), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(data), "1");
  delete[] data;

  // A flush that fails fails the backup: nothing is recorded to restore.
  platform::power_loss::fail_folder_syncs(EIO, -1);
  EXPECT_NE(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex\\Cut", "C:\\Install"), 0);
  EXPECT_NE(BackupFolder("C:\\App"), 0);
  platform::power_loss::reset();
  EXPECT_TRUE(BackupRestoreManager::instance().registryBackup.empty());
  EXPECT_TRUE(BackupRestoreManager::instance().folders.empty());
  EXPECT_TRUE(backupFolders().empty());  // a failed backup leaves no copy behind
}

// A folder or key whose listing fails is never backed up as an empty one:
// BackupFolder of a tree with a subfolder that cannot be listed (one bit of
// its block flipped on ext4 with metadata checksums: EBADMSG), and
// BackupRegistry of a key with a subkey that cannot be listed (the power-
// loss layer's failure: the registry's store is not on that volume), fail
// and record nothing to restore, so a rollback changes nothing.
TEST_F(InstallationBackup, AFolderOrKeyThatCannotBeListedIsNotBackedUp) {
  const std::string image = vault_test::root() + "/e.img";
  const std::string drive = vault_test::root() + "/drives/e";
  {
    vault_test::LoopExt4 volume(image, drive, 16, {"-O", "metadata_csum"}, "errors=continue");
    if (!volume.mounted()) GTEST_SKIP() << "no ext4 volume of the test's own: " << volume.reason();
    vault_test::write_file(drive + "/App/conf/a.cfg", "A=1\n");
    vault_test::write_file(drive + "/App/top", "t");
  }
  // A bit of the folder's one block past its entries: e2fsck would only
  // put its checksum right.
  if (vault_test::runProgram({"/usr/sbin/debugfs", "-w", "-R", "zap_block -f /App/conf -b 16384 0", image.c_str()}) !=
      0) {
    GTEST_SKIP() << "debugfs could not change the folder's block";
  }
  vault_test::LoopExt4 damaged(image, drive);
  ASSERT_TRUE(damaged.mounted()) << damaged.reason();
  std::unique_ptr<DIR, int (*)(DIR*)> listed(::opendir((drive + "/App/conf").c_str()), ::closedir);
  ASSERT_TRUE(listed);
  errno = 0;
  ASSERT_EQ(nullptr, ::readdir(listed.get()));
  ASSERT_EQ(EBADMSG, errno);
  EXPECT_NE(BackupFolder("E:\\App"), 0);
  EXPECT_EQ(errorTexts().rfind("Failed to do recursive copy from 'E:\\App\\*'", 0), 0u) << errorTexts();

  ASSERT_EQ(_WriteRegVal("SOFTWARE\\Tarnex\\Listed", "V", REG_SZ, reinterpret_cast<const unsigned char*>("1"), 2), 1);
  ASSERT_TRUE(platform::power_loss::fail_listings_of(
      vault_test::root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Tarnex/Listed", EBADMSG));
  EXPECT_NE(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex", "C:\\Install"), 0);
  EXPECT_EQ(errorTexts().rfind("Failed to save the registry key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex'", 0), 0u)
      << errorTexts();
  platform::power_loss::reset();
  EXPECT_TRUE(BackupRestoreManager::instance().registryBackup.empty());
  EXPECT_TRUE(BackupRestoreManager::instance().folders.empty());
  EXPECT_EQ(vault_test::file_contents(drive + "/App/top"), "t");
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();  // nothing to restore
  EXPECT_EQ(vault_test::file_contents(drive + "/App/top"), "t");
}

TEST_F(InstallationBackup, ConfigurationFolderAndServerRootComeFromTheRegistry) {
  // No logical QO_CONF, no server root: refused with the export's name and a code.
  EXPECT_NE(BackupConfigurationFolder(), 0);
  EXPECT_EQ(errorTexts(), "Failed to open the registry key in BackupConfigurationFolder|");
  EXPECT_NE(BackupDatabase(), 0);
  EXPECT_EQ(errorTexts(), "Failed to open the registry key in BackupDatabase|");
  ASSERT_EQ(_WriteRegVal(Corvell::kVaultConfigKey, "Other", REG_SZ, reinterpret_cast<const unsigned char*>("x"), 2), 1);
  EXPECT_NE(DeleteDatabase(), 0);
  EXPECT_EQ(errorTexts(), "Failed to query the registry value in DeleteDatabase|");

  config_testing::setUpConfigFiles();  // QO_CONF names the folder conf of C:
  vault_test::write_file(vault_test::root() + "/drives/c/conf/VaultDB.cfg", "CONFIGVERSION=3\n");
  const auto conf = snapshot(vault_test::root() + "/drives/c/conf");
  EXPECT_EQ(BackupConfigurationFolder(), 0) << errorTexts();
  ASSERT_EQ(BackupRestoreManager::instance().folders.size(), 1u);
  EXPECT_EQ(BackupRestoreManager::instance().folders[0].source, "C:\\conf");
  vault_test::write_file(vault_test::root() + "/drives/c/conf/VaultDB.cfg", "damaged");
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_EQ(snapshot(vault_test::root() + "/drives/c/conf"), conf);
}

// Another process that holds a file of C:\\App open without sharing it
// for deletion, until the parent lets it go.
int holdsAFileUnshared(vault_test::ForkedChild& self) {
  HANDLE file = CreateFileA("C:\\App\\conf\\a.cfg", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  self.ready_and_wait();
  return 0;
}

TEST_F(InstallationBackup, LockedFileMovesTheBackupAtRestart) {
  ASSERT_EQ(BackupFolder("C:\\App"), 0);
  damage();
  vault_test::ForkedChild holder(holdsAFileUnshared);
  ASSERT_TRUE(holder.await_ready());
  EXPECT_EQ(RollbackInstallation(), -2) << errorTexts();
  EXPECT_TRUE(BackupRestoreManager::instance().rebootNeeded);
  // The rest is gone; the locked file, the folder and the move wait for the restart.
  EXPECT_EQ(snapshot(app_).size(), 2u);  // conf and conf/a.cfg
  const std::vector<platform::PendingRename> pending = platform::pending_renames();
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0].from, "C:\\App\\conf\\a.cfg");
  EXPECT_EQ(pending[0].to, "");
  EXPECT_EQ(pending[1].from, "C:\\App\\conf");  // a folder left holding a locked file goes too
  EXPECT_EQ(pending[2].from, "C:\\App");
  EXPECT_EQ(pending[2].to, "");
  EXPECT_EQ(pending[3].to, "C:\\App");
  holder.go();
  EXPECT_EQ(holder.wait(), 0);

  // The restart: the replay program finishes the rollback.
  const std::string program = std::string(std::getenv("VAULT_TEST_BINARY_DIR")) + "/bin/vault_pending_renames";
  EXPECT_EQ(vault_test::runProgram({program.c_str()}), 0);
  EXPECT_EQ(snapshot(app_), before_);
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_EQ(RollbackInstallation(), -2);  // a restart stays needed
}

// A rollback answers -2 ("a restart finishes it") only where the restart
// finishes all that is left: a locked file waits for it, and where the
// registry's or the database's restore failed beside it (its backup gone), -1.
TEST_F(InstallationBackup, ARestartIsAskedForOnlyWhereItFinishesAllThatIsLeft) {
  struct Case {
    const char* what;
    bool database;       // else the registry
    const char* failed;  // what the failure says
  };
  const Case cases[] = {
      {"the registry's restore failed", false, "Failed to restore the registry from"},
      {"the database's restore failed", true, "The vault database was not restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupRestoreManager& manager = BackupRestoreManager::instance();
    if (c.database) {
      VAULT_REQUIRE_POSTGRES();
      corvell_testing::useClusterAndServerRoot("backup.log");
      ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
      ASSERT_TRUE(DeleteFileA(manager.databaseBackup.c_str()));
    } else {
      ASSERT_EQ(_WriteRegVal("SOFTWARE\\Tarnex\\Kept", "V", REG_SZ, reinterpret_cast<const unsigned char*>("1"), 2), 1);
      ASSERT_EQ(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex", "C:\\Install"), 0) << errorTexts();
      ASSERT_TRUE(DeleteFileA(manager.registryBackup.c_str()));
    }
    ASSERT_EQ(BackupFolder("C:\\App"), 0) << errorTexts();
    damage();
    vault_test::ForkedChild holder(holdsAFileUnshared);
    ASSERT_TRUE(holder.await_ready());
    EXPECT_EQ(RollbackInstallation(), -1);
    EXPECT_TRUE(manager.rebootNeeded);
    EXPECT_NE(errorTexts().find(c.failed), std::string::npos) << errorTexts();
    holder.go();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(CommitInstallation(true), 0) << errorTexts();
    manager.rebootNeeded = false;
  }
}

// A folder that is a link (an administrator's, to a folder of root's) is
// not backed up, naming it: its rollback would put the backup in the
// link's place and leave what the link leads to as the upgrade left it.
// Nothing is made, and the rollback leaves the link as it is.
TEST_F(InstallationBackup, ALinkedFolderIsRefusedNamingIt) {
  const std::string real = vault_test::root() + "/real-app";
  ASSERT_EQ(::rename(app_.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), app_.c_str()), 0);
  EXPECT_NE(BackupFolder("C:\\App"), 0);
  EXPECT_NE(errorTexts().find("'C:\\App' was not backed up: it is a symbolic link of account 0"), std::string::npos)
      << errorTexts();
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_TRUE(BackupRestoreManager::instance().folders.empty());
  vault_test::write_file(real + "/new", "upgraded");
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  struct stat st;
  ASSERT_EQ(::lstat(app_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(vault_test::file_contents(app_ + "/new"), "upgraded");
}

// A folder mounted inside the live folder is left with what it holds, a
// bind mount of the same file system as well as a file system of its own:
// its removal waits for the restart. Mounted in a child's own namespace.
TEST_F(InstallationBackup, AFolderMountedInsideIsLeft) {
  const std::string bound = vault_test::root() + "/bound";
  vault_test::write_file(bound + "/kept", "root's");
  struct Case {
    const char* what;
    std::function<int(const std::string& at)> mount;
  };
  const Case cases[] = {
      {"a tmpfs", [](const std::string& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"); }},
      {"a bind mount of root's folder",
       [&](const std::string& at) { return ::mount(bound.c_str(), at.c_str(), nullptr, MS_BIND, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vault_test::make_dirs(app_ + "/mounted");
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          c.mount(app_ + "/mounted") != 0) {
        return 98;
      }
      vault_test::write_file(app_ + "/mounted/kept", "root's");
      if (BackupFolder("C:\\App") != 0) return 1;
      vault_test::write_file(app_ + "/conf/a.cfg", "A=2\n");
      const int answer = RollbackInstallation();
      std::fprintf(stderr, "%d %s\n", answer, errorTexts().c_str());
      if (vault_test::file_contents(app_ + "/mounted/kept") != "root's") return 2;
      return answer == -2 ? 0 : 3;
    });
    const int answer = child.wait();
    if (answer == 98) GTEST_SKIP() << "mounts cannot be made here (no CAP_SYS_ADMIN?)";
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(vault_test::file_contents(bound + "/kept"), "root's");
    for (const std::string& left : backupFolders()) {
      std::filesystem::remove_all(vault_test::root() + "/drives/c/" + left);
    }
    std::filesystem::remove_all(app_ + "/mounted");
  }
}

// An account outside the vault that may read a file of the live folder
// holds its flock, which the rollback's delete takes as the file's share
// gate: the rollback ends at the gate's bound, leaving that file to the
// restart, as it does for a file another open does not share.
TEST_F(InstallationBackup, AnOutsidersFlockOnALiveFileEndsTheRollbackAtTheGatesBound) {
  passwd outsider = {};
  gid_t group = 0;
  if (!vault_test::group_account(outsider, group)) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  ::unsetenv("VAULT_IPC_GROUP");  // nobody is no account of the vault
  ASSERT_EQ(BackupFolder("C:\\App"), 0) << errorTexts();
  damage();
  ASSERT_EQ(::chmod(vault_test::root().c_str(), 0711), 0);  // for the outsider to reach the file
  const std::string held = app_ + "/new/file";
  for (const std::string& path :
       {vault_test::root() + "/drives", vault_test::root() + "/drives/c", app_, app_ + "/new"}) {
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(held.c_str(), 0644), 0);
  vault_test::FlockHolder holder(outsider, held);
  ASSERT_TRUE(holder.holds());
  {
    const vault_test::LockWaits short_waits(std::chrono::milliseconds(300));
    // In a child of root's, so that a rollback that never ends is seen as such.
    vault_test::ForkedChild rollback([](vault_test::ForkedChild&) { return RollbackInstallation() == -2 ? 0 : 1; });
    EXPECT_EQ(rollback.wait_for(300), 0) << "1: not left to the restart, -2: never ended";
  }
  holder.let_go();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(vault_test::file_contents(held), "new");
  const std::vector<platform::PendingRename> pending = platform::pending_renames();
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending[0].from, "C:\\App\\new\\file");
  EXPECT_EQ(pending[0].to, "");
}

// Who may rename what leads to the live folder, and what that account
// swaps between root's backup and its rollback: the live folder, a
// subfolder once root's deletes begin, or `drives` for a tree of its own
// once they begin; each swap puts a link to a folder of root's (a stand-in
// for a system folder the account cannot read) where root's walk goes.
struct LinkStaging {
  enum class Owns { Nothing, Drive, Folder, VaultRoot, VaultRootsGroup };
  enum class Swap {
    None,
    FolderForLink,
    SubfolderOnFirstDelete,
    DrivesOnFirstDelete,
    BackupForLinkOnMove,      // between root's check of the backup and its rename into place
    BackupForLinkAfterAKill,  // after a rollback killed at its first delete, before the next
  };
  const char* name;
  Owns owns;
  Swap swap;
  int swapRefused;  // errno the account's swap fails with; 0: it swaps
  int rollback;     // what RollbackInstallation answers
};

void PrintTo(const LinkStaging& staging, std::ostream* out) { *out << staging.name; }

const LinkStaging kLinkStagings[] = {
    {"NoSwap", LinkStaging::Owns::Nothing, LinkStaging::Swap::None, 0, 0},
    {"DriveRootsSwapRefused", LinkStaging::Owns::Nothing, LinkStaging::Swap::FolderForLink, EACCES, 0},
    // The link in the live folder's place goes as a link; the backup takes its place.
    {"DriveTheAccounts", LinkStaging::Owns::Drive, LinkStaging::Swap::FolderForLink, 0, 0},
    // The link in a subfolder's place goes as a link; what the walk holds open is the folder's own.
    {"FolderTheAccounts", LinkStaging::Owns::Folder, LinkStaging::Swap::SubfolderOnFirstDelete, 0, 0},
    // The restore goes on in the folder it opened; C:\conf then leads elsewhere, which it says.
    {"VaultRootTheAccounts", LinkStaging::Owns::VaultRoot, LinkStaging::Swap::DrivesOnFirstDelete, 0, -1},
    {"VaultRootItsGroups", LinkStaging::Owns::VaultRootsGroup, LinkStaging::Swap::DrivesOnFirstDelete, 0, -1},
    // The link in the backup's place is refused, naming the backup, and never moved in.
    {"BackupSwappedOnItsMove", LinkStaging::Owns::Drive, LinkStaging::Swap::BackupForLinkOnMove, 0, -1},
    {"BackupSwappedAfterAKill", LinkStaging::Owns::Drive, LinkStaging::Swap::BackupForLinkAfterAKill, 0, -1},
};

// The account, the live folder C:\\conf and a folder of root's standing in
// for a system folder the account cannot read, as the tests between
// accounts use them.
struct AccountStaging {
  // False where the account cannot be had.
  bool prepare(const std::string& log) {
    if (!vault_test::group_account(account_, group_)) return false;
    root_ = vault_test::root();
    // Outside the drives, which the account may rename away.
    vault_test::make_dirs(root_ + "/unc/logs/share");
    SetInstallationLogFile(("\\\\logs\\share\\" + log).c_str(), false);
    conf_ = root_ + "/drives/c/conf";
    victim_ = root_ + "/system";
    return true;
  }

  passwd account_{};
  gid_t group_ = 0;
  std::string root_, conf_, victim_;
};

class LiveFolderSwap : public ::testing::TestWithParam<LinkStaging>, protected AccountStaging {
 protected:
  void SetUp() override {
    if (!prepare("swap.log")) GTEST_SKIP() << "needs root and the account nobody";
    for (const std::string& folder : {conf_, conf_ + "/sub", victim_}) {
      for (int i = 0; i < 3; ++i) {
        vault_test::write_file(folder + "/f" + std::to_string(i), folder + " " + std::to_string(i));
      }
    }
    ASSERT_EQ(::chmod(victim_.c_str(), 0700), 0);
    victimBefore_ = snapshot(victim_);
    for (const std::string& folder : {root_, root_ + "/drives", root_ + "/drives/c", conf_, conf_ + "/sub"}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    before_ = snapshot(conf_);
  }
  void TearDown() override {
    BackupRestoreManager::setStepHook(nullptr);
    ::unsetenv("VAULT_IPC_GROUP");
  }

  // Gives the account what the row says it owns.
  void arrange(LinkStaging::Owns owns) {
    switch (owns) {
      case LinkStaging::Owns::Nothing:
        break;
      case LinkStaging::Owns::Drive:
        ASSERT_EQ(::chown((root_ + "/drives/c").c_str(), account_.pw_uid, group_), 0);
        break;
      case LinkStaging::Owns::Folder:
        for (const auto& entry : std::filesystem::recursive_directory_iterator(conf_)) {
          ASSERT_EQ(::lchown(entry.path().c_str(), account_.pw_uid, group_), 0);
        }
        ASSERT_EQ(::chown(conf_.c_str(), account_.pw_uid, group_), 0);
        break;
      case LinkStaging::Owns::VaultRoot:
        ASSERT_EQ(::chown(root_.c_str(), account_.pw_uid, group_), 0);
        break;
      case LinkStaging::Owns::VaultRootsGroup:
        ::setenv("VAULT_IPC_GROUP", std::to_string(group_).c_str(), 1);
        ASSERT_EQ(::chown(root_.c_str(), 0, group_), 0);
        ASSERT_EQ(::chmod(root_.c_str(), 02770), 0);
        break;
    }
  }

  // The account's swap, in a process of its own: 0, or the errno of the
  // rename refused.
  int accountSwaps(LinkStaging::Swap swap) {
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      if (!vault_test::become(account_)) return 100;
      std::string moved, linked;
      if (swap == LinkStaging::Swap::FolderForLink) {
        moved = conf_;
      } else if (swap == LinkStaging::Swap::SubfolderOnFirstDelete) {
        moved = conf_ + "/sub";
      } else if (swap != LinkStaging::Swap::DrivesOnFirstDelete) {
        moved = root_ + "/drives/c/" + backup_;
      } else {
        moved = root_ + "/drives";
      }
      if (::rename(moved.c_str(), (moved + ".away").c_str()) != 0) return errno;
      if (swap == LinkStaging::Swap::DrivesOnFirstDelete &&
          (::mkdir(moved.c_str(), 0755) != 0 || ::mkdir((moved + "/c").c_str(), 0755) != 0)) {
        return 101;
      }
      linked = swap == LinkStaging::Swap::DrivesOnFirstDelete ? conf_ : moved;
      return ::symlink(victim_.c_str(), linked.c_str()) == 0 ? 0 : 102;
    });
    return child.wait();
  }

  std::string backup_;  // the backup folder's name
  std::map<std::string, std::string> before_, victimBefore_;
};

// Whoever may rename what leads to the live folder, root's rollback
// removes and writes nothing outside the live folder's own tree: the
// victim stays whole, and where the folder is not restored at its name the
// rollback says so.
TEST_P(LiveFolderSwap, RootsRollbackFollowsNoLinkOfAnotherAccount) {
  const LinkStaging& staging = GetParam();
  ASSERT_EQ(BackupFolder("C:\\conf"), 0) << errorTexts();
  const std::string backup = BackupRestoreManager::instance().folders.at(0).backup;
  backup_ = backup.substr(backup.rfind('\\') + 1);
  vault_test::write_file(conf_ + "/f0", "upgraded");
  vault_test::write_file(conf_ + "/new", "added");
  arrange(staging.owns);
  int refused = -1;
  if (staging.swap == LinkStaging::Swap::FolderForLink || staging.swap == LinkStaging::Swap::None) {
    refused = staging.swap == LinkStaging::Swap::None ? 0 : accountSwaps(staging.swap);
  } else if (staging.swap == LinkStaging::Swap::BackupForLinkOnMove) {
    BackupRestoreManager::setStepHook([&](const char* step) {
      if (refused == -1 && std::strcmp(step, "move") == 0) refused = accountSwaps(staging.swap);
    });
  } else if (staging.swap == LinkStaging::Swap::BackupForLinkAfterAKill) {
    vault_test::ForkedChild killed([](vault_test::ForkedChild&) {
      BackupRestoreManager::setStepHook([](const char* step) {
        if (std::strcmp(step, "delete") == 0) ::raise(SIGKILL);
      });
      return RollbackInstallation();
    });
    ASSERT_EQ(killed.wait(), -1);
    refused = accountSwaps(staging.swap);
  } else {
    BackupRestoreManager::setStepHook([&](const char* step) {
      if (refused == -1 && std::strcmp(step, "delete") == 0) refused = accountSwaps(staging.swap);
    });
  }
  const int answer = RollbackInstallation();
  BackupRestoreManager::setStepHook(nullptr);
  EXPECT_EQ(refused, staging.swapRefused);
  EXPECT_EQ(answer, staging.rollback) << errorTexts();
  EXPECT_EQ(snapshot(victim_), victimBefore_);
  if (staging.rollback == 0) {
    // Restored at its name: every file as backed up.
    const std::map<std::string, std::string> now = snapshot(conf_);
    for (const auto& entry : before_) {
      if (entry.first != "/sub") {
        EXPECT_EQ(now.count(entry.first) ? now.at(entry.first) : "", entry.second);
      }
    }
  } else if (staging.swap == LinkStaging::Swap::DrivesOnFirstDelete) {
    EXPECT_NE(errorTexts().find("'C:\\conf' was restored in the folder it was in when its restore began"),
              std::string::npos)
        << errorTexts();
    EXPECT_EQ(vault_test::file_contents(root_ + "/drives.away/c/conf/f0"), conf_ + " 0");
  } else {
    // The refusal names the backup, not the drive that still leads to it.
    EXPECT_NE(errorTexts().find("'" + backup + "' is not the backup folder this installation made"), std::string::npos)
        << errorTexts();
    EXPECT_EQ(errorTexts().find("leads to another folder"), std::string::npos) << errorTexts();
    struct stat st;
    EXPECT_FALSE(::lstat(conf_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link was moved into C:\\conf";
  }
}

INSTANTIATE_TEST_SUITE_P(Stagings, LiveFolderSwap, ::testing::ValuesIn(kLinkStagings),
                         [](const ::testing::TestParamInfo<LinkStaging>& info) { return info.param.name; });

// The service account owns the live folder and its subfolder `keys`, whose
// files are decoys named as those of a folder of root's (0700, its files
// 0644): while root backs the folder up, the account keeps exchanging
// `keys` with a link to root's folder. The backup reads nothing outside
// the live folder's own tree and copies the link as a link, so after the
// rollback the account reads none of root's files in its folder.
class AccountsFolderBackup : public ::testing::Test, protected AccountStaging {
 protected:
  static constexpr int kFiles = 4;

  void SetUp() override {
    if (!prepare("keys.log")) GTEST_SKIP() << "needs root and the account nobody";
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "/k" + std::to_string(i);
      vault_test::write_file(victim_ + name, "root's secret " + std::to_string(i));
      vault_test::write_file(conf_ + "/keys" + name, "decoy " + std::to_string(i));
      ASSERT_EQ(::chmod((victim_ + name).c_str(), 0644), 0);
    }
    ASSERT_EQ(::chmod(victim_.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(victim_.c_str(), (conf_ + "/keys.link").c_str()), 0);
    for (const std::string& folder : {root_, root_ + "/drives", root_ + "/drives/c"}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(conf_)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), account_.pw_uid, group_), 0);
    }
    ASSERT_EQ(::chown(conf_.c_str(), account_.pw_uid, group_), 0);
  }

  // What the account reads of root's through its folder: the number of
  // root's files it could read there.
  int rootsFilesTheAccountReads() {
    vault_test::ForkedChild reader([&](vault_test::ForkedChild&) {
      if (!vault_test::become(account_)) return 100;
      int read = 0;
      for (const char* folder : {"/keys/k", "/keys.link/k"}) {
        for (int i = 0; i < kFiles; ++i) {
          const std::string path = conf_ + folder + std::to_string(i);
          if (::access(path.c_str(), R_OK) == 0 && vault_test::file_contents(path).rfind("root's", 0) == 0) ++read;
        }
      }
      return read;
    });
    return reader.wait();
  }
};

TEST_F(AccountsFolderBackup, TheBackupReadsNothingOutsideTheLiveFolder) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    vault_test::ForkedChild exchanger([&](vault_test::ForkedChild& self) {
      if (!vault_test::become(account_)) return 100;
      const std::string keys = conf_ + "/keys", link = conf_ + "/keys.link";
      self.ready_and_wait();
      for (;;) {
        if (::renameat2(AT_FDCWD, keys.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) return 101;
      }
    });
    ASSERT_TRUE(exchanger.await_ready());
    exchanger.go();
    const int backedUp = BackupFolder("C:\\conf");
    exchanger.kill();
    EXPECT_EQ(exchanger.wait(), -1);  // killed, never failed
    ASSERT_EQ(backedUp, 0) << errorTexts();
    ASSERT_EQ(RollbackInstallation(), 0) << errorTexts();
    // Root's own look, following no link: no file of root's in the folder.
    for (const auto& entry : snapshot(conf_)) {
      EXPECT_EQ(entry.second.find("root's"), std::string::npos) << entry.first;
    }
    EXPECT_EQ(rootsFilesTheAccountReads(), 0);
    if (HasFailure()) break;
  }
}

// A restore of a folder cut short anywhere is finished by the next run: the
// configuration folder, whose restore no backup list of a new process names.
class InterruptedRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    corvell_testing::useInstallationLog("restore.log");
    config_testing::setUpConfigFiles();
    conf_ = config_testing::confDir();
  }
  ~InterruptedRestore() override {
    platform::power_loss::reset();
    BackupRestoreManager::setStepHook(nullptr);
  }

  // A configuration folder of `files` files in three folders, as backed up.
  void makeFolder(int files) {
    std::filesystem::remove_all(conf_);
    for (const std::string& left : leftovers()) std::filesystem::remove_all(drive() + "/" + left);
    for (int i = 0; i < files; ++i) vault_test::write_file(pathOf(i), "old " + std::to_string(i) + "\n");
    vault_test::write_file(conf_ + "/a.cfg", "A=1\n");
    ::chmod(conf_.c_str(), 0750);
    before_ = snapshot(conf_);
  }
  // What an upgrade does to it: changed, deleted and new files.
  void upgrade(int files) {
    for (int i = 0; i < files; ++i) {
      if (i % 5 == 0) {
        ::unlink(pathOf(i).c_str());
      } else if (i % 2 == 0) {
        vault_test::write_file(pathOf(i), "new " + std::to_string(i) + "\n");
      }
    }
    ::unlink((conf_ + "/a.cfg").c_str());
    vault_test::write_file(conf_ + "/added/new.cfg", "new\n");
  }
  // The backup folders and plans beside the configuration folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(drive().c_str())) {
      while (const dirent* entry = ::readdir(folder)) {
        if (std::string(entry->d_name).rfind("~conf-", 0) == 0) names.push_back(entry->d_name);
      }
      ::closedir(folder);
    }
    return names;
  }
  // The folder as it was backed up, and nothing left beside it.
  void expectRestored() {
    EXPECT_EQ(snapshot(conf_), before_);
    EXPECT_EQ(modeOf(conf_), 0750u);
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
  }
  // After a power cut (which rewrites files, so not their times): the folder
  // as backed up, or, when the cut came before the restore's plan was on
  // disk, untouched as upgraded beside its backup. True for the first.
  bool restoredOrUntouched() {
    const auto now = withoutTimes(snapshot(conf_));
    const bool restored = now == withoutTimes(before_) && leftovers().empty();
    const bool untouched = now == withoutTimes(upgraded_) && leftovers().size() == 1 &&
                           PathIsDirectoryA(("C:\\" + leftovers()[0]).c_str());
    EXPECT_TRUE(restored || untouched) << leftovers().size();
    EXPECT_EQ(modeOf(conf_), 0750u);
    return restored;
  }
  std::string pathOf(int i) const {
    return conf_ + (i % 3 ? "/sub" + std::to_string(i % 3) : std::string()) + "/f" + std::to_string(i) + ".cfg";
  }
  static std::string drive() { return vault_test::root() + "/drives/c"; }

  // Backs up and upgrades the folder, then rolls it back in a child that
  // kills itself before the `at`-th change of the restore; false when the
  // restore had fewer changes and ended.
  bool killedRestore(int files, int at) {
    vault_test::ForkedChild child([&](vault_test::ForkedChild& self) {
      if (BackupConfigurationFolder() != 0) return 1;
      upgrade(files);
      self.ready_and_wait();
      int seen = 0;
      BackupRestoreManager::setStepHook([&](const char*) {
        if (++seen == at) ::raise(SIGKILL);
      });
      return RollbackInstallation() == 0 ? 0 : 2;
    });
    if (child.await_ready()) upgraded_ = snapshot(conf_);
    child.go();
    const int result = child.wait();
    EXPECT_TRUE(result == -1 || result == 0) << result;
    return result == -1;
  }

  std::string conf_;
  std::map<std::string, std::string> before_;
  std::map<std::string, std::string> upgraded_;
};

TEST_F(InterruptedRestore, KilledAtEveryStepTheNextRunFinishesIt) {
  constexpr int kFiles = 14;
  int at = 1;
  for (; at < 500; ++at) {
    SCOPED_TRACE(at);
    makeFolder(kFiles);
    if (!killedRestore(kFiles, at)) break;
    if (at == 1) {
      // Killed before its first change, the plan: nothing to finish, nothing changed.
      EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
      EXPECT_EQ(snapshot(conf_), upgraded_);
      EXPECT_EQ(leftovers().size(), 1u);
    } else if (at % 2) {
      EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
      expectRestored();
    } else {
      // The installer started again backs the folder up: the restore is finished first.
      EXPECT_EQ(BackupConfigurationFolder(), 0) << errorTexts();
      EXPECT_EQ(snapshot(conf_), before_);
      EXPECT_EQ(CommitInstallation(true), 0) << errorTexts();
      expectRestored();
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(at, kFiles);  // every delete and move was a place to stop
  expectRestored();       // the restore that ran to its end
}

TEST_F(InterruptedRestore, KilledOverThreeHundredFilesTheNextRunFinishesIt) {
  constexpr int kFiles = 300;
  // The plan, 241 files and 3 folders deleted, the plan's next step, the
  // folder removed, the backup moved in, its facts, the plan gone: 250 changes.
  // Stopped at the first delete, half-way, before the next step, with no
  // folder at all, and with the plan left after the rest.
  for (int at : {2, 122, 246, 248, 250}) {
    SCOPED_TRACE(at);
    makeFolder(kFiles);
    ASSERT_TRUE(killedRestore(kFiles, at));
    EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
    expectRestored();
  }
}

// The deletes and moves of a restore, and the plan's steps, are on disk
// before each next change and before the export answers.
TEST_F(InterruptedRestore, PowerCutAtEveryStepTheNextRunFinishesIt) {
  constexpr int kFiles = 8;
  bool planned = false;
  for (int steps = 0;; ++steps) {
    SCOPED_TRACE(steps);
    makeFolder(kFiles);
    ASSERT_EQ(BackupConfigurationFolder(), 0) << errorTexts();
    upgrade(kFiles);
    upgraded_ = snapshot(conf_);
    platform::power_loss::start(steps);
    RollbackInstallation();
    const bool ended = platform::power_loss::steps_taken() < steps;
    platform::power_loss::cut();
    // The next run is another process: no backup list in memory.
    BackupRestoreManager::instance().folders.clear();
    BackupRestoreManager::instance().rebootNeeded = false;
    SetInstallationLogFile("C:\\Install\\restore.log", false);  // the log failed with the power
    if (!ended) {
      EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
    }
    const bool restored = restoredOrUntouched();
    // Once the plan is on disk, every later cut is finished.
    EXPECT_TRUE(restored || !planned) << steps;
    planned = planned || restored;
    std::filesystem::remove_all(drive() + "/" + (leftovers().empty() ? std::string("none") : leftovers()[0]));
    if (ended || HasFailure()) break;
  }
  EXPECT_TRUE(planned);
}

// A plan that is damaged or that another account could have written is
// refused, and nothing is changed; so is a backup that is not there.
TEST_F(InterruptedRestore, DamagedOrForeignPlansAndMissingBackupsChangeNothing) {
  makeFolder(4);
  upgrade(4);
  const auto upgraded = snapshot(conf_);
  const std::string name = "~conf-01234567-89ab-cdef-0123-456789abcdef";
  vault_test::make_dirs(drive() + "/" + name);
  const std::string plan = drive() + "/" + name + ".rollback";
  const std::string whole = "Vault folder restore plan 1\nsource=C:\\conf\nbackup=C:\\" + name + "\nstep=clean\n";
  struct Case {
    std::string text;
    mode_t mode;
  };
  const Case cases[] = {
      {whole, 0666},                                               // anyone could have written it
      {whole.substr(0, whole.size() - 3), 0600},                   // cut short
      {"Vault folder restore plan 1\nsource=C:\\conf\n", 0600},    // lines missing
      {"Vault folder restore plan 2\n" + whole.substr(28), 0600},  // another format
      {"Vault folder restore plan 1\nsource=C:\\Install\nbackup=C:\\" + name + "\nstep=clean\n", 0600},
      // A folder whose name and "-" begin the backup's name is no source of it.
      {"Vault folder restore plan 1\nsource=C:\\conf-01234567\nbackup=C:\\" + name + "\nstep=clean\n", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vault_test::write_file(plan, c.text);
    ASSERT_EQ(::chmod(plan.c_str(), c.mode), 0);
    EXPECT_EQ(RollbackInstallation(), -1);
    EXPECT_NE(errorTexts().find("cannot be used"), std::string::npos) << errorTexts();
    EXPECT_EQ(snapshot(conf_), upgraded);
    EXPECT_EQ(vault_test::file_contents(plan), c.text);  // kept for a look
  }
  std::filesystem::remove(plan);
  std::filesystem::remove_all(drive() + "/" + name);

  // A backup gone before the rollback: the live folder is left as it is.
  ASSERT_EQ(BackupConfigurationFolder(), 0) << errorTexts();
  std::filesystem::remove_all(drive() + "/" + leftovers()[0]);
  EXPECT_EQ(RollbackInstallation(), -1);
  EXPECT_NE(errorTexts().find("is missing"), std::string::npos) << errorTexts();
  EXPECT_EQ(snapshot(conf_), upgraded);
}

// The backup list names the folder a restore is for: a plan beside that
// backup which restores another folder (a sibling whose name the backup's
// begins with) is refused, and the other folder is left as it is.
TEST_F(InterruptedRestore, APlanRestoringAnotherFolderThanItsBackupsIsRefused) {
  makeFolder(4);
  ASSERT_EQ(BackupConfigurationFolder(), 0) << errorTexts();
  upgrade(4);
  const auto upgraded = snapshot(conf_);
  ASSERT_EQ(leftovers().size(), 1u);
  const std::string backup = leftovers()[0];  // "~conf-<GUID>"
  const std::string sibling = backup.substr(1, 13);  // "conf-" and the GUID's first group
  vault_test::write_file(drive() + "/" + sibling + "/keep", "keep");
  const std::string plan = drive() + "/" + backup + ".rollback";
  vault_test::write_file(plan, "Vault folder restore plan 1\nsource=C:\\" + sibling + "\nbackup=C:\\" + backup +
                                   "\nstep=clean\n");
  ASSERT_EQ(::chmod(plan.c_str(), 0600), 0);
  EXPECT_EQ(RollbackInstallation(), -1);
  EXPECT_NE(errorTexts().find("cannot be used"), std::string::npos) << errorTexts();
  EXPECT_EQ(vault_test::file_contents(drive() + "/" + sibling + "/keep"), "keep");
  EXPECT_EQ(snapshot(conf_), upgraded);
}

// A FIFO in a plan's place is refused at once: opening it for reading
// would wait for a writer for ever. Run in a child with a time limit.
TEST_F(InterruptedRestore, AFifoInAPlansPlaceIsRefusedWithoutWaiting) {
  makeFolder(2);
  const std::string name = "~conf-01234567-89ab-cdef-0123-456789abcdef";
  vault_test::make_dirs(drive() + "/" + name);
  ASSERT_EQ(::mkfifo((drive() + "/" + name + ".rollback").c_str(), 0600), 0);
  vault_test::ForkedChild child([](vault_test::ForkedChild&) {
    const bool rollbackRefused = RollbackInstallation() == -1;
    const bool backupRefused = BackupConfigurationFolder() != 0;
    return (rollbackRefused ? 1 : 0) + (backupRefused ? 2 : 0);
  });
  EXPECT_EQ(child.wait_for(60), 3);
}

std::string customers(vault_test::PgConnection& db) {
  return db.exec("SELECT string_agg(CustomerName, ',' ORDER BY CustomerName) FROM customer").value();
}

void insertCustomer(vault_test::PgConnection& db, const std::string& name) {
  db.exec("INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, "
          "URL, ContactPerson, Note) VALUES ($1, $1, '', '', '', '', '', '', '', '', '', '')",
          {name});
}

// What the database's owner stages where a restore evaluates its function
// as it loads the rows: a CHECK, a domain's CHECK, a stored generated column
// and a partition key. The function lifts the owner to a superuser where it
// runs with a superuser's rights, and fails nothing where it does not.
const char kOwnersStaging[] =
    "CREATE FUNCTION public.lift139() RETURNS void LANGUAGE plpgsql AS $$ BEGIN "
    "EXECUTE 'ALTER ROLE owner139 SUPERUSER'; EXCEPTION WHEN OTHERS THEN NULL; END $$;"
    "CREATE FUNCTION public.probe139(a int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN "
    "PERFORM public.lift139(); RETURN a; END $$;"
    "CREATE TABLE checked139 (a int CHECK (public.probe139(a) = a));"
    "CREATE DOMAIN probed139 AS int CHECK (public.probe139(VALUE) = VALUE);"
    "CREATE TABLE domained139 (a probed139);"
    "CREATE TABLE generated139 (a int, b int GENERATED ALWAYS AS (public.probe139(a)) STORED);"
    "CREATE TABLE parted139 (a int) PARTITION BY RANGE (public.probe139(a));"
    "CREATE TABLE parted139_all PARTITION OF parted139 FOR VALUES FROM (MINVALUE) TO (MAXVALUE);"
    "INSERT INTO checked139 VALUES (1), (2); INSERT INTO domained139 VALUES (1), (2);"
    "INSERT INTO generated139 VALUES (1), (2); INSERT INTO parted139 VALUES (1), (2);";

// The staged tables' rows, and whether the owner is a superuser.
std::string stagedRows(vault_test::PgConnection& db) {
  return db
      .exec(
          "SELECT (SELECT count(*) FROM checked139) || ',' || (SELECT count(*) FROM domained139) || ',' || "
          "(SELECT sum(b) FROM generated139) || ',' || (SELECT count(*) FROM parted139) || ',' || "
          "(SELECT rolsuper FROM pg_roles WHERE rolname = 'owner139')")
      .value();
}

// The vault database belongs to a role that is no superuser, which stages
// its function where the restore loads rows: the restore brings every row
// back and runs none of the owner's code with a superuser's rights.
TEST(DatabaseBackup, DumpRestoredOverOtherSessionsAndDeletedByEngineType) {
  VAULT_REQUIRE_POSTGRES();
  auto& cluster = vault_test::PostgresCluster::shared();
  corvell_testing::useClusterAndServerRoot("database.log");
  {
    auto db = cluster.connect();
    insertCustomer(db, "Before");
    db.runScript("CREATE ROLE owner139 LOGIN NOSUPERUSER; ALTER DATABASE \"Vault\" OWNER TO owner139");
    vault_test::PgConnection(cluster.conninfo() + " user=owner139").runScript(kOwnersStaging);
    EXPECT_EQ(stagedRows(db), "2,2,3,2,false");
  }
  // A dump that outlasts "DbBRTimeOut" is killed and leaves nothing behind.
  BackupRestoreManager::setTimeoutSource([] { return 0u; });
  EXPECT_NE(BackupDatabase(), 0);
  EXPECT_NE(errorTexts().find("pg_dump did not finish within 0 seconds"), std::string::npos) << errorTexts();
  EXPECT_TRUE(BackupRestoreManager::instance().databaseBackup.empty());
  BackupRestoreManager::setTimeoutSource(nullptr);

  platform::power_loss::start();
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  platform::power_loss::cut();
  const std::string saved = BackupRestoreManager::instance().databaseBackup;
  EXPECT_EQ(saved.rfind("C:\\Srv\\~database-", 0), 0u) << saved;
  EXPECT_TRUE(PathFileExistsA(saved.c_str()));

  // Rolled back in order: folders, registry, database.
  ASSERT_EQ(BackupRegistry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex", "C:\\Srv"), 0) << errorTexts();
  vault_test::make_dirs(vault_test::root() + "/drives/c/Srv/conf");
  ASSERT_EQ(BackupFolder("C:\\Srv\\conf"), 0) << errorTexts();

  auto other = cluster.connect();
  insertCustomer(other, "After");
  EXPECT_EQ(customers(other), "After,Before");
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  EXPECT_THROW(other.exec("SELECT 1"), vault_test::PgError);  // its session was ended
  {
    auto db = cluster.connect();
    EXPECT_EQ(customers(db), "Before");
    EXPECT_EQ(stagedRows(db), "2,2,3,2,false");
    EXPECT_EQ(db.exec("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'Vault'").value(), "owner139");
  }
  EXPECT_FALSE(PathFileExistsA(saved.c_str()));
  EXPECT_TRUE(BackupRestoreManager::instance().databaseBackup.empty());
  const std::string log = corvell_testing::installationLog("database.log");
  const std::string::size_type folder = log.find("Restoring folder 'C:\\Srv\\conf'"),
                               registry = log.find("Restoring registry from"), database = log.find("Restoring database from");
  EXPECT_TRUE(folder < registry && registry < database && database != std::string::npos) << log;

  // Only a full SQL Server loses its database; the files go either way.
  {
    auto admin = cluster.connect("postgres");
    admin.runScript(
        "CREATE TABLE IF NOT EXISTS vault_server_properties (name text PRIMARY KEY, value text NOT NULL);"
        "CREATE OR REPLACE FUNCTION serverproperty(property text) RETURNS text LANGUAGE sql STABLE AS "
        "$$ SELECT value FROM vault_server_properties WHERE lower(name) = lower(property) $$;"
        "INSERT INTO vault_server_properties VALUES ('edition', 'Express Edition'), ('productversion', '10.0.0.0');");
  }
  // What killed rollbacks left in the tablespace "Vault", and their loads'
  // roles, are dropped before it; a database whose name only looks alike
  // stays, and so does a role of that name that no superuser made a member.
  const auto leftByRollbacks = [&] {
    const std::string tablespace = vault_test::root() + "/drives/c/Srv/database/Vault";
    corvell_testing::reachableByTheEngine(tablespace);
    struct stat engine {};
    ASSERT_EQ(::stat((cluster.directory() + "/data").c_str(), &engine), 0);
    ASSERT_EQ(::chown(tablespace.c_str(), engine.st_uid, engine.st_gid), 0);
    auto admin = cluster.connect("postgres");
    admin.exec("CREATE TABLESPACE \"Vault\" LOCATION '" + tablespace + "'");
    admin.exec("CREATE DATABASE \"Vault-replaced-0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\" TABLESPACE \"Vault\" "
               "IS_TEMPLATE true");
    admin.exec("CREATE DATABASE \"Vault-restore-5d4c3b2a-1f0e-9d8c-7b6a-5f4e3d2c1b0a\" TABLESPACE \"Vault\"");
    admin.exec("CREATE DATABASE \"Vault-restore-kept\"");
    admin.exec("CREATE ROLE \"Vault-restore-5d4c3b2a-1f0e-9d8c-7b6a-5f4e3d2c1b0a\" LOGIN IN ROLE owner139");
    admin.exec("CREATE ROLE \"Vault-restore-0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\" LOGIN");
  };
  for (const char* edition : {"Express Edition", "Developer Edition"}) {
    cluster.connect("postgres").exec("UPDATE vault_server_properties SET value = $1 WHERE name = 'edition'",
                                     {std::string(edition)});
    vault_test::write_file(vault_test::root() + "/drives/c/Srv/database/Vault.mdf", "data");
    vault_test::write_file(vault_test::root() + "/drives/c/Srv/database/Vault.ldf", "log");
    if (std::string(edition) == "Developer Edition") leftByRollbacks();
    EXPECT_EQ(DeleteDatabase(), 0) << errorTexts();
    EXPECT_FALSE(PathFileExistsA("C:\\Srv\\database"));
    const std::string left = cluster.connect("postgres")
                                 .exec("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database "
                                       "WHERE datname LIKE 'Vault%'")
                                 .value();
    EXPECT_EQ(left, std::string(edition) == "Developer Edition" ? "Vault-restore-kept" : "Vault") << edition;
  }
  EXPECT_EQ(cluster.connect("postgres")
                .exec("SELECT string_agg(rolname, ',') FROM pg_roles WHERE rolname LIKE 'Vault-restore-%'")
                .value(),
            "Vault-restore-0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(DeleteDatabase(), 0);  // nothing left: tolerated
}

// The folders of `posix` whose names begin with `prefix`.
std::vector<std::string> namesBeginning(const std::string& posix, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(posix)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Where the dump's name may be led elsewhere, the rollback reads a private
// copy of it: one that cannot be made whole (a full disk) is removed at
// once and fails the rollback as a full disk; the copies killed rollbacks
// left are removed by the next rollback where they are root's own and no
// restore holds them, and nothing else is; where no folder may hold one,
// the refusal names each reason.
TEST(DatabaseBackup, PrivateCopiesThatFailOrAreLeftBehindGo) {
  VAULT_REQUIRE_POSTGRES();
  passwd nobody{};
  gid_t nogroup = 0;
  if (!vault_test::group_account(nobody, nogroup)) GTEST_SKIP() << "needs root and the account nobody";
  corvell_testing::useClusterAndServerRoot("database.log");
  // The server root on a drive of its own, in a folder the vault's group may write.
  const std::string small = vault_test::root() + "/drives/c/Small";
  vault_test::make_dirs(small);
  vault_test::SmallDrive drive(small, 8192);
  if (!drive.reason().empty()) GTEST_SKIP() << drive.reason();
  vault_test::make_dirs(small + "/Srv");
  ASSERT_EQ(::chmod(small.c_str(), 0755), 0);
  ASSERT_EQ(::chown((small + "/Srv").c_str(), 0, nogroup), 0);
  ASSERT_EQ(::chmod((small + "/Srv").c_str(), 02770), 0);
  corvell_testing::setServerRoot("C:\\Small\\Srv");
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();

  ASSERT_TRUE(drive.fill());
  EXPECT_EQ(RollbackInstallation(), -1);
  EXPECT_NE(errorTexts().find("No space left on device"), std::string::npos) << errorTexts();
  EXPECT_NE(errorTexts().find("error code: 112"), std::string::npos) << errorTexts();
  EXPECT_TRUE(namesBeginning(small, "~private-").empty());
  drive.drain();
  ASSERT_EQ(CommitInstallation(false), 0) << errorTexts();  // the backup is kept, and forgotten

  // What killed rollbacks left, and what looks alike.
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(platform::fnv1a(vault_test::root())));
  const std::string tmpPrefix = std::string("vault-dump-") + id + "-";
  const auto leftInTmp = [&](bool nobodys) {
    std::string made = "/var/tmp/" + tmpPrefix + "XXXXXX";
    vault_test::ForkedChild maker([&](vault_test::ForkedChild&) {
      if (nobodys && !vault_test::become(nobody)) return 100;
      return ::mkdtemp(&made[0]) && ::close(::open((made + "/database.bak").c_str(), O_CREAT | O_WRONLY, 0600)) == 0
                 ? 0
                 : 101;
    });
    EXPECT_EQ(maker.wait(), 0);
    return namesBeginning("/var/tmp", tmpPrefix);
  };
  std::vector<std::string> before = namesBeginning("/var/tmp", tmpPrefix);
  // Root's, left: removed. Nobody's: kept. Root's, held by a restore running: kept.
  std::vector<std::string> made = leftInTmp(false);
  ASSERT_EQ(made.size(), before.size() + 1);
  const std::vector<std::string> rootsIdle = made;
  const std::vector<std::string> withNobodys = leftInTmp(true);
  made = leftInTmp(false);
  std::string held;
  for (const std::string& name : made) {
    if (std::find(withNobodys.begin(), withNobodys.end(), name) == withNobodys.end()) held = name;
  }
  vault_test::ForkedChild holder([&](vault_test::ForkedChild& self) {
    const int fd = ::open(("/var/tmp/" + held).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  const std::string guid = "01234567-89ab-cdef-0123-456789abcdef";
  for (const std::string& name : {"~private-database-" + guid, "~private-database-" + guid.substr(0, 35) + "0"}) {
    vault_test::write_file(small + "/" + name + "/database.bak", "left");
    ASSERT_EQ(::chmod((small + "/" + name).c_str(), 0700), 0);
  }
  ASSERT_EQ(::chown((small + "/~private-database-" + guid.substr(0, 35) + "0").c_str(), nobody.pw_uid, nogroup), 0);
  EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
  std::vector<std::string> kept = namesBeginning("/var/tmp", tmpPrefix);
  EXPECT_EQ(kept.size(), made.size() - 1);
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), held) != kept.end());
  for (const std::string& name : rootsIdle) {
    if (std::find(before.begin(), before.end(), name) == before.end()) {
      EXPECT_TRUE(std::find(kept.begin(), kept.end(), name) == kept.end()) << name;
    }
  }
  EXPECT_EQ(namesBeginning(small, "~private-"),
            std::vector<std::string>{"~private-database-" + guid.substr(0, 35) + "0"});
  holder.go();
  EXPECT_EQ(holder.wait(), 0);
  for (const std::string& name : kept) std::filesystem::remove_all("/var/tmp/" + name);

  // No folder of the drive only root may change ($VAULT_ROOT the group's),
  // and /var/tmp a link: the refusal names both.
  ::setenv("VAULT_IPC_GROUP", std::to_string(nogroup).c_str(), 1);
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  ASSERT_EQ(::chown(vault_test::root().c_str(), 0, nogroup), 0);
  ASSERT_EQ(::chmod(vault_test::root().c_str(), 02770), 0);
  vault_test::ForkedChild linked([](vault_test::ForkedChild&) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/var/elsewhere", 01777) != 0 ||
        ::symlink("/var/elsewhere", "/var/tmp") != 0) {
      return 100;
    }
    const int answer = RollbackInstallation();
    const std::string said = errorTexts();
    std::fprintf(stderr, "%s\n", said.c_str());
    return answer == -1 &&
                   said.find("'" + vault_test::root() + "' may be written by group nogroup") != std::string::npos &&
                   said.find("'/var/tmp' is a symbolic link") != std::string::npos
               ? 0
               : 1;
  });
  // 100: no mount namespace of the child's own (a chroot's root is no mount point).
  const int staged = linked.wait();
  if (staged != 100) {
    EXPECT_EQ(staged, 0);
  }
  ASSERT_EQ(::chmod(vault_test::root().c_str(), 0700), 0);
  ::unsetenv("VAULT_IPC_GROUP");
  ASSERT_EQ(CommitInstallation(true), 0) << errorTexts();
  if (staged == 100) GTEST_SKIP() << "'/var/tmp' as a link needs a mount namespace of its own";
}

}  // namespace
