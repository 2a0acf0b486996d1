#include "platform/shared_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/posix_acl.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::FolderRole;
using platform::Reach;
using vault_test::set_acl;

// A group this process may give what it owns and that is neither root's
// nor set as the vault's: one of no account's where root, else its own.
gid_t other_group() { return ::geteuid() == 0 ? 4245 : ::getegid(); }

// Sets VAULT_IPC_GROUP for a case, and unsets it after.
struct IpcGroup {
  explicit IpcGroup(const std::string& group) {
    if (group.empty()) {
      ::unsetenv("VAULT_IPC_GROUP");
    } else {
      ::setenv("VAULT_IPC_GROUP", group.c_str(), 1);
    }
  }
  ~IpcGroup() { ::unsetenv("VAULT_IPC_GROUP"); }
};

bool has_xattr(int fd, const char* name) { return ::fgetxattr(fd, name, nullptr, 0) >= 0 || errno != ENODATA; }

class SharedAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = vault_test::root() + "/shared-access-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(0, ::mkdir(base_.c_str(), 0700));
    const int probe = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY);
    acls_ = probe >= 0 && set_acl(probe, "u::rwx,u:4242:rwx,g::---,m::rwx,o::---") &&
            set_acl(probe, "u::rwx,g::---,o::---");
    if (probe >= 0) ::close(probe);
  }
  std::string base_;
  bool acls_ = false;
};

// An entry or lock file may be written by root, its owner and the vault's
// group alone: every bit and ACL entry that lets another account or group
// write it is named, and what only seems to (an entry the mask takes write
// from, root's or this process's own) passes. The ACLs are written by libacl,
// read back by our own reading of the attribute.
TEST_F(SharedAccessTest, AFileIsJudgedByWhomeverItsModeAndItsACLLetWrite) {
  if (!acls_) GTEST_SKIP() << "no POSIX ACLs here";
  const std::string other = std::to_string(other_group());
  const std::string me = std::to_string(::geteuid());
  const struct {
    const char* label;
    mode_t mode;
    std::string acl;    // "" for none
    std::string group;  // VAULT_IPC_GROUP
    std::string named;  // what the refusal names; "" where it passes
    Reach reach = Reach::Write;
  } kCases[] = {
      {"owner only", 0600, "", "", ""},
      {"every account", 0606, "", "", "lets every account write it (mode 0606)"},
      {"another group by its bits", 0660, "", "", "lets group " + other + " write it (mode 0660)"},
      {"the vault's group by its bits", 0660, "", other, ""},
      {"another group's bits that do not write", 0640, "", "", ""},
      {"an account by the ACL", 0600, "u::rw-,u:4242:rw-,g::---,m::rw-,o::---", other, "lets account 4242 write it"},
      {"an account the mask takes write from", 0600, "u::rw-,u:4242:rw-,g::---,m::r--,o::---", "", ""},
      {"a group by the ACL", 0600, "u::rw-,g::---,g:4244:rw-,m::rw-,o::---", other, "lets group 4244 write it"},
      {"its owning group by the ACL, the mask aside", 0600, "u::rw-,g::rw-,m::rw-,o::---", "",
       "lets group " + other + " write it (its ACL)"},
      {"root and this process's account by the ACL", 0600,
       "u::rw-,u:0:rw-,u:" + me + ":rw-,g::---,g:0:rw-,m::rw-,o::---", "", ""},
      // A lock file: whoever may open it may hold its locks.
      {"every account reading a lock file", 0604, "", "", "lets every account open it (mode 0604)", Reach::Open},
      {"another group reading a lock file", 0640, "", "", "lets group " + other + " open it (mode 0640)", Reach::Open},
      {"an account reading a lock file by the ACL", 0600, "u::rw-,u:4242:r--,g::---,m::r--,o::---", "",
       "lets account 4242 open it", Reach::Open},
      {"the vault's group reading a lock file", 0640, "", other, "", Reach::Open},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const IpcGroup group(c.group);
    const int folder = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ::close(folder);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::fchown(fd, static_cast<uid_t>(-1), other_group()));
    ASSERT_EQ(0, ::fchmod(fd, c.mode));
    if (!c.acl.empty()) {
      ASSERT_TRUE(set_acl(fd, c.acl));
    }
    struct stat st;
    ASSERT_EQ(0, ::fstat(fd, &st));
    const std::string why = platform::foreign_access(fd, st, ::geteuid(), c.reach);
    if (c.named.empty()) {
      EXPECT_EQ("", why);
    } else {
      EXPECT_NE(std::string::npos, why.find(c.named)) << why;
    }
    ::close(fd);
  }
}

// A file whose owner is another account, and that has none of the vault's
// groups, could have been made in the folder by no vault account but the
// folder's owner.
TEST_F(SharedAccessTest, AFileOfAnotherAccountIsRefusedUnlessItsGroupOrItsFolderIsTheVaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string path = base_ + "/theirs";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::fchown(fd, 4242, 4245));
  struct stat st;
  ASSERT_EQ(0, ::fstat(fd, &st));
  EXPECT_NE(std::string::npos, platform::foreign_access(fd, st, 0, Reach::Write).find("belongs to account 4242"));
  EXPECT_EQ("", platform::foreign_access(fd, st, 4242, Reach::Write));  // the folder's owner made it
  {
    const IpcGroup group("4245");
    EXPECT_EQ("", platform::foreign_access(fd, st, 0, Reach::Write));  // only a member gives it that group
  }
  ::close(fd);
}

// What is made in a folder whose default ACL lets another account write,
// and that root made setgid for another group, keeps nothing of either once
// settled: no ACL, and no group bits for a group that is not the vault's;
// the vault's group gets them. A folder made there drops its default ACL too.
TEST_F(SharedAccessTest, WhatIsMadeKeepsNothingItsFolderHandsDown) {
  if (!acls_) GTEST_SKIP() << "no POSIX ACLs here";
  ASSERT_TRUE(set_acl(base_, "u::rwx,u:4242:rwx,g::rwx,m::rwx,o::---", ACL_TYPE_DEFAULT));
  ASSERT_EQ(0, ::chown(base_.c_str(), static_cast<uid_t>(-1), other_group()));
  ASSERT_EQ(0, ::chmod(base_.c_str(), 02770));
  const std::string other = std::to_string(other_group());
  for (const std::string& vaults : {std::string(), other}) {
    SCOPED_TRACE("VAULT_IPC_GROUP " + vaults);
    const IpcGroup group(vaults);
    const int folder = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(has_xattr(fd, "system.posix_acl_access"));  // inherited
    ASSERT_EQ(0, platform::settle_shared(fd, 0660, true));
    struct stat st;
    ASSERT_EQ(0, ::fstat(fd, &st));
    EXPECT_FALSE(has_xattr(fd, "system.posix_acl_access"));
    EXPECT_EQ(vaults.empty() ? 0600u : 0660u, st.st_mode & 07777);
    EXPECT_EQ("", platform::foreign_access(fd, st, ::geteuid(), Reach::Write));
    ::close(fd);

    const std::string below = base_ + "/made" + vaults;
    ASSERT_EQ(0, ::mkdir(below.c_str(), 0700));
    const int made = ::open(below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(0, platform::settle_shared(made, 0770, false));
    ASSERT_EQ(0, ::fstat(made, &st));
    EXPECT_FALSE(has_xattr(made, "system.posix_acl_access"));
    EXPECT_FALSE(has_xattr(made, "system.posix_acl_default"));
    EXPECT_EQ(vaults.empty() ? 0700u : 0770u, st.st_mode & 07777);  // no setgid bit handed on
    EXPECT_EQ("", platform::unsafe_folder(made, st, FolderRole::Entries));
    ::close(made);
    ::close(folder);
  }
}

// What is made in a folder of the vault's group gets that group and the
// group's rights of the mode asked for, whatever the umask (a folder the
// setgid bit too, to hand the group on), also where the folder lacks the
// setgid bit; a folder of another group, or a process that knows no vault's
// group, hands nothing on.
TEST_F(SharedAccessTest, WhatIsMadeInTheVaultsFolderGetsTheGroupsRightsAndNoOtherGroupAny) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give folders a group";
  const gid_t vault = 4244;
  const gid_t other = 4245;
  const struct {
    const char* label;
    gid_t group;
    mode_t mode;
    bool grouped;  // VAULT_IPC_GROUP names the vault's group
    gid_t made_group;
    mode_t made_folder;
    mode_t made_file;
  } kCases[] = {
      {"the vault's setgid folder", vault, 02770, true, vault, 02770, 0660},
      {"the vault's folder without the setgid bit", vault, 0770, true, vault, 02770, 0660},
      {"another group's setgid folder", other, 02770, true, other, 02750, 0640},
      {"the vault's setgid folder, the group unknown", vault, 02770, false, vault, 02750, 0640},
  };
  const mode_t kept = ::umask(022);
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = base_ + "/case" + std::to_string(round++);
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::chown(folder.c_str(), 0, c.group));
    ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
    const IpcGroup group(c.grouped ? std::to_string(vault) : std::string());
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(0, platform::make_folder_in(dir, "made", 0770));
    const int file = ::openat(dir, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    ASSERT_GE(file, 0);
    EXPECT_EQ(0, platform::hand_group_on(file, dir, 0660));
    ::close(file);
    ::close(dir);
    struct stat st;
    ASSERT_EQ(0, ::stat((folder + "/made").c_str(), &st));
    EXPECT_EQ(c.made_group, st.st_gid);
    EXPECT_EQ(c.made_folder, st.st_mode & 07777) << std::oct << st.st_mode;
    ASSERT_EQ(0, ::stat((folder + "/file").c_str(), &st));
    EXPECT_EQ(c.made_group, st.st_gid);
    EXPECT_EQ(c.made_file, st.st_mode & 07777) << std::oct << st.st_mode;
  }
  ::umask(kept);
}

// The entries' folder hands no right down to another account or group (a
// default ACL, a setgid bit of another group), and its sticky bit is
// refused only where another may write it. Above the entries, neither
// counts: nothing is made there.
TEST_F(SharedAccessTest, TheEntriesFolderHandsNoRightDownAndIsStickyOnlyWhereOthersWrite) {
  const std::string other = std::to_string(other_group());
  const struct {
    const char* label;
    mode_t mode;
    const char* inherited;  // a default ACL; "" for none
    std::string group;      // VAULT_IPC_GROUP
    std::string named;      // the refusal of the entries' folder; "" where it passes
  } kCases[] = {
      {"a default ACL for an account", 0700, "u::rwx,u:4242:rwx,g::---,m::rwx,o::---", "",
       "lets account 4242 write what is made in it (its default ACL)"},
      {"a default ACL for another group", 0700, "u::rwx,g::---,g:4244:rwx,m::rwx,o::---", other,
       "lets group 4244 write what is made in it"},
      {"a default ACL for every account", 0700, "u::rwx,g::---,o::rwx", "", "lets every account write what is made"},
      {"a default ACL whose mask takes write away", 0700, "u::rwx,u:4242:rwx,g::---,m::r-x,o::---", "", ""},
      {"a default ACL for the vault's group", 0700, "u::rwx,g::---,g:4244:rwx,m::rwx,o::---", "4244", ""},
      {"setgid for another group", 02700, "", "", "has the setgid bit for group " + other},
      {"setgid for the vault's group", 02770, "", other, ""},
      {"sticky, no one else writing", 01700, "", "", ""},
      {"sticky, the vault's group writing", 01770, "", other, "has the sticky bit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (*c.inherited && !acls_) continue;
    const IpcGroup group(c.group);
    const std::string path = base_ + "/" + c.label;
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    ASSERT_EQ(0, ::chown(path.c_str(), static_cast<uid_t>(-1), other_group()));
    ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
    if (*c.inherited) {
      ASSERT_TRUE(set_acl(path, c.inherited, ACL_TYPE_DEFAULT));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    ASSERT_EQ(0, ::fstat(fd, &st));
    const std::string why = platform::unsafe_folder(fd, st, FolderRole::Entries);
    if (c.named.empty()) {
      EXPECT_EQ("", why);
    } else {
      EXPECT_NE(std::string::npos, why.find(c.named)) << why;
    }
    EXPECT_EQ("", platform::unsafe_folder(fd, st, FolderRole::Above));
    ::close(fd);
  }
}

// A lock file is made settled and at once whole at its name, and one found
// that another account or group may open is refused (EACCES), as is a
// folder that another may write; what is there is left as it is.
TEST_F(SharedAccessTest, ASharedFileIsMadeSettledAndOneOthersMayWriteIsRefused) {
  const std::string folder = base_ + "/run";
  const int fd = platform::open_shared_file(folder, "locks");
  ASSERT_GE(fd, 0);
  // Held at its name: a descriptor of the unnamed file it was made as would
  // show it "(deleted)" for as long as the process runs.
  char held[512];
  const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), held, sizeof held);
  EXPECT_EQ(folder + "/locks", std::string(held, size > 0 ? static_cast<std::size_t>(size) : 0));
  struct stat st;
  ASSERT_EQ(0, ::fstat(fd, &st));
  EXPECT_EQ(::getegid() == 0 ? 0660u : 0600u, st.st_mode & 07777);
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  EXPECT_EQ(::getegid() == 0 ? 0770u : 0700u, st.st_mode & 07777);
  ::close(fd);
  const int again = platform::open_shared_file(folder, "locks");
  EXPECT_GE(again, 0);
  ::close(again);

  for (const std::string& opened : {folder + "/locks", folder}) {
    SCOPED_TRACE(opened);
    ASSERT_EQ(0, ::chmod(opened.c_str(), opened == folder ? 0772 : 0604));  // the file read by all is enough
    errno = 0;
    EXPECT_EQ(-1, platform::open_shared_file(folder, "locks"));
    EXPECT_EQ(EACCES, errno);
    ASSERT_EQ(0, ::chmod(opened.c_str(), opened == folder ? 0770 : 0660));
  }
}

// A walk follows each link from the folder that holds it (relative,
// absolute, through "..", a link to a link) to the real folder, and ends a
// loop or a link to what is no folder with its error; without following,
// a link is refused.
TEST_F(SharedAccessTest, AWalkFollowsLinksToTheRealFolderAndStopsAtALoop) {
  const std::string real = base_ + "/real/x";
  ASSERT_EQ(0, ::mkdir((base_ + "/real").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
  ASSERT_EQ(0, ::close(::open((base_ + "/file").c_str(), O_CREAT | O_WRONLY, 0600)));
  struct stat wanted;
  ASSERT_EQ(0, ::stat(real.c_str(), &wanted));
  using Stop = platform::FolderWalk::Stop;
  const struct {
    const char* name;
    const char* target;  // "" for a second name of the link before
    bool follow;
    Stop stop;  // None where the walk ends at the real folder
    int error;
  } kCases[] = {
      {"relative", "real/x", true, Stop::None, 0},       {"absolute", nullptr, true, Stop::None, 0},
      {"dotdot", "real/../real/x", true, Stop::None, 0}, {"twice", "relative", true, Stop::None, 0},
      {"loop1", "loop2", true, Stop::Failed, ELOOP},     {"loop2", "loop1", true, Stop::Failed, ELOOP},
      {"to-file", "file", true, Stop::Refused, ENOTDIR}, {"unfollowed", "real/x", false, Stop::Refused, ENOTDIR},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(0, ::symlink(c.target ? c.target : real.c_str(), (base_ + "/" + c.name).c_str()));
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::FolderWalk walk;
    const int fd = platform::walk_to_folder(base_ + "/" + c.name, "TEST", "", false, c.follow, nullptr, walk);
    EXPECT_EQ(c.stop, walk.stop) << walk.why;
    if (c.stop == Stop::None) {
      struct stat found;
      ASSERT_GE(fd, 0);
      ASSERT_EQ(0, ::fstat(fd, &found));
      EXPECT_EQ(wanted.st_ino, found.st_ino);
      ::close(fd);
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.error, walk.error) << walk.why;
    }
  }
}

// A root process follows a link only where root made it in a folder only
// root may change: another account's link, or root's in a folder the
// vault's group writes, is refused, naming the link and its owner, whether it is
// the folder walked to or one on the way.
TEST_F(SharedAccessTest, RootFollowsOnlyItsOwnLinkInAFolderOnlyRootChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link away needs root";
  const std::string shared = base_ + "/shared";
  ASSERT_EQ(0, ::mkdir((base_ + "/real").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, 4245));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 0770));
  const struct {
    std::string link;
    uid_t owner;
    std::string walked;  // the path walked
    std::string named;   // what the refusal names; "" where it is followed
  } kCases[] = {
      {base_ + "/root-only", 0, base_ + "/root-only", ""},
      {base_ + "/theirs", 4242, base_ + "/theirs", "is a symbolic link of account 4242"},
      {base_ + "/theirs-above", 4242, base_ + "/theirs-above/x",
       "lies below " + base_ + "/theirs-above, which is a symbolic link of account 4242"},
      {shared + "/root-in-shared", 0, shared + "/root-in-shared", "is a symbolic link of root, in a folder that"},
  };
  ASSERT_EQ(0, ::mkdir((base_ + "/real/x").c_str(), 0700));
  const IpcGroup group("4245");  // the folder the group writes is passed through
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(0, ::symlink((base_ + "/real").c_str(), c.link.c_str()));
    ASSERT_EQ(0, ::lchown(c.link.c_str(), c.owner, static_cast<gid_t>(-1)));
    platform::FolderWalk walk;
    const int fd = platform::walk_to_folder(c.walked, "TEST", "", true, true, nullptr, walk);
    if (c.named.empty()) {
      EXPECT_GE(fd, 0) << walk.why;
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(platform::FolderWalk::Stop::Refused, walk.stop);
      EXPECT_EQ(0u, walk.why.find(c.named)) << walk.why;
    }
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
