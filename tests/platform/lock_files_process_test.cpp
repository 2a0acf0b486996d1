// The vault's lock files under $VAULT_ROOT/run between accounts: what an
// older build left in each of the README's setups, an outsider's folder or
// files, makers killed on the way, and a root process without
// VAULT_IPC_GROUP beside the services.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/file_api.h"
#include "platform/folder_lock_file.h"
#include "platform/folder_mark.h"
#include "platform/handover_channel.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/shared_access.h"
#include "tests/support/forked_child.h"
#include "tests/support/group_account.h"
#include "tests/support/posix_acl.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::FolderLockFile;
using platform::FolderMark;
using vault_test::ForkedChild;

// A group of no account, neither root's nor the vault's.
constexpr gid_t kOtherGroup = 4245;

// The account nobody of the group nogroup: the service account of these
// tests, and the vault's group nogroup; or, outside the vault, the outsider.
struct Accounts {
  passwd service{};
  gid_t vault = 0;
  bool ready() { return vault_test::group_account(service, vault); }
};

using vault_test::become;

void set_group(const char* group) {
  if (group) {
    ::setenv("VAULT_IPC_GROUP", group, 1);
  } else {
    ::unsetenv("VAULT_IPC_GROUP");
  }
}

// C:\F, the folder the marks and locks below are taken on.
const char kFolder[] = "C:\\F";

bool stat_of(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// A mark and a folder lock, as a backup's first copy and create take them.
int mark_and_lock(std::uint32_t key) {
  FolderMark mark;
  if (!mark.hold(kFolder, key)) {
    std::fprintf(stderr, "mark refused: %s\n", FolderMark::reason().c_str());
    return 10;
  }
  struct stat folder;
  if (!stat_of(platform::vault_root() + "/drives/c/F", folder)) return 11;
  FolderLockFile lock;
  if (!lock.lock(folder.st_dev, folder.st_ino)) {
    std::fprintf(stderr, "lock refused: %s\n", platform::shared_file_reason().c_str());
    return 12;
  }
  lock.unlock();
  return 0;
}

bool has_acl(const std::string& path) {
  return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno != ENODATA;
}

// Whether `path` has today's rights: no ACL, group bits only for root's or
// the vault's group, nothing for others, setgid only for the vault's group.
::testing::AssertionResult todays_rights(const std::string& path, gid_t vault) {
  struct stat st;
  if (!stat_of(path, st)) return ::testing::AssertionFailure() << path << " is missing";
  const bool grouped = st.st_gid == 0 || st.st_gid == vault;
  const unsigned mode = st.st_mode & (st.st_gid == vault ? 05777 : 07777);
  const unsigned full = S_ISDIR(st.st_mode) ? 0770 : 0660;
  if (has_acl(path) || mode != (grouped ? full : full & 0700))
    return ::testing::AssertionFailure() << path << ": mode " << std::oct << mode << std::dec << ", group "
                                         << st.st_gid << (has_acl(path) ? ", an ACL" : "");
  return ::testing::AssertionSuccess();
}

class LockFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!accounts_.ready()) GTEST_SKIP() << "needs root, and the account nobody of the group nogroup";
    ASSERT_EQ(0, ::chmod(vault_test::root().c_str(), 0755));
  }
  void TearDown() override {
    platform::set_shared_file_hook(false, nullptr);
    ::unsetenv("VAULT_IPC_GROUP");
  }

  // A fresh VAULT_ROOT for one case, owned by `owner` with `group` and
  // `mode`, holding the folder C:\F that every account reaches; this
  // process uses it from here on.
  std::string fresh_root(const std::string& label, uid_t owner, gid_t group, mode_t mode) {
    const std::string root = vault_test::root() + "/" + label;
    vault_test::make_dirs(root + "/drives/c/F");
    for (const char* below : {"/drives", "/drives/c", "/drives/c/F"}) ::chmod((root + below).c_str(), 0777);
    if (::chown(root.c_str(), owner, group) != 0 || ::chmod(root.c_str(), mode) != 0) ADD_FAILURE() << root;
    ::setenv("VAULT_ROOT", root.c_str(), 1);
    return root;
  }

  Accounts accounts_;
};

// What the previous build made at a process's first mark or lock:
// run/ made 0770 and its lock files 0660, each given VAULT_IPC_GROUP where
// set, else keeping what it was made with (the maker's primary group, or
// what a setgid folder hands down), with the ACL a default ACL handed down.
// `umask_run` makes run/ as its handover listener did, under a unit's umask
// of 0007 and no chmod.
bool previous_build_files(const std::string& root, bool umask_run) {
  gid_t group = 0;
  const bool grouped = platform::ipc_group_id(group);
  const std::string run = root + "/run";
  const mode_t kept = ::umask(umask_run ? 0007 : 0022);
  bool made = ::mkdir(run.c_str(), 0770) == 0;
  ::umask(kept);
  if (!umask_run) made = made && (!grouped || ::chown(run.c_str(), -1, group) == 0) && ::chmod(run.c_str(), 0770) == 0;
  for (const char* name : {"folder-locks", "folder-marks"}) {
    const int fd = ::open((run + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    made = made && fd >= 0 && (!grouped || ::fchown(fd, -1, group) == 0) && ::fchmod(fd, 0660) == 0;
    if (fd >= 0) ::close(fd);
  }
  return made;
}

// What the folder above run/ was when the previous build made it.
enum class Shape { PrimaryGroup, DefaultAcl, SetgidRoot, HandoverUmask };

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::PrimaryGroup: return "the maker's primary group";
    case Shape::DefaultAcl: return "a default ACL on VAULT_ROOT letting a group read";
    case Shape::SetgidRoot: return "VAULT_ROOT setgid to another group";
    case Shape::HandoverUmask: return "run/ made by the handover listener under umask 0007";
  }
  return "";
}

// An upgrade in each of the README's setups over what the previous build
// made there: with no step by hand, each of the setup's processes holds a
// mark and takes a folder lock, and what it uses then has today's rights.
// In the mixed setup, root and the service see each other's marks: one file.
TEST_F(LockFilesTest, AnUpgradeKeepsEverySetupWorking) {
  enum class Setup { RootAlone, OneService, Mixed };
  const passwd service = accounts_.service;
  const gid_t vault = accounts_.vault;
  int n = 0;
  for (Setup setup : {Setup::RootAlone, Setup::OneService, Setup::Mixed}) {
    for (Shape shape : {Shape::PrimaryGroup, Shape::DefaultAcl, Shape::SetgidRoot, Shape::HandoverUmask}) {
      const char* setup_name =
          setup == Setup::RootAlone ? "root alone" : setup == Setup::OneService ? "one service account" : "mixed";
      SCOPED_TRACE(std::string(setup_name) + ", " + shape_name(shape));
      const bool by_service = setup == Setup::OneService;
      const char* group = setup == Setup::Mixed ? "nogroup" : nullptr;
      const std::string root =
          fresh_root("upgrade" + std::to_string(n++), by_service ? service.pw_uid : 0,
                     shape == Shape::SetgidRoot ? kOtherGroup : setup == Setup::Mixed ? vault : 0,
                     shape == Shape::SetgidRoot ? 02755 : setup == Setup::Mixed ? 0770 : 0755);
      if (shape == Shape::DefaultAcl) {
        ASSERT_TRUE(vault_test::set_acl(root, "u::rwx,g::r-x,g:4245:r-x,m::r-x,o::---", ACL_TYPE_DEFAULT));
      }
      // The previous build, run as the setup's first process.
      const auto first = [&](ForkedChild&) {
        if (by_service && !become(service)) return 100;
        set_group(group);
        return previous_build_files(root, shape == Shape::HandoverUmask) ? 0 : 101;
      };
      ASSERT_EQ(0, ForkedChild(first).wait());

      const auto as_service = [&](std::uint32_t key) {
        return [&, key](ForkedChild& self) {
          if (!become(service)) return 100;
          set_group(group);
          if (const int failed = mark_and_lock(key)) return failed;
          FolderMark mark;
          if (!mark.hold(kFolder, key)) return 20;
          self.ready_and_wait();
          return 0;
        };
      };
      if (setup != Setup::OneService) {
        set_group(group);
        EXPECT_EQ(0, mark_and_lock(1)) << FolderMark::reason();
      }
      if (setup != Setup::RootAlone) {
        ForkedChild other(as_service(2));
        ASSERT_TRUE(other.await_ready());
        if (setup == Setup::Mixed) {
          FolderMark mine;
          EXPECT_TRUE(mine.hold(kFolder, 3)) << FolderMark::reason();
          EXPECT_TRUE(FolderMark::held(kFolder, 2));
          ForkedChild probe([&](ForkedChild&) { return become(service) && FolderMark::held(kFolder, 3) ? 0 : 1; });
          EXPECT_EQ(0, probe.wait());
        }
        other.go();
        EXPECT_EQ(0, other.wait());
      }
      for (const char* made : {"/run/folder-locks", "/run/folder-marks"}) {
        EXPECT_TRUE(todays_rights(root + made, setup == Setup::Mixed ? vault : 0));
      }
      ::unsetenv("VAULT_IPC_GROUP");
    }
  }
}

// A process that uses the lock file as it is (its VAULT_IPC_GROUP makes it
// the vault's) is never left on another file by one that would make it
// again: that one is refused, saying why and the way out, until no process
// uses it; then it makes it again, and the new file is the one at the name.
TEST_F(LockFilesTest, AFileInUseIsNotMadeAgainUnderItsUser) {
  const std::string root = fresh_root("in-use", 0, accounts_.vault, 0750);
  set_group("nogroup");
  ASSERT_TRUE(previous_build_files(root, false));
  struct stat before;
  ASSERT_TRUE(stat_of(root + "/run/folder-marks", before));

  ForkedChild user([](ForkedChild& self) {
    FolderMark mark;
    if (!mark.hold(kFolder, 7)) return 1;
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(user.await_ready());
  // Another VAULT_IPC_GROUP: nogroup's file is no longer the vault's to it.
  set_group(std::to_string(kOtherGroup).c_str());
  FolderMark refused;
  EXPECT_FALSE(refused.hold(kFolder, 8));
  EXPECT_NE(std::string::npos, FolderMark::reason().find("a running vault process uses")) << FolderMark::reason();
  EXPECT_NE(std::string::npos, FolderMark::reason().find(root + "/run")) << FolderMark::reason();
  struct stat during;
  ASSERT_TRUE(stat_of(root + "/run/folder-marks", during));
  EXPECT_EQ(before.st_ino, during.st_ino);

  user.go();
  EXPECT_EQ(0, user.wait());
  FolderMark made;
  EXPECT_TRUE(made.hold(kFolder, 8)) << FolderMark::reason();
  struct stat after;
  ASSERT_TRUE(stat_of(root + "/run/folder-marks", after));
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_TRUE(todays_rights(root + "/run/folder-marks", kOtherGroup));
}

// Where run/, or a folder above it, is an outsider's (nobody outside the
// vault), root is refused at once, naming the folder and the account or
// group, and never waits on the outsider's locks; a create in a folder is
// refused with it rather than taken under another lock.
TEST_F(LockFilesTest, AnOutsidersFolderIsRefusedAtOnce) {
  const passwd outsider = accounts_.service;
  const struct {
    const char* label;
    bool outsider_run;  // run/ the outsider's, its lock files held by it
    std::string named;  // what the refusal names
  } kCases[] = {
      {"run-owned", true, "belongs to account " + std::to_string(outsider.pw_uid)},
      {"root-writable", false, "may be written by group " + std::to_string(kOtherGroup)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string root = fresh_root(c.label, 0, c.outsider_run ? 0 : kOtherGroup, c.outsider_run ? 0777 : 0775);
    ForkedChild squatter([&](ForkedChild& self) {
      if (!c.outsider_run) {
        self.ready_and_wait();
        return 0;
      }
      if (!become(outsider) || ::mkdir((root + "/run").c_str(), 0700) != 0) return 1;
      std::vector<int> held;
      for (const char* name : {"/run/folder-locks", "/run/folder-marks"}) {
        const int fd = ::open((root + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock every = {};
        every.l_type = F_WRLCK;
        every.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &every) != 0) return 2;
        held.push_back(fd);
      }
      self.ready_and_wait();
      return 0;
    });
    ASSERT_TRUE(squatter.await_ready());
    if (c.outsider_run) {
      ASSERT_EQ(0, ::chmod(root.c_str(), 0755));
    }
    // Bounded: the lock of the previous build waited without end here.
    ForkedChild tried([&](ForkedChild&) {
      const std::string run = root + "/run";
      FolderMark mark;
      if (mark.hold(kFolder, 1)) return 1;
      if (FolderMark::reason().find(c.named) == std::string::npos || FolderMark::reason().find(run) == std::string::npos)
        return 2;
      struct stat folder;
      if (!stat_of(root + "/drives/c/F", folder)) return 3;
      FolderLockFile lock;
      if (lock.lock(folder.st_dev, folder.st_ino) || errno != EACCES) return 4;
      if (platform::shared_file_reason().find(c.named) == std::string::npos) return 5;
      // A create in the folder fails with it rather than locking elsewhere.
      std::string name = root + "/drives/c/F/x";
      platform::FolderCreateLock create(name);
      return create.find_twin(name) == -1 && errno == EACCES ? 0 : 6;
    });
    EXPECT_EQ(0, tried.wait_for(30));
    squatter.go();
    EXPECT_EQ(0, squatter.wait());
  }
}

// A maker killed at any step of making run/ or a lock file, or of making
// one again, on a file system without unnamed files, leaves nothing that
// refuses the vault's accounts: root and the service each hold a mark and
// take a lock afterwards.
TEST_F(LockFilesTest, AMakerKilledAtAnyStepLeavesNothingThatRefuses) {
  const passwd service = accounts_.service;
  const struct {
    const char* step;
    bool again;  // killed while making an older build's file again
  } kCases[] = {{"folder made", false}, {"folder settled", false}, {"made", false},  {"settled", false},
                {"placed", false},      {"remaking", true},        {"made", true},   {"settled", true}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.step) + (c.again ? " (again)" : ""));
    const std::string root = fresh_root("killed" + std::to_string(n++), 0, accounts_.vault, 0770);
    set_group("nogroup");
    if (c.again) {
      // The folder and the lock files as the previous build left them under
      // a setgid VAULT_ROOT, whose group may open the files: made again.
      ::unsetenv("VAULT_IPC_GROUP");
      ASSERT_EQ(0, ::chown(root.c_str(), 0, kOtherGroup));
      ASSERT_EQ(0, ::chmod(root.c_str(), 02750));
      ASSERT_TRUE(previous_build_files(root, false));
      for (const char* name : {"/run/folder-locks", "/run/folder-marks"}) {
        ASSERT_EQ(0, ::chown((root + name).c_str(), 0, kOtherGroup));
      }
      ASSERT_EQ(0, ::chmod(root.c_str(), 0750));
      ASSERT_EQ(0, ::chown(root.c_str(), 0, accounts_.vault));
      ASSERT_EQ(0, ::chown((root + "/run").c_str(), 0, accounts_.vault));
      set_group("nogroup");
    }
    const std::string step = c.step;
    // A service makes what is missing; root makes again what root made before.
    ForkedChild maker([&](ForkedChild&) {
      if (!c.again && !become(service)) return 100;
      platform::set_shared_file_hook(true, [&step](const char* now) {
        if (step == now) ::raise(SIGKILL);
      });
      return mark_and_lock(1) == 0 ? 0 : 101;
    });
    EXPECT_EQ(-1, maker.wait());  // killed at its step
    EXPECT_EQ(0, mark_and_lock(2)) << platform::shared_file_reason();
    ForkedChild after([&](ForkedChild&) { return become(service) ? mark_and_lock(3) : 100; });
    EXPECT_EQ(0, after.wait());
    for (const char* made : {"/run", "/run/folder-locks", "/run/folder-marks"}) {
      EXPECT_TRUE(todays_rights(root + made, accounts_.vault));
    }
  }
}

// Holds, as a process of an older build or of another account would,
// the locks of the lock files in `run` by `type`: every byte below their
// byte of users, which it does not mark (a lock or a mark there waits for
// it or is refused; the open does not). The descriptors, or empty where
// one could not be had.
std::vector<int> hold_lock_files(const std::string& run, short type) {
  std::vector<int> held;
  for (const char* name : {"/folder-locks", "/folder-marks"}) {
    const int fd = ::open((run + name).c_str(), O_RDWR | O_CLOEXEC);
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_len = static_cast<off_t>(platform::kUseByte);
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &range) != 0) {
      for (const int open : held) ::close(open);
      return {};
    }
    held.push_back(fd);
  }
  return held;
}

// Takes a folder lock, a mark and a create's lock on C:\F, each of which
// must be refused, the reason holding `named`: 0, or the step that was not.
int refused_everywhere(const std::string& named) {
  struct stat folder;
  if (!stat_of(platform::vault_root() + "/drives/c/F", folder)) return 1;
  FolderLockFile lock;
  if (lock.lock(folder.st_dev, folder.st_ino)) return 2;
  if (platform::shared_file_reason().find(named) == std::string::npos) {
    std::fprintf(stderr, "lock: %s\n", platform::shared_file_reason().c_str());
    return 3;
  }
  FolderMark mark;
  if (mark.hold(kFolder, 1)) return 4;
  if (FolderMark::reason().find(named) == std::string::npos) {
    std::fprintf(stderr, "mark: %s\n", FolderMark::reason().c_str());
    return 5;
  }
  std::string name = platform::vault_root() + "/drives/c/F/new";
  {
    platform::FolderCreateLock create(name);
    if (create.find_twin(name) != -1 || errno != EACCES) return 6;
  }
  // A new file's create fails with it, and makes nothing.
  HANDLE made =
      CreateFileA("C:\\F\\new", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (made != INVALID_HANDLE_VALUE) {
    platform::file_close(made);
    return 7;
  }
  if (GetLastError() != ERROR_ACCESS_DENIED || platform::shared_file_reason().find(named) == std::string::npos) {
    std::fprintf(stderr, "create (%u): %s\n", static_cast<unsigned>(GetLastError()),
                 platform::shared_file_reason().c_str());
    return 8;
  }
  struct stat st;
  return stat_of(name, st) ? 9 : 0;
}

// Without VAULT_IPC_GROUP, root never takes a group for the vault's from
// what lies in run/ or above it: wherever an account of a group that no
// setting names could have made or changed run/ or its lock files, root is
// refused at once, naming the setting, and never waits on the locks that
// account holds there. nobody (of nogroup) is outside this vault; so is a
// second account of nogroup that has no name.
TEST_F(LockFilesTest, WithoutTheGroupRootTakesNoGroupFromWhatItFinds) {
  const passwd outsider = accounts_.service;
  passwd member = accounts_.service;  // shares the service's primary group
  member.pw_uid = 4246;
  const gid_t group = accounts_.vault;
  enum class Staging { RootOfTheGroup, SetgidRootOfTheGroup, ReplacedBelowTheGroup, ServicesRunOfTheGroup };
  const struct {
    const char* label;
    Staging staging;
  } kCases[] = {
      {"VAULT_ROOT root:nogroup 0775", Staging::RootOfTheGroup},
      {"VAULT_ROOT root:nogroup 2775", Staging::SetgidRootOfTheGroup},
      {"VAULT_ROOT root's below a folder nogroup writes, replaced by the outsider", Staging::ReplacedBelowTheGroup},
      {"run/ of a service of the shared group nogroup, as an older listener made it", Staging::ServicesRunOfTheGroup},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ::unsetenv("VAULT_IPC_GROUP");
    const std::string label = "no-group" + std::to_string(n++);
    std::string root;
    if (c.staging == Staging::ReplacedBelowTheGroup) {
      const std::string above = vault_test::root() + "/" + label;
      ASSERT_EQ(0, ::mkdir(above.c_str(), 0700));
      ASSERT_EQ(0, ::chown(above.c_str(), 0, group));
      ASSERT_EQ(0, ::chmod(above.c_str(), 0775));
      root = above + "/vault";
      vault_test::make_dirs(root + "/drives/c/F");
      ::setenv("VAULT_ROOT", root.c_str(), 1);
    } else {
      const bool setgid = c.staging == Staging::SetgidRootOfTheGroup;
      const bool shared = c.staging != Staging::ServicesRunOfTheGroup;
      root = fresh_root(label, 0, shared ? group : 0, setgid ? 02775 : shared ? 0775 : 0755);
    }
    const std::string run = root + "/run";
    if (c.staging == Staging::ServicesRunOfTheGroup) {
      // The service's run/ under a unit's umask, and the lock files the
      // previous build's root made there once it took nogroup from it.
      ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
      ASSERT_TRUE(previous_build_files(root, true));
      ::unsetenv("VAULT_IPC_GROUP");
      ASSERT_EQ(0, ::chown(run.c_str(), outsider.pw_uid, group));
    }
    ForkedChild holder([&](ForkedChild& self) {
      if (!become(c.staging == Staging::ServicesRunOfTheGroup ? member : outsider)) return 100;
      if (c.staging == Staging::ReplacedBelowTheGroup) {
        const std::string moved = root + ".moved";
        if (::rename(root.c_str(), moved.c_str()) != 0) return 101;
        ::umask(0);
        vault_test::make_dirs(root + "/drives/c/F");
        if (::chmod(root.c_str(), 0775) != 0) return 102;
      }
      if (c.staging != Staging::ServicesRunOfTheGroup) {
        ::umask(0007);
        if (::mkdir(run.c_str(), 0770) != 0) return 103;
        for (const char* name : {"/folder-locks", "/folder-marks"}) {
          const int fd = ::open((run + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
          if (fd < 0) return 104;
          ::close(fd);
        }
      }
      const std::vector<int> held = hold_lock_files(run, F_WRLCK);
      if (held.empty()) return 105;
      self.ready_and_wait();
      return 0;
    });
    ASSERT_TRUE(holder.await_ready()) << holder.wait();
    // Bounded: the previous build's lock waited here without end.
    ForkedChild tried([&](ForkedChild&) { return refused_everywhere("VAULT_IPC_GROUP"); });
    EXPECT_EQ(0, tried.wait_for(20));
    holder.go();
    EXPECT_EQ(0, holder.wait());
  }
}

// In the mixed setup, one root command without VAULT_IPC_GROUP (sudo drops
// it) changes nothing the services use: it is refused at once, naming the
// setting, and run/ and its lock files stay as they were, while a service
// holds a mark there or none does. A root process with the group gives the
// vault's group back the rights that the previous build's such command
// took from run/ and a lock file, in place; the service works on.
TEST_F(LockFilesTest, ARootCommandWithoutTheGroupShutsNoServiceOut) {
  const passwd service = accounts_.service;
  const gid_t vault = accounts_.vault;
  const struct {
    const char* label;
    mode_t root_mode;
    bool narrowed;    // run/ as the previous build's root command without the group left it
    bool service_on;  // a service runs meanwhile, between two transactions
  } kCases[] = {
      {"VAULT_ROOT root:vault 2750", 02750, false, false},
      {"VAULT_ROOT root:vault 2750, a service running between two transactions", 02750, false, true},
      {"VAULT_ROOT root:vault 0770", 0770, false, false},
      {"run/ narrowed and a lock file made again by the previous build", 02750, true, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string root = fresh_root("sudo" + std::to_string(n++), 0, vault, c.root_mode);
    const std::string run = root + "/run";
    set_group("nogroup");
    ASSERT_TRUE(previous_build_files(root, false));
    if (c.narrowed) {
      ASSERT_EQ(0, ::chmod(run.c_str(), 0700));
      ASSERT_EQ(0, ::chown((run + "/folder-marks").c_str(), 0, 0));
    }
    struct stat run_before, marks_before;
    ASSERT_TRUE(stat_of(run, run_before));
    ASSERT_TRUE(stat_of(run + "/folder-marks", marks_before));
    const auto as_service = [&](ForkedChild& self) {
      if (!become(service)) return 100;
      set_group("nogroup");
      if (const int failed = mark_and_lock(2)) return failed;
      FolderMark mark;
      if (!mark.hold(kFolder, 2)) return 20;
      self.ready_and_wait();
      return FolderMark::held(kFolder, 2) ? 0 : 21;
    };
    if (!c.narrowed) {
      std::unique_ptr<ForkedChild> running;
      if (c.service_on) {
        running.reset(new ForkedChild([&](ForkedChild& self) {
          if (!become(service)) return 100;
          set_group("nogroup");
          if (!FolderMark().hold(kFolder, 3)) return 30;  // a transaction, done
          self.ready_and_wait();
          FolderMark next;
          return next.hold(kFolder, 3) ? 0 : 31;
        }));
        ASSERT_TRUE(running->await_ready());
      }
      ::unsetenv("VAULT_IPC_GROUP");
      ForkedChild sudo([&](ForkedChild&) { return refused_everywhere("VAULT_IPC_GROUP"); });
      EXPECT_EQ(0, sudo.wait_for(20));
      struct stat run_after, marks_after;
      ASSERT_TRUE(stat_of(run, run_after));
      ASSERT_TRUE(stat_of(run + "/folder-marks", marks_after));
      EXPECT_EQ(run_before.st_mode, run_after.st_mode);
      EXPECT_EQ(marks_before.st_ino, marks_after.st_ino);
      EXPECT_EQ(marks_before.st_mode, marks_after.st_mode);
      EXPECT_EQ(marks_before.st_gid, marks_after.st_gid);
      if (running) {
        running->go();
        EXPECT_EQ(0, running->wait());
      }
    } else {
      EXPECT_EQ(0, mark_and_lock(1)) << FolderMark::reason();
      EXPECT_TRUE(todays_rights(run, vault));
      EXPECT_TRUE(todays_rights(run + "/folder-marks", vault));
      struct stat marks_after;
      ASSERT_TRUE(stat_of(run + "/folder-marks", marks_after));
      EXPECT_EQ(marks_before.st_ino, marks_after.st_ino);
    }
    ForkedChild after(as_service);
    if (after.await_ready()) after.go();
    EXPECT_EQ(0, after.wait());  // the service works on
    ::unsetenv("VAULT_IPC_GROUP");
  }
}

// A lock file that only lacks the vault's group (the previous build's root
// process without it made it root's) gets that group in place: a process of
// an older build, which marks no use of what it has open, stays on the
// same file, and the marks it holds are seen by this build's processes.
TEST_F(LockFilesTest, AFileThatOnlyLacksTheGroupGetsItInPlace) {
  const std::string root = fresh_root("in-place", 0, accounts_.vault, 0750);
  const std::string run = root + "/run";
  ::unsetenv("VAULT_IPC_GROUP");
  ASSERT_TRUE(previous_build_files(root, false));
  struct stat before;
  ASSERT_TRUE(stat_of(run + "/folder-marks", before));
  ASSERT_EQ(0u, before.st_gid);
  ForkedChild older([&](ForkedChild& self) {
    const std::vector<int> held = hold_lock_files(run, F_RDLCK);
    if (held.empty()) return 1;
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(older.await_ready());
  set_group("nogroup");
  EXPECT_TRUE(FolderMark::held(kFolder, 5));
  for (const char* name : {"/folder-locks", "/folder-marks"}) {
    SCOPED_TRACE(name);
    struct stat after;
    ASSERT_TRUE(stat_of(run + name, after));
    EXPECT_TRUE(todays_rights(run + name, accounts_.vault));
  }
  struct stat after;
  ASSERT_TRUE(stat_of(run + "/folder-marks", after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  older.go();
  EXPECT_EQ(0, older.wait());
}

// $VAULT_ROOT reached through a symbolic link, or below a folder that its
// account may only search, works over what an earlier build made there:
// the real path is walked, each folder on the way checked (those holding
// the links too). A link another account could have placed, or a folder
// on the real path that a group no setting names may write, is refused.
TEST_F(LockFilesTest, ALinkedOrSearchOnlyRootIsWalkedByItsRealPath) {
  const passwd service = accounts_.service;
  const std::string base = vault_test::root() + "/walks";
  ASSERT_EQ(0, ::mkdir(base.c_str(), 0755));
  const struct {
    const char* label;
    std::string real;  // the vault's folder
    mode_t above;      // the mode of the folder holding it
    gid_t above_group;
    std::string link;      // VAULT_ROOT, a link to it ("" for none)
    std::string target;    // what the link holds
    bool by_service;       // the vault is the service's, and run by it
    bool link_of_service;  // the link made by the service
    std::string refused;   // what the refusal names; "" where it works
  } kCases[] = {
      {"a relative link, root alone", base + "/a/real", 0755, 0, base + "/a/link", "real", false, false, ""},
      {"a link to the service's own folder", base + "/b/real", 0755, 0, base + "/b/link", base + "/b/real", true, false,
       ""},
      {"below a folder of mode 0711, the service's own", base + "/c/real", 0711, 0, "", "", true, false, ""},
      {"a link through a link with ..", base + "/d/x/real", 0755, 0, base + "/d/link", "y/../x/real", false, false, ""},
      {"a link into a folder another group writes", base + "/e/real", 0775, kOtherGroup, base + "/f-link",
       base + "/e/real", false, false, base + "/e, which may be written by group"},
      {"a link of another account in a sticky folder", base + "/g/real", 01777, 0, base + "/g/link", "real", false,
       true, "symbolic link of account"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ::unsetenv("VAULT_IPC_GROUP");
    const std::string above = c.real.substr(0, c.real.rfind('/'));
    vault_test::make_dirs(c.real + "/drives/c/F");
    for (const char* below : {"/drives", "/drives/c", "/drives/c/F"}) ::chmod((c.real + below).c_str(), 0777);
    ASSERT_EQ(0, ::chown(above.c_str(), 0, c.above_group));
    ASSERT_EQ(0, ::chmod(above.c_str(), c.above));
    if (c.by_service) {
      ASSERT_EQ(0, ::chown(c.real.c_str(), service.pw_uid, service.pw_gid));
    }
    if (c.label == std::string("a link through a link with ..")) {
      ASSERT_EQ(0, ::symlink("x", (above + "/../y").c_str()));
    }
    // What the build before the walk from "/" made there, through the link.
    ForkedChild earlier([&](ForkedChild&) {
      if (c.by_service && !become(service)) return 100;
      return previous_build_files(c.real, false) ? 0 : 101;
    });
    ASSERT_EQ(0, earlier.wait());
    if (!c.link.empty()) {
      ForkedChild linker([&](ForkedChild&) {
        if (c.link_of_service && !become(service)) return 100;
        return ::symlink(c.target.c_str(), c.link.c_str()) == 0 ? 0 : 101;
      });
      ASSERT_EQ(0, linker.wait());
    }
    const std::string root = c.link.empty() ? c.real : c.link;
    ForkedChild user([&](ForkedChild&) {
      if (c.by_service && !become(service)) return 100;
      ::setenv("VAULT_ROOT", root.c_str(), 1);
      if (!c.refused.empty()) return refused_everywhere(c.refused);
      if (const int failed = mark_and_lock(1)) return failed;
      HANDLE made = CreateFileA("C:\\F\\new", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (made == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "create refused: %s\n", platform::shared_file_reason().c_str());
        return 30;
      }
      return platform::file_close(made) ? 0 : 31;
    });
    EXPECT_EQ(0, user.wait_for(20));
  }
}

// A wait on another process's hold of a lock file or of its folder ends at
// its bound (shortened here) with a refusal that says another process
// holds it, and which.
TEST_F(LockFilesTest, AWaitThatEndsAtItsBoundNamesTheHolder) {
  const std::string root = fresh_root("held", 0, accounts_.vault, 0750);
  const std::string run = root + "/run";
  set_group("nogroup");
  const struct {
    const char* label;
    bool folder;  // the makers' lock on run/, else a remaker's hold of folder-marks' byte of users
  } kCases[] = {{"a maker's lock on the folder", true}, {"a remaker's hold of a file", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(FolderMark().hold(kFolder, 9)) << FolderMark::reason();  // made again where a case removed it
    ForkedChild holder([&](ForkedChild& self) {
      const int fd = c.folder ? ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::open((run + "/folder-marks").c_str(), O_RDWR | O_CLOEXEC);
      struct flock use = {};
      use.l_type = F_WRLCK;
      use.l_whence = SEEK_SET;
      use.l_start = static_cast<off_t>(platform::kUseByte);
      use.l_len = 1;
      if (fd < 0 || (c.folder ? ::flock(fd, LOCK_EX) : ::fcntl(fd, F_OFD_SETLK, &use)) != 0) return 1;
      self.ready_and_wait();
      return 0;
    });
    ASSERT_TRUE(holder.await_ready());
    if (c.folder) {
      ASSERT_EQ(0, ::unlink((run + "/folder-marks").c_str()));  // the next mark makes it
    }
    const std::string named = "process " + std::to_string(holder.pid());
    ForkedChild waiter([&](ForkedChild&) {
      platform::set_shared_file_hook(false, nullptr, std::chrono::milliseconds(200));
      FolderMark mark;
      if (mark.hold(kFolder, 2)) return 1;
      const std::string why = FolderMark::reason();
      std::fprintf(stderr, "%s\n", why.c_str());
      return why.find("held by another process") != std::string::npos && why.find(named) != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(0, waiter.wait_for(20));
    holder.go();
    EXPECT_EQ(0, holder.wait());
  }
}

// Whatever makes run/ makes it as the lock files' opener does: the handover
// listener of a service without VAULT_IPC_GROUP, under a unit's umask of
// 0007, gives it no group bits for the service's primary group.
TEST_F(LockFilesTest, TheHandoverListenerMakesRunAsTheLockFilesDo) {
  const passwd service = accounts_.service;
  const std::string root = fresh_root("handover", service.pw_uid, 0, 0755);
  ForkedChild listener([&](ForkedChild&) {
    if (!become(service)) return 100;
    ::unsetenv("VAULT_IPC_GROUP");
    ::umask(0007);
    platform::HandoverListener made("w1");
    return mark_and_lock(1);
  });
  EXPECT_EQ(0, listener.wait());
  EXPECT_TRUE(todays_rights(root + "/run", 0));  // no VAULT_IPC_GROUP: the owner's alone
}

// What a stand-in for a system folder or file is: its owner, group, mode
// and ACLs, and a folder's names or a file's bytes; "missing" where it is not.
std::string snapshot(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string text =
      std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " mode " + std::to_string(st.st_mode);
  for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
    char value[512];
    const ssize_t size = ::lgetxattr(path.c_str(), acl, value, sizeof value);
    text += std::string(" ") + acl + "=" + (size > 0 ? std::string(value, static_cast<std::size_t>(size)) : "none");
  }
  std::vector<std::string> names;
  if (DIR* folder = S_ISDIR(st.st_mode) ? ::opendir(path.c_str()) : nullptr) {
    while (const dirent* entry = ::readdir(folder)) names.push_back(entry->d_name);
    ::closedir(folder);
  } else if (std::FILE* file = std::fopen(path.c_str(), "re")) {
    char bytes[256];
    names.emplace_back(bytes, std::fread(bytes, 1, sizeof bytes, file));
    std::fclose(file);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) text += " [" + name + "]";
  return text;
}

// An account of the vault's group (its primary group nogroup) beside the
// service, or an outsider of `group`: a number no name is given.
passwd numbered_account(const passwd& like, uid_t uid, gid_t group) {
  passwd account = like;
  account.pw_uid = uid;
  account.pw_gid = group;
  return account;
}

// With VAULT_IPC_GROUP set for every process, an account of the vault's
// group replaces run/ by a symbolic link to a stand-in for a system folder
// (root's 0755, below a folder of root's), or to one that is not there.
// Root's next mark, folder lock, create's lock and new file, in a process
// that held a mark before or in a new one, are refused, naming the link and
// its owner, and the stand-in is left exactly as it was (nothing made in
// it, nothing made where the link names nothing). A link root made counts
// only in a folder only root may change; another account of the group does
// not follow the service's link to its own folder either.
TEST_F(LockFilesTest, ALinkOfAnotherAccountAtRunIsRefusedAndWhatItNamesIsLeftAsItWas) {
  const passwd service = accounts_.service;
  const gid_t vault = accounts_.vault;
  const passwd other = numbered_account(service, 4246, vault);
  const std::string base = vault_test::root();
  const std::string services_link = "symbolic link of account " + std::to_string(service.pw_uid);
  enum class Caller { Root, Other };
  const struct {
    const char* label;
    uid_t owner;  // VAULT_ROOT's
    gid_t group;
    mode_t mode;
    const char* acl;  // VAULT_ROOT's ACL, "" for none
    bool by_root;     // the link made by root, else by the service
    bool missing;     // the link names a folder that is not there
    Caller caller;
    std::string named;  // the link and its owner, as the refusal names them
  } kCases[] = {
      {"VAULT_ROOT root:vault 2770", 0, vault, 02770, "", false, false, Caller::Root, services_link},
      {"VAULT_ROOT root:vault 2770, the link naming a missing folder", 0, vault, 02770, "", false, true, Caller::Root,
       services_link},
      {"VAULT_ROOT the service's own, 0755", service.pw_uid, vault, 0755, "", false, false, Caller::Root,
       services_link},
      {"VAULT_ROOT root:vault 0770", 0, vault, 0770, "", false, false, Caller::Root, services_link},
      {"VAULT_ROOT root's 0755 with the vault's group ACL", 0, 0, 0755, "u::rwx,g::r-x,g:nogroup:rwx,m::rwx,o::r-x",
       false, false, Caller::Root, services_link},
      {"a link root made in VAULT_ROOT root:vault 2770", 0, vault, 02770, "", true, false, Caller::Root,
       "symbolic link of root, in a folder that"},
      {"another account of the group, the service's link to its own folder", 0, vault, 02770, "", false, false,
       Caller::Other, services_link},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ::setenv("VAULT_ROOT", base.c_str(), 1);
    const std::string label = "linked" + std::to_string(n++);
    // The stand-in: /etc below a folder of root's, or the other account's own 0700 folder.
    const std::string above = base + "/" + label + "-system";
    const std::string standin = above + "/etc";
    vault_test::make_dirs(standin);
    ASSERT_EQ(0, ::chmod(above.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(standin.c_str(), c.caller == Caller::Other ? 0700 : 0755));
    if (c.caller == Caller::Other) {
      ASSERT_EQ(0, ::chown(standin.c_str(), other.pw_uid, other.pw_gid));
    }
    const int file = ::open((standin + "/passwd").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(5, ::write(file, "root\n", 5));
    ::close(file);
    const std::string target = c.missing ? standin + "/missing" : standin;
    const std::string before = snapshot(standin);

    const std::string root = fresh_root(label, c.owner, c.group, c.mode);
    if (*c.acl) {
      ASSERT_TRUE(vault_test::set_acl(root, c.acl));
    }
    set_group("nogroup");
    const passwd caller = c.caller == Caller::Other ? other : passwd{};
    const auto as_caller = [&] { return c.caller == Caller::Root || become(caller); };
    ASSERT_EQ(0, ForkedChild([&](ForkedChild&) { return as_caller() ? mark_and_lock(1) : 100; }).wait());
    // A process that held a mark before the link was put in.
    ForkedChild running([&](ForkedChild& self) {
      if (!as_caller() || !FolderMark().hold(kFolder, 2)) return 100;
      self.ready_and_wait();
      FolderMark again;
      if (again.hold(kFolder, 2)) return 1;
      std::fprintf(stderr, "running: %s\n", FolderMark::reason().c_str());
      return FolderMark::reason().find(c.named) != std::string::npos ? 0 : 2;
    });
    ASSERT_TRUE(running.await_ready());
    ForkedChild linker([&](ForkedChild&) {
      if (!c.by_root && !become(service)) return 100;
      const std::string run = root + "/run";
      return ::rename(run.c_str(), (run + ".old").c_str()) == 0 && ::symlink(target.c_str(), run.c_str()) == 0 ? 0
                                                                                                               : 101;
    });
    ASSERT_EQ(0, linker.wait());
    running.go();
    EXPECT_EQ(0, running.wait_for(20));
    ForkedChild next([&](ForkedChild&) {
      if (!as_caller()) return 100;
      const int failed = refused_everywhere(c.named);
      if (failed == 0 && platform::shared_file_reason().find(root + "/run") == std::string::npos) return 50;
      return failed;
    });
    EXPECT_EQ(0, next.wait_for(20));
    EXPECT_EQ(before, snapshot(standin));
    EXPECT_EQ("missing", snapshot(standin + "/missing"));
  }
}

// A lock file has one name and no bytes. A file elsewhere given a lock
// file's name (a hard link, as any account that may write run/ can make
// where fs.protected_hardlinks is 0, or a file with bytes renamed there
// from a folder such an account writes; made here by root) is not given the
// vault's group in place: the name gets a new file, and the file it named
// keeps its owner, group, mode and ACL.
TEST_F(LockFilesTest, AFileGivenALockFilesNameIsNotRegrouped) {
  const std::string base = vault_test::root();
  const struct {
    const char* label;
    bool hard_link;  // else renamed there
    const char* bytes;
  } kCases[] = {{"a hard link of an empty file", true, ""}, {"a file with bytes, renamed there", false, "root\n"}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ::setenv("VAULT_ROOT", base.c_str(), 1);
    const std::string standin = base + "/renamed-etc" + std::to_string(n);
    ASSERT_EQ(0, ::mkdir(standin.c_str(), 0755));
    const std::string shadow = standin + "/shadow";
    const int file = ::open(shadow.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const std::size_t size = std::strlen(c.bytes);
    ASSERT_EQ(static_cast<ssize_t>(size), ::write(file, c.bytes, size));
    struct stat before;
    ASSERT_EQ(0, ::fstat(file, &before));
    const std::string root = fresh_root("renamed" + std::to_string(n++), 0, accounts_.vault, 02770);
    const std::string marks = root + "/run/folder-marks";
    set_group("nogroup");
    ASSERT_EQ(0, ForkedChild([](ForkedChild&) { return mark_and_lock(1); }).wait());
    if (c.hard_link) {
      ASSERT_EQ(0, ::unlink(marks.c_str()));
      ASSERT_EQ(0, ::link(shadow.c_str(), marks.c_str()));
    } else {
      ASSERT_EQ(0, ::rename(shadow.c_str(), marks.c_str()));
    }
    EXPECT_EQ(0, ForkedChild([](ForkedChild&) { return mark_and_lock(2); }).wait());
    struct stat after;
    ASSERT_EQ(0, ::fstat(file, &after));
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_gid, after.st_gid);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_FALSE(::fgetxattr(file, "system.posix_acl_access", nullptr, 0) >= 0);
    ::close(file);
    struct stat named;
    ASSERT_TRUE(stat_of(marks, named));
    EXPECT_NE(before.st_ino, named.st_ino);
    EXPECT_TRUE(todays_rights(marks, accounts_.vault));
  }
}

// Without VAULT_IPC_GROUP, root is refused where the vault's group or the
// service account may write $VAULT_ROOT or run/, and the refusal's first way
// out is the setting (sudo's env_keep, a unit's Environment=), not a change
// to the folder: following it, the same command works, and run/ and the
// services stay as they were.
TEST_F(LockFilesTest, WithoutTheGroupTheSettingIsTheFirstWayOut) {
  const passwd service = accounts_.service;
  const gid_t vault = accounts_.vault;
  const std::string base = vault_test::root();
  const struct {
    const char* label;
    uid_t owner;  // VAULT_ROOT's
    mode_t mode;
  } kCases[] = {
      {"VAULT_ROOT root:vault 2770", 0, 02770},
      {"VAULT_ROOT the service's own, 0755", service.pw_uid, 0755},
      {"run/ of the vault's group, VAULT_ROOT root:vault 2750", 0, 02750},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ::setenv("VAULT_ROOT", base.c_str(), 1);
    const std::string root = fresh_root("unset" + std::to_string(n++), c.owner, vault, c.mode);
    const auto as_service = [&](ForkedChild&) {
      if (!become(service)) return 100;
      set_group("nogroup");
      return mark_and_lock(1);
    };
    set_group("nogroup");
    ASSERT_EQ(0, ForkedChild([](ForkedChild&) { return mark_and_lock(1); }).wait());
    ASSERT_EQ(0, ForkedChild(as_service).wait());
    const std::string run_before = snapshot(root + "/run");
    ::unsetenv("VAULT_IPC_GROUP");
    ForkedChild sudo([&](ForkedChild&) {
      FolderMark mark;
      if (mark.hold(kFolder, 2)) return 1;
      const std::string why = FolderMark::reason();
      std::fprintf(stderr, "%s\n", why.c_str());
      const auto at = [&why](const char* text) { return std::min(why.find(text), why.size()); };
      if (why.find("VAULT_IPC_GROUP, which names the vault's group, is not set") == std::string::npos) return 2;
      if (why.find("Environment=VAULT_IPC_GROUP=") == std::string::npos) return 3;
      return at("env_keep") < at("remove it") && at("env_keep") < at("must be root's") ? 0 : 4;
    });
    EXPECT_EQ(0, sudo.wait_for(20));
    EXPECT_EQ(run_before, snapshot(root + "/run"));
    // Followed: the same command with the setting kept.
    set_group("nogroup");
    EXPECT_EQ(0, ForkedChild([](ForkedChild&) { return mark_and_lock(3); }).wait());
    EXPECT_EQ(0, ForkedChild(as_service).wait());
    EXPECT_TRUE(todays_rights(root + "/run", vault));
    ::unsetenv("VAULT_IPC_GROUP");
  }
}

// A run/ made by hand that every account may open (0755) lets any account
// hold the lock the vault's processes take to make a lock file in it, and a
// new mode would not end a hold taken already: it is refused at once,
// saying so, however long an outsider holds that lock. Removed, as the
// refusal says, it is made again by the next vault process, the outsider's
// hold left on the old folder.
TEST_F(LockFilesTest, ARunEveryAccountMayOpenIsRefusedAtOnce) {
  const passwd outsider = numbered_account(accounts_.service, 4247, kOtherGroup);
  const std::string base = vault_test::root();
  const struct {
    const char* label;
    const char* group;  // VAULT_IPC_GROUP
    const char* acl;    // VAULT_ROOT's, "" for none
  } kCases[] = {
      {"root alone", nullptr, ""},
      {"VAULT_ROOT root's 0755 with the vault's group ACL", "nogroup", "u::rwx,g::r-x,g:nogroup:rwx,m::rwx,o::r-x"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ::setenv("VAULT_ROOT", base.c_str(), 1);
    const std::string root = fresh_root("by-hand" + std::to_string(n++), 0, 0, 0755);
    if (*c.acl) {
      ASSERT_TRUE(vault_test::set_acl(root, c.acl));
    }
    const std::string run = root + "/run";
    ASSERT_EQ(0, ::mkdir(run.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(run.c_str(), 0755));
    set_group(c.group);
    ForkedChild holder([&](ForkedChild& self) {
      if (!become(outsider)) return 100;
      const int fd = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 101;
      self.ready_and_wait();
      return 0;
    });
    ASSERT_TRUE(holder.await_ready()) << holder.wait();
    ForkedChild refused([&](ForkedChild&) {
      // A wait on the holder would end here, with another reason.
      platform::set_shared_file_hook(false, nullptr, std::chrono::milliseconds(500));
      return refused_everywhere("lets every account open it (mode 0755)");
    });
    EXPECT_EQ(0, refused.wait_for(20));
    ASSERT_EQ(0, ::rmdir(run.c_str()));
    EXPECT_EQ(0, ForkedChild([](ForkedChild&) { return mark_and_lock(1); }).wait());
    EXPECT_TRUE(todays_rights(run, c.group ? accounts_.vault : 0));
    holder.go();
    EXPECT_EQ(0, holder.wait());
  }
}

}  // namespace
