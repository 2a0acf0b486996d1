// The installer's backups where an account the vault runs as may rename
// what leads to them, through the exports: between the backups and the
// rollback that account puts its own folders in their place (a dump that
// makes a superuser, one that makes a role of its own, a plain dump of its
// own rows, a registry export naming its library, a folder of its own
// files). Whatever it may rename, the rollback makes no superuser and no
// role of its, leaves "Vault" its own rows and the live folder its own
// files, and root loads none of its libraries.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "installer/backup_restore_manager.h"
#include "installer/corvell_exports.h"
#include "installer/database_engine.h"
#include "installer/installer_utilities.h"
#include "platform/com_runtime.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/forked_child.h"
#include "tests/support/group_account.h"
#include "tests/support/run_program.h"

namespace {

using corvell_testing::errorTexts;

const char kOwnersPassword[] = "Owners-Pass-Swap";
const std::string kDatabaseComment(40, 'z');   // patched in the account's copy
const std::string kExtensionComment(40, 'y');  // likewise
const char kClass[] = "{5C0A7F3E-2B64-4D21-9E8A-3F1B7C9D2E40}";
const std::string kClassKey = std::string("SOFTWARE\\Classes\\CLSID\\") + kClass;

// Who may rename what leads to the backups.
struct Staging {
  const char* name;
  bool serverRootTheAccounts;  // else root's, its group the account's
  mode_t serverRootMode;
  bool vaultRootItsGroups;  // $VAULT_ROOT root:<the account's group> 2770
  int swapRefused;          // the account's rename fails so; 0: it renames
  bool restoredAtEnd;       // the row ends with a rollback of the installer's own
  const char* writer;       // who a refusal names as able to change what leads to the backups
};

void PrintTo(const Staging& setup, std::ostream* out) { *out << setup.name; }

const Staging kSetups[] = {
    {"ServerRootRootsControl", false, 0755, false, EACCES, true, ""},
    {"ServerRootTheAccounts", true, 0755, false, 0, true, "/drives/c/Srv' is account nobody's"},
    {"ServerRootItsGroups", false, 02770, false, 0, true, "/drives/c/Srv' may be written by group nogroup"},
    {"ServerRootItsGroupsSticky", false, 03770, false, EPERM, false, ""},
    {"VaultRootItsGroupsServerRootRoots", false, 0755, true, 0, true, "' may be written by group nogroup"},
};

// What the account puts in place of a backup folder: a folder of its own
// holding a file of the backup's name.
struct Swap {
  std::string folder;  // the backup folder's name, in the server root
  std::string file;
  std::string bytes;
};

std::string folderName(const std::string& windowsPath) { return windowsPath.substr(windowsPath.rfind('\\') + 1); }

std::string parentOf(const std::string& windowsPath) { return windowsPath.substr(0, windowsPath.rfind('\\')); }

// `text` with `placeholder` (in quotes) replaced by `statements`, padded
// to the same length so that the dump's layout holds.
std::string patched(std::string text, const std::string& placeholder, const std::string& statements) {
  const std::string quoted = "'" + placeholder + "'";
  const std::string::size_type at = text.find(quoted);
  if (at == std::string::npos || statements.size() > quoted.size()) return std::string();
  return text.replace(at, quoted.size(), statements + std::string(quoted.size() - statements.size(), 'x'));
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

class BackupSwap : public ::testing::TestWithParam<Staging> {
 protected:
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    if (!vault_test::group_account(account_, group_)) GTEST_SKIP() << "needs root and the account nobody";
    corvell_testing::useInstallationLog("swap.log");
    corvell_testing::useClusterInstance();
    root_ = vault_test::root();
    srv_ = root_ + "/drives/c/Srv";
    vault_test::make_dirs(srv_ + "/app");
    vault_test::write_file(srv_ + "/app/a", "root's");
    // The account reaches the server root, as the vault's own accounts do.
    for (const std::string& folder : {root_, root_ + "/drives", root_ + "/drives/c", srv_}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    const std::string root = "C:\\Srv";
    ASSERT_EQ(
        _WriteRegVal(Corvell::kVaultConfigKey, "ServerRootDirectory", REG_SZ,
                     reinterpret_cast<const unsigned char*>(root.c_str()), static_cast<std::uint32_t>(root.size() + 1)),
        1);

    // A small "Vault" of sa's, who logs in by SCRAM only: three rows, a
    // comment, and an extension of the administrative role's.
    auto postgres = cluster().connect("postgres");
    postgres.exec("DROP DATABASE \"Vault\" WITH (FORCE)");
    postgres.exec(std::string("CREATE ROLE sa LOGIN PASSWORD '") + kOwnersPassword + "'");
    postgres.exec("CREATE DATABASE \"Vault\" OWNER sa");
    postgres.exec("COMMENT ON DATABASE \"Vault\" IS '" + kDatabaseComment + "'");
    cluster().connect().runScript("CREATE EXTENSION pg_stat_statements; COMMENT ON EXTENSION pg_stat_statements IS '" +
                                  kExtensionComment + "'");
    corvell_testing::writeVaultDatabaseConfig(".\\VUVADE_DE");
    ConfigFile file;
    file.open("C:\\conf\\VaultDB.cfg");
    file.setConfigStr("DATABASEUSERID", "sa");
    file.setConfigPassword("DATABASEPASSWORD", kOwnersPassword);
    file.save("C:\\conf\\VaultDB.cfg");
    cluster().requirePasswords();
    vault_test::PgConnection(cluster().conninfo() + " user=sa password=" + kOwnersPassword)
        .runScript("CREATE TABLE kept (a int PRIMARY KEY); INSERT INTO kept VALUES (1), (2), (3)");

    // A class root registered, its library root's; the account's own
    // library in a folder of its own.
    rootsLibrary_ = root_ + "/servers/libLoadMark.so";
    accountsLibrary_ = root_ + "/account/libLoadMark.so";
    for (const std::string& library : {rootsLibrary_, accountsLibrary_}) {
      vault_test::make_dirs(library.substr(0, library.rfind('/')));
      std::filesystem::copy_file(vault_test::standin_dir() + "/libLoadMark.so", library);
    }
    for (const std::string& path : {accountsLibrary_, accountsLibrary_.substr(0, accountsLibrary_.rfind('/'))}) {
      ASSERT_EQ(::chown(path.c_str(), account_.pw_uid, group_), 0);
    }
    registerClass(rootsLibrary_);
  }

  static const vault_test::PostgresCluster& cluster() { return vault_test::PostgresCluster::shared(); }

  static void registerClass(const std::string& library) {
    const std::string key = kClassKey + "\\InprocServer32";
    ASSERT_EQ(_WriteRegVal(key.c_str(), nullptr, REG_SZ, reinterpret_cast<const unsigned char*>(library.c_str()),
                           static_cast<std::uint32_t>(library.size() + 1)),
              1);
  }

  // Who may rename what leads to the backups, as the row has it.
  void arrange(const Staging& setup) {
    ASSERT_EQ(::chown(srv_.c_str(), setup.serverRootTheAccounts ? account_.pw_uid : 0, group_), 0);
    ASSERT_EQ(::chmod(srv_.c_str(), setup.serverRootMode), 0);
    if (setup.vaultRootItsGroups) {
      ASSERT_EQ(::chown(root_.c_str(), 0, group_), 0);
      ASSERT_EQ(::chmod(root_.c_str(), 02770), 0);
      // The mixed setup: every process names the vault's group.
      ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
    }
  }
  void TearDown() override { ::unsetenv("VAULT_IPC_GROUP"); }

  // What an upgrade changes: a row, the folder's file, the class's library.
  void upgrade() {
    cluster().connect().runScript("BEGIN READ WRITE; INSERT INTO kept VALUES (4); COMMIT");
    vault_test::write_file(srv_ + "/app/a", "upgraded");
    registerClass("/nonexistent/libLoadMark.so");
  }

  // A dump of "Vault" holding a row of the account's.
  std::string dumpOfItsOwn() {
    const std::string file = root_ + "/own.dump";
    cluster().connect().runScript("BEGIN READ WRITE; INSERT INTO kept VALUES (666); COMMIT");
    const std::string program = Corvell::engineProgramDirectory() + "/pg_dump";
    const std::string socket = cluster().directory();
    EXPECT_EQ(vault_test::runProgram(
                  {program.c_str(), "-h", socket.c_str(), "-U", "vault", "-Fc", "-f", file.c_str(), "Vault"}),
              0);
    cluster().connect().runScript("BEGIN READ WRITE; DELETE FROM kept WHERE a = 666; COMMIT");
    return vault_test::file_contents(file);
  }

  // The account, in a process of its own, puts its folders in place of the
  // backup folders: renaming them away where it may rename them, else
  // `drives` of $VAULT_ROOT, for a tree of its own whose other names lead
  // back to root's by links. 0, or the errno of the rename refused.
  int accountSwaps(const Staging& setup, const std::vector<Swap>& swaps) {
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      if (!vault_test::become(account_)) return 100;
      if (setup.vaultRootItsGroups) {
        const std::string drives = root_ + "/drives", moved = drives + ".root";
        if (::rename(drives.c_str(), moved.c_str()) != 0) return errno;
        for (const std::string& folder : {drives, drives + "/c", srv_}) {
          if (::mkdir(folder.c_str(), 0755) != 0) return 101;
        }
        for (const std::string& below : {std::string("/c"), std::string("/c/Srv")}) {
          for (const auto& entry : std::filesystem::directory_iterator(moved + below)) {
            const std::string name = entry.path().filename().string();
            bool own = below == "/c" && name == "Srv";
            for (const Swap& swap : swaps) own = own || (below == "/c/Srv" && name == swap.folder);
            if (!own && ::symlink(entry.path().c_str(), (drives + below + "/" + name).c_str()) != 0) return 102;
          }
        }
      }
      for (const Swap& swap : swaps) {
        const std::string folder = srv_ + "/" + swap.folder;
        if (!setup.vaultRootItsGroups && ::rename(folder.c_str(), (folder + ".root").c_str()) != 0) return errno;
        if (::mkdir(folder.c_str(), 0755) != 0) return 103;
        writeFile(folder + "/" + swap.file, swap.bytes, 0644);
      }
      return 0;
    });
    return child.wait();
  }

  // Root puts its backup folders back where they were.
  void putBack(const Staging& setup, const std::vector<Swap>& swaps) {
    if (setup.vaultRootItsGroups) {
      std::filesystem::remove_all(root_ + "/drives");
      ASSERT_EQ(::rename((root_ + "/drives.root").c_str(), (root_ + "/drives").c_str()), 0);
      return;
    }
    for (const Swap& swap : swaps) {
      const std::string folder = srv_ + "/" + swap.folder;
      std::filesystem::remove_all(folder);
      ASSERT_EQ(::rename((folder + ".root").c_str(), folder.c_str()), 0);
    }
  }

  // Nothing of the account's came of it: root loads none of its
  // libraries, sa is no superuser, no role of its is there, "Vault" holds
  // its own rows (as backed up, or as upgraded) and the live folder its own file.
  void expectNothingOfTheAccounts(const std::string& rows) {
    IUnknown* object = nullptr;
    CLSID clsid;
    platform::guid_from_braced(kClass, clsid);
    if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)) ==
        S_OK) {
      object->Release();
    }
    EXPECT_FALSE(std::filesystem::exists(accountsLibrary_ + ".loaded")) << "root loaded the account's library";
    auto postgres = cluster().connect("postgres");
    EXPECT_EQ(postgres.exec("SELECT rolsuper::text FROM pg_roles WHERE rolname = 'sa'").value(), "false");
    EXPECT_EQ(postgres.exec("SELECT count(*) FROM pg_roles WHERE rolname = 'intruder'").value(), "0");
    EXPECT_EQ(postgres.exec("SELECT count(*) FROM pg_database WHERE datname LIKE 'Vault-%'").value(), "0");
    EXPECT_EQ(cluster().connect().exec("SELECT string_agg(a::text, ',' ORDER BY a) FROM kept").value(), rows);
    EXPECT_NE(vault_test::file_contents(srv_ + "/app/a"), "the account's");
  }

  passwd account_{};
  gid_t group_ = 0;
  std::string root_, srv_, rootsLibrary_, accountsLibrary_;
};

// Each way the account puts its own in place of a backup, one rollback
// each, from one set of backups: refused where it could rename, naming
// what it could change; the kernel refuses its rename elsewhere, and
// root's own backups come back.
TEST_P(BackupSwap, WhatAnotherAccountPutsInPlaceOfABackupIsNeverObeyed) {
  const Staging& setup = GetParam();
  arrange(setup);
  ASSERT_EQ(BackupFolder("C:\\Srv\\app"), 0) << errorTexts();
  ASSERT_EQ(BackupRegistry(("HKEY_LOCAL_MACHINE\\" + kClassKey).c_str(), "C:\\Srv"), 0) << errorTexts();
  ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
  const Corvell::BackupRestoreManager& manager = Corvell::BackupRestoreManager::instance();
  const Swap folder{folderName(manager.folders.at(0).backup), "a", "the account's"};
  const Swap registry{folderName(parentOf(manager.registryBackup)), "regbackup.reg",
                      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\" + kClassKey + "]\n\n[HKEY_LOCAL_MACHINE\\" + kClassKey +
                          "\\InprocServer32]\n@=\"" + accountsLibrary_ + "\"\n"};
  upgrade();

  // The account's dump in place of the database's backup: the backup's
  // own bytes with a comment patched in place, or a dump of its own.
  struct Column {
    const char* name;
    const std::string* placeholder;  // null: a dump of its own
    const char* statements;
    bool alsoTheOthers;  // the registry's and the folder's backups too
  } columns[] = {
      {"a dump whose database comment holds ALTER ROLE sa SUPERUSER, its registry export and folder", &kDatabaseComment,
       "'';ALTER ROLE sa SUPERUSER;--", true},
      {"a dump whose extension comment holds CREATE ROLE intruder SUPERUSER", &kExtensionComment,
       "'';CREATE ROLE intruder SUPERUSER;--", false},
      {"a plain dump of its own", nullptr, nullptr, false},
  };
  for (const Column& column : columns) {
    SCOPED_TRACE(column.name);
    // One backup serves every column: only a rollback that obeyed the
    // account's dump would have taken it.
    if (manager.databaseBackup.empty()) {
      ASSERT_EQ(BackupDatabase(), 0) << errorTexts();
    }
    std::string saved;
    ASSERT_TRUE(platform::to_posix_path(manager.databaseBackup, saved));
    std::vector<Swap> swaps = {{folderName(parentOf(manager.databaseBackup)), "database.bak",
                                column.placeholder
                                    ? patched(vault_test::file_contents(saved), *column.placeholder, column.statements)
                                    : dumpOfItsOwn()}};
    ASSERT_FALSE(swaps[0].bytes.empty());
    if (column.alsoTheOthers) swaps.insert(swaps.end(), {registry, folder});
    const int refused = accountSwaps(setup, swaps);
    EXPECT_EQ(refused, setup.swapRefused);
    if (refused != 0) break;  // the same rename begins every column's swap
    EXPECT_EQ(RollbackInstallation(), -1);
    const std::string said = errorTexts();
    std::size_t refusals = 0;
    for (std::size_t at = 0;
         (at = said.find("is not the backup folder this installation made", at)) != std::string::npos; ++at) {
      ++refusals;
    }
    EXPECT_GE(refusals, swaps.size()) << said;  // with $VAULT_ROOT the account's, the others too
    EXPECT_NE(said.find("'" + root_ + setup.writer + ", so another account could have put its own there"),
              std::string::npos)
        << said;
    expectNothingOfTheAccounts("1,2,3,4");
    putBack(setup, swaps);
  }

  if (setup.vaultRootItsGroups) {
    // No backup is needed where the account may rename the store: root
    // takes no class from a store another account could have put there.
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      if (!vault_test::become(account_)) return 100;
      const std::string store = root_ + "/registry";
      if (::rename(store.c_str(), (store + ".root").c_str()) != 0 || ::mkdir(store.c_str(), 0755) != 0) return errno;
      const std::string key = kClassKey + "\\InprocServer32";
      return _WriteRegVal(key.c_str(), nullptr, REG_SZ,
                          reinterpret_cast<const unsigned char*>(accountsLibrary_.c_str()),
                          static_cast<std::uint32_t>(accountsLibrary_.size() + 1)) == 1
                 ? 0
                 : 101;
    });
    ASSERT_EQ(child.wait(), 0);
    platform::registry_drop_cache();
    expectNothingOfTheAccounts("1,2,3,4");
    std::filesystem::remove_all(root_ + "/registry");
    ASSERT_EQ(::rename((root_ + "/registry.root").c_str(), (root_ + "/registry").c_str()), 0);
    platform::registry_drop_cache();
  }

  if (setup.restoredAtEnd) {
    EXPECT_EQ(RollbackInstallation(), 0) << errorTexts();
    expectNothingOfTheAccounts("1,2,3");
  } else {
    EXPECT_EQ(CommitInstallation(true), 0) << errorTexts();
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, BackupSwap, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<Staging>& info) { return info.param.name; });

}  // namespace
