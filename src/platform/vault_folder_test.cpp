#include "platform/vault_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/shared_access.h"
#include "tests/support/group_account.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::open_in_folder;
using platform::open_walked_folder;
using platform::remove_own_leftover;

using vault_test::Seen;
using vault_test::exists;
using vault_test::seen;

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.push_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

class VaultFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vault_test::group_account(member_, group_)) GTEST_SKIP() << "needs root and the account nobody of nogroup";
    base_ = vault_test::root() + "/vault-folder-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(0, ::mkdir(base_.c_str(), 0755));
    // A system folder's stand-in: root's, that no one else may write.
    system_ = base_ + "/system";
    ASSERT_TRUE(vault_test::make_stand_in(system_));
    ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
  }
  void TearDown() override { ::unsetenv("VAULT_IPC_GROUP"); }

  // A folder of root's and the vault's group, as the mixed setup has it.
  std::string sharedFolder(const std::string& name) {
    const std::string path = base_ + "/" + name;
    EXPECT_EQ(0, ::mkdir(path.c_str(), 0770));
    EXPECT_EQ(0, ::chown(path.c_str(), 0, group_));
    EXPECT_EQ(0, ::chmod(path.c_str(), 02770));
    return path;
  }
  // A link at `at` naming `target`, made by `uid`.
  static void link(const std::string& target, const std::string& at, uid_t uid) {
    ASSERT_TRUE(vault_test::link_as(target, at, uid)) << at;
  }

  passwd member_ = {};
  gid_t group_ = 0;
  std::string base_, system_;
};

// A link on the way counts only where nobody but root could have put it
// there: a member's link, or root's in a folder the group writes, is
// refused and what it names is left as it was, made neither.
TEST_F(VaultFolderTest, ALinkIsFollowedOnlyWhereRootMadeItInARootOnlyFolder) {
  const uid_t member = member_.pw_uid;
  const struct {
    const char* label;
    bool sharedHolder;   // the link lies in the vault group's folder
    uid_t owner;         // who made the link
    bool missingTarget;  // the link names a folder that is not there
    bool followed;
  } kCases[] = {
      {"a member's link", true, member, false, false},
      {"a member's link to a missing folder", true, member, true, false},
      {"root's link in the group's folder", true, 0, false, false},
      {"root's link in root's own folder", false, 0, false, true},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string holder =
        c.sharedHolder ? sharedFolder("shared" + std::to_string(round)) : base_ + "/own" + std::to_string(round);
    if (!c.sharedHolder) {
      ASSERT_EQ(0, ::mkdir(holder.c_str(), 0755));
    }
    const std::string target = c.missingTarget ? system_ + "/missing" : system_;
    link(target, holder + "/eventlog", c.owner);
    const Seen before = seen(system_);
    std::string why;
    const int fd = open_walked_folder(holder + "/eventlog/sub", 0770, true, why);
    if (c.followed) {
      EXPECT_GE(fd, 0) << why;
      EXPECT_TRUE(exists(system_ + "/sub"));
      ::rmdir((system_ + "/sub").c_str());
    } else {
      EXPECT_LT(fd, 0);
      EXPECT_EQ(EACCES, errno);
      EXPECT_NE(std::string::npos, why.find("symbolic link")) << why;
      EXPECT_NE(std::string::npos, why.find(holder + "/eventlog")) << why;
      EXPECT_TRUE(before == seen(system_));
      EXPECT_FALSE(exists(system_ + "/missing"));
      EXPECT_FALSE(exists(system_ + "/sub"));
    }
    if (fd >= 0) ::close(fd);
    ++round;
  }
}

// Missing folders are made from the first missing one down, settled for
// the vault's group and setgid for it, so that what is made in them is the
// group's too; a walk kept is walked again once the path names another
// folder.
TEST_F(VaultFolderTest, MissingFoldersAreMadeSettledAndAMovedFolderIsWalkedAgain) {
  const std::string top = sharedFolder("top");
  std::string why;
  int fd = open_walked_folder(top + "/a/b", 0770, true, why);
  ASSERT_GE(fd, 0) << why;
  ::close(fd);
  for (const std::string& made : {top + "/a", top + "/a/b"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(made.c_str(), &st));
    EXPECT_EQ(group_, st.st_gid) << made;
    EXPECT_EQ(02770u, st.st_mode & 07777) << made;
  }
  // Moved away, and a member's link put in its place.
  ASSERT_EQ(0, ::rename((top + "/a").c_str(), (top + "/old").c_str()));
  link(system_, top + "/a", member_.pw_uid);
  EXPECT_LT(open_walked_folder(top + "/a/b", 0770, true, why), 0);
  EXPECT_FALSE(exists(system_ + "/b"));
  EXPECT_LT(open_walked_folder(top + "/nothing", 0770, false, why), 0);
  EXPECT_EQ(ENOENT, errno);
}

// Only the folder made for a name is settled: another folder put at its
// temporary name (a member exchanging it with root's keys/) once it was
// made, or once it was settled, is left as it was, and the folder made
// grants nothing wherever it went.
TEST_F(VaultFolderTest, OnlyTheFolderMadeIsSettledWhateverIsSwappedIn) {
  const struct {
    const char* label;
    const char* step;  // after which the swap comes
    bool empty;        // root's keys/ holds nothing
  } kCases[] = {
      {"root's keys/ swapped in once made", "folder made", false},
      {"root's empty keys/ swapped in once made", "folder made", true},
      {"root's keys/ swapped in once settled", "folder settled", false},
  };
  // An empty folder of root's is told from the one made by its birth time.
  struct statx birth;
  const bool births = ::statx(AT_FDCWD, base_.c_str(), 0, STATX_BTIME, &birth) == 0 && (birth.stx_mask & STATX_BTIME);
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.empty && !births) continue;
    const std::string top = sharedFolder("swap" + std::to_string(round++));
    const std::string keys = top + "/keys";
    ASSERT_EQ(0, ::mkdir(keys.c_str(), 0700));
    if (!c.empty) {
      ::close(::open((keys + "/key").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    struct stat original;
    ASSERT_EQ(0, ::stat(keys.c_str(), &original));
    const Seen before = seen(keys);
    ::usleep(20000);  // made before the call, by the clock the file system stamps with
    bool swapped = false;
    platform::set_shared_file_hook(false, [&](const char* step) {
      if (swapped || std::string(step) != c.step) return;
      for (const std::string& name : names_in(top)) {
        if (name.rfind(".eventlog.", 0) == 0)
          swapped = ::renameat2(AT_FDCWD, (top + "/" + name).c_str(), AT_FDCWD, keys.c_str(), RENAME_EXCHANGE) == 0;
      }
    });
    std::string why;
    const int fd = open_walked_folder(top + "/eventlog", 0770, true, why);
    platform::set_shared_file_hook(false, nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_LT(fd, 0);
    EXPECT_NE(std::string::npos, why.find("replaced by another folder")) << why;
    if (fd >= 0) ::close(fd);
    // Root's folder, wherever the swap put it, is as it was.
    std::string now;
    for (const std::string& name : names_in(top)) {
      struct stat st;
      if (::lstat((top + "/" + name).c_str(), &st) == 0 && st.st_ino == original.st_ino) now = top + "/" + name;
    }
    ASSERT_FALSE(now.empty());
    EXPECT_TRUE(before == seen(now));
    // The folder made, now at keys/, lets no one but root in.
    struct stat made;
    ASSERT_EQ(0, ::lstat(keys.c_str(), &made));
    EXPECT_NE(original.st_ino, made.st_ino);
    EXPECT_EQ(0u, made.st_mode & 077) << std::oct << made.st_mode;
  }
}

// What lies in a folder is opened without following what another account
// may have put at its name, and a leftover is removed only as what it is.
TEST_F(VaultFolderTest, EntriesAreOpenedAndRemovedWithoutFollowingWhatOthersPutThere) {
  const std::string dir = sharedFolder("store");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  link(system_ + "/passwd", dir + "/linked", member_.pw_uid);
  ASSERT_EQ(0, ::link((system_ + "/passwd").c_str(), (dir + "/hard").c_str()));
  ASSERT_EQ(0, ::mkfifo((dir + "/fifo").c_str(), 0660));
  const Seen passwd = seen(system_ + "/passwd");
  EXPECT_LT(open_in_folder(fd, "linked", O_WRONLY | O_APPEND | O_CREAT, 0660), 0);
  EXPECT_EQ(ELOOP, errno);
  EXPECT_LT(open_in_folder(fd, "hard", O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(ELOOP, errno);
  // Cut only once known to have no other name.
  EXPECT_LT(open_in_folder(fd, "hard", O_WRONLY | O_TRUNC), 0);
  EXPECT_NE(std::string::npos, platform::refused_entry(fd, "hard", ELOOP).find("2 names")) << "a hard link";
  EXPECT_NE(std::string::npos, platform::refused_entry(fd, "linked", ELOOP).find("account " + std::to_string(member_.pw_uid)));
  // A FIFO keeps no writer waiting for a reader.
  EXPECT_LT(open_in_folder(fd, "fifo", O_WRONLY), 0);
  const int made = open_in_folder(fd, "plain", O_WRONLY | O_CREAT | O_EXCL, 0660);
  EXPECT_GE(made, 0);
  ::close(made);

  // Leftovers: a link goes as a link, a file of another account stays.
  ASSERT_EQ(0, ::mkdir((dir + "/own").c_str(), 0700));
  ::close(::open((dir + "/own/x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ::close(::open((dir + "/theirs").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_EQ(0, ::chown((dir + "/theirs").c_str(), member_.pw_uid, group_));
  link(system_, dir + "/folder-link", member_.pw_uid);
  // A dead listener's socket.
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/socket", fd);  // the path is long
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ::close(listener);
  EXPECT_EQ(0, remove_own_leftover(fd, "socket", false));
  EXPECT_FALSE(exists(dir + "/socket"));
  EXPECT_EQ(0, remove_own_leftover(fd, "linked", false));
  EXPECT_EQ(0, remove_own_leftover(fd, "folder-link", true));
  EXPECT_EQ(0, remove_own_leftover(fd, "own", true));
  EXPECT_EQ(EPERM, remove_own_leftover(fd, "theirs", false));
  EXPECT_EQ(EPERM, remove_own_leftover(fd, "fifo", false));
  EXPECT_EQ(0, remove_own_leftover(fd, "gone", false));
  EXPECT_FALSE(exists(dir + "/linked"));
  EXPECT_FALSE(exists(dir + "/own"));
  EXPECT_TRUE(exists(dir + "/theirs"));
  EXPECT_TRUE(exists(system_ + "/passwd"));
  EXPECT_TRUE(passwd == seen(system_ + "/passwd"));
  ::close(fd);
}

}  // namespace
