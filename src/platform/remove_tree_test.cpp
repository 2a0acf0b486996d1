#include "platform/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/forked_child.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/run_program.h"
#include "tests/support/tree_adversary.h"
#include "tests/support/vault_test_environment.h"

namespace {

constexpr int kWalkSeconds = 60;

// A folder open to every account (the adversary's folders lie in it), with
// a folder of root's beside the trees, holding files by the names the
// adversary gives its own.
class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vault-remove-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ASSERT_EQ(::chmod(folder, 0755), 0);
    folder_ = folder;
    tree_ = folder_ + "/tree";
    root_ = folder_ + "/root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_TRUE(vault_test::makeNumberedFiles(root_, kRootFiles));
  }
  void TearDown() override {
    if (!folder_.empty()) vault_test::runProgram({"/bin/rm", "-rf", "--", folder_.c_str()});
  }

  // remove_tree in a child, so that a walk that hangs fails the test and
  // ends; its answer, or ForkedChild::kHung.
  static int removeInChild(const std::function<int()>& walk) {
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) { return walk(); });
    return child.wait_for(kWalkSeconds);
  }

  bool gone(const std::string& path) const {
    struct stat seen;
    return ::lstat(path.c_str(), &seen) != 0 && errno == ENOENT;
  }

  static constexpr int kRootFiles = 200;
  std::string folder_, tree_, root_;
};

// Files, FIFOs, links to root's folder and file, dangling links and nested
// folders all go, links as links; what they lead to stays.
TEST_F(RemoveTree, RemovesATreeAndNothingItsLinksLeadTo) {
  vault_test::make_dirs(tree_ + "/a/b/c");
  vault_test::write_file(tree_ + "/a/file", "x");
  vault_test::write_file(tree_ + "/a/b/c/file", "x");
  ASSERT_EQ(::mkfifo((tree_ + "/a/b/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(root_.c_str(), (tree_ + "/a/folder-link").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/f0").c_str(), (tree_ + "/a/b/file-link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (tree_ + "/dangling").c_str()), 0);
  const std::size_t open = vault_test::descriptors_open();
  EXPECT_EQ(platform::remove_tree(tree_), 0);
  EXPECT_TRUE(gone(tree_));
  EXPECT_EQ(vault_test::numberedFilesIn(root_, kRootFiles), kRootFiles);
  EXPECT_EQ(vault_test::descriptors_open(), open);
  EXPECT_EQ(platform::remove_tree(tree_), 0);  // gone already
  EXPECT_EQ(platform::remove_tree(folder_ + "/none/tree"), 0);
}

// The top itself: a link or a file goes as itself; with an identity given,
// only that folder goes, and anything else stays whole.
TEST_F(RemoveTree, TheTopIsRemovedAsWhatItIs) {
  const std::string link = folder_ + "/link";
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  EXPECT_EQ(platform::remove_tree(link), 0);
  EXPECT_TRUE(gone(link));
  vault_test::write_file(folder_ + "/file", "x");
  EXPECT_EQ(platform::remove_tree(folder_ + "/file"), 0);
  EXPECT_TRUE(gone(folder_ + "/file"));
  EXPECT_EQ(vault_test::numberedFilesIn(root_, kRootFiles), kRootFiles);

  vault_test::make_dirs(tree_ + "/inner");
  struct stat seen;
  ASSERT_EQ(::stat(tree_.c_str(), &seen), 0);
  const platform::FileId made{seen.st_dev, seen.st_ino};
  const platform::FileId other{seen.st_dev, seen.st_ino + 1};
  ASSERT_EQ(::symlink(tree_.c_str(), link.c_str()), 0);
  EXPECT_EQ(platform::remove_tree(link, &made), ESTALE);  // a link to it is no folder
  EXPECT_EQ(platform::remove_tree(tree_, &other), ESTALE);
  EXPECT_EQ(::access((tree_ + "/inner").c_str(), F_OK), 0);
  EXPECT_EQ(platform::remove_tree(tree_, &made), 0);
  EXPECT_TRUE(gone(tree_));

  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_EQ(platform::remove_tree(AT_FDCWD, name), EINVAL) << name;
  EXPECT_EQ(platform::remove_tree("relative/path"), EINVAL);
  EXPECT_EQ(platform::remove_tree("/"), EINVAL);
}

// Full paths far past PATH_MAX, deeper than the folders the walk keeps
// open: the walk goes back up through "..", and holds no descriptor after.
TEST_F(RemoveTree, DepthCostsNeitherPathLengthNorDescriptors) {
  vault_test::make_dirs(tree_);
  constexpr int kDepth = 60;
  static_assert(kDepth * 200 > PATH_MAX, "the tree must pass PATH_MAX");
  ASSERT_TRUE(vault_test::makeDeepTreeAs(nullptr, tree_, kDepth, 200));
  EXPECT_EQ(removeInChild([&] {
              const std::size_t open = vault_test::descriptors_open();
              const int error = platform::remove_tree(tree_);
              return error ? error : vault_test::descriptors_open() == open ? 0 : 99;
            }),
            0);
  EXPECT_TRUE(gone(tree_));
}

// A file system mounted inside the tree is not walked into, nor a bind mount
// of a folder of root's on the same file system: the walk stops there, a
// mount point either way, and what the mount holds stays.
TEST_F(RemoveTree, StaysOnTheFileSystemOfItsTop) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char* what;
    std::function<int(const std::string& at)> mount;
    int answer;
  };
  const Case cases[] = {
      {"a tmpfs", [](const std::string& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"); }, EREMOTE},
      {"a bind mount of root's folder",
       [this](const std::string& at) { return ::mount(root_.c_str(), at.c_str(), nullptr, MS_BIND, nullptr); },
       EREMOTE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vault_test::make_dirs(tree_ + "/run/mounted");
    const int answer = removeInChild([&] {
      // A mount of this child's own, gone with it.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          c.mount(tree_ + "/run/mounted") != 0) {
        return 98;
      }
      vault_test::write_file(tree_ + "/run/mounted/kept", "x");
      const int error = platform::remove_tree(tree_);
      return ::access((tree_ + "/run/mounted/kept").c_str(), F_OK) == 0 ? error : 99;
    });
    if (answer == 98) GTEST_SKIP() << "mounts cannot be made here (no CAP_SYS_ADMIN?)";
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(vault_test::numberedFilesIn(root_, kRootFiles), kRootFiles);
    vault_test::runProgram({"/bin/rm", "-rf", "--", tree_.c_str(), (root_ + "/kept").c_str()});
  }
}

// Processes that keep adding folders to a folder of the tree, each with a
// folder in it, hold the walk no longer than its limit (here on a clock
// that each look moves on). Each look of the clock also finds one more
// folder there, as an account faster than the walk leaves it: however the
// processes are scheduled, the walk never empties the folder. The fillers
// take only what the machine leaves idle, so that on a busy machine they
// neither starve the walk nor the tests beside it.
TEST_F(RemoveTree, AFolderKeptFillingEndsTheWalk) {
  const std::string filled = tree_ + "/run/g";
  vault_test::make_dirs(filled);
  const auto fill = [&](vault_test::ForkedChild& self) {
    (void)::nice(19);
    const int at = ::open(filled.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    self.ready_and_wait();
    const std::string inner = std::to_string(::getpid()) + "-";
    for (long n = 0;; ++n) {
      const std::string name = inner + std::to_string(n);
      if (::mkdirat(at, name.c_str(), 0755) != 0 || ::mkdirat(at, (name + "/i").c_str(), 0755) != 0) return 1;
    }
  };
  vault_test::ForkedChild first(fill), second(fill);
  ASSERT_TRUE(first.await_ready() && second.await_ready());
  first.go();
  second.go();
  const int walked = removeInChild([&] {
    static std::int64_t looks = 0;
    platform::WalkLimit limit;
    limit.longest = std::chrono::seconds(5);
    static std::string fillAt;
    fillAt = filled;
    limit.now = [] {
      static const int at = ::open(fillAt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::mkdirat(at, ("look-" + std::to_string(looks)).c_str(), 0755);
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(++looks));
    };
    return platform::remove_tree(tree_, nullptr, limit);
  });
  first.kill();
  second.kill();
  EXPECT_TRUE(walked == ETIMEDOUT || walked == ENOTEMPTY) << walked;
  EXPECT_EQ(vault_test::numberedFilesIn(root_, kRootFiles), kRootFiles);
}

// A folder that the walk let go of on its way down, moved elsewhere before
// the walk comes back up to it: the walk goes on in it, as it is still the
// folder it was, but not in the folder it was moved to, and says so. The
// move comes while the walk's own reopening of the folder is held
// (fanotify), so that it always falls between the two.
TEST_F(RemoveTree, AFolderMovedBeforeTheWalkReturnsStopsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
  const std::string moved = tree_ + "/moved", elsewhere = folder_ + "/elsewhere";
  vault_test::make_dirs(moved);
  vault_test::make_dirs(elsewhere);
  vault_test::write_file(elsewhere + "/kept", "x");
  ASSERT_TRUE(vault_test::makeDeepTreeAs(nullptr, moved, 40, 8));
  const int events = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (events < 0) GTEST_SKIP() << "fanotify is not available";
  ASSERT_EQ(::fanotify_mark(events, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, moved.c_str()), 0);
  vault_test::ForkedChild walk([&](vault_test::ForkedChild&) { return platform::remove_tree(tree_); });
  // Its first open is the walk's way down; the second its way back up.
  for (int open = 0; open < 2; ++open) {
    pollfd ready{events, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, kWalkSeconds * 1000), 1) << "open " << open;
    fanotify_event_metadata event;
    ASSERT_EQ(::read(events, &event, sizeof event), static_cast<ssize_t>(sizeof event));
    if (open == 1) {
      ASSERT_EQ(::rename(moved.c_str(), (elsewhere + "/moved").c_str()), 0);
    }
    const fanotify_response allow{event.fd, FAN_ALLOW};
    ASSERT_EQ(::write(events, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
    ::close(event.fd);
  }
  ::close(events);
  EXPECT_EQ(walk.wait_for(kWalkSeconds), ESTALE);
  EXPECT_EQ(::access((elsewhere + "/kept").c_str(), F_OK), 0);
  EXPECT_EQ(::access((elsewhere + "/moved").c_str(), F_OK), 0);
}

// Another account's process that, while the walk is in a folder of its
// own, swaps that folder for a link to root's folder or removes the
// folder's entries itself: the walk removes nothing of root's, goes on past
// what is gone, and leaves no tree.
TEST_F(RemoveTree, AnotherAccountWorkingAgainstTheWalkRedirectsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string spare = folder_ + "/spare";
  bool untimed = false;
  for (const vault_test::TreeAttack attack :
       {vault_test::TreeAttack::SwapForLink, vault_test::TreeAttack::RemoveEntries}) {
    const bool swap = attack == vault_test::TreeAttack::SwapForLink;
    SCOPED_TRACE(swap ? "swap" : "removal");
    // Whatever the case before left, a case not run included.
    vault_test::runProgram({"/bin/rm", "-rf", "--", tree_.c_str(), spare.c_str()});
    for (const std::string& made : {tree_, spare}) {
      ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
      ASSERT_EQ(::chown(made.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    vault_test::TreeAdversary adversary({"nobody", attack, tree_ + "/folder", kRootFiles, spare + "/link", root_});
    ASSERT_TRUE(adversary.ready());
    int walked = -1;
    const int attacked = adversary.against([&] { return platform::remove_tree(tree_); }, walked);
    if (attacked == vault_test::TreeAdversary::kNoHold) {
      untimed = true;
      continue;
    }
    EXPECT_EQ(attacked, 0);
    EXPECT_EQ(walked, 0);
    EXPECT_TRUE(gone(tree_));
    EXPECT_EQ(vault_test::numberedFilesIn(root_, kRootFiles), kRootFiles);
  }
  if (untimed) GTEST_SKIP() << "fanotify cannot time the swap here: the removal of entries ran alone";
}

}  // namespace
