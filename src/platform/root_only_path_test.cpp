#include "platform/root_only_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/unique_fd.h"
#include "tests/support/group_account.h"
#include "tests/support/posix_acl.h"
#include "tests/support/vault_test_environment.h"

namespace {

// A walk to `path`: what it says another account could change, or the
// error that stopped it.
std::string untrusted(const std::string& path, bool follow = true, std::string* real = nullptr) {
  platform::RootWalk walk;
  const platform::UniqueFd fd(platform::open_from_root(path, follow, walk));
  if (fd.get() < 0) return std::string("error ") + std::to_string(errno);
  if (real) *real = walk.real;
  return walk.untrusted;
}

class RootOnlyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vault_test::group_account(account_, group_)) GTEST_SKIP() << "needs root and the account nobody";
    base_ = vault_test::root() + "/walk";
    reset();
    if (!untrusted(base_ + "/a/b/file").empty()) GTEST_SKIP() << "the test's folder is not root's alone";
  }

  // Every folder root's 0755 without an ACL, the file root's 0644.
  void reset() {
    vault_test::write_file(base_ + "/a/b/file", "code");
    vault_test::make_dirs(base_ + "/c");
    for (const char* below : {"", "/a", "/a/b", "/c", "/a/b/file"}) {
      own(below, 0, 0, std::string(below) == "/a/b/file" ? 0644 : 0755);
      vault_test::set_acl(base_ + below,
                          std::string(below) == "/a/b/file" ? "u::rw-,g::r--,o::r--" : "u::rwx,g::r-x,o::r-x");
    }
  }

  void own(const std::string& below, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown((base_ + below).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod((base_ + below).c_str(), mode), 0);
  }

  passwd account_{};
  gid_t group_ = 0;
  std::string base_;
};

// Who may change a file or lead its name elsewhere: its owner and the
// writers of the file and of each folder on the way, through mode bits
// or an ACL; a sticky folder of root's pins the entries root owns.
TEST_F(RootOnlyPath, NamesTheFirstFileOrFolderAnotherAccountCouldChange) {
  const uid_t nobody = account_.pw_uid;
  struct Case {
    const char* name;
    std::function<void()> stage;
    std::string found;  // what the walk names, relative to the base; empty: nothing
  } cases[] = {
      {"all root's", [] {}, ""},
      {"a folder of an account's", [&] { own("/a", nobody, 0, 0755); }, "/a' is account nobody's"},
      {"a folder its group may write", [&] { own("/a", 0, group_, 02775); }, "/a' may be written by group nogroup"},
      {"a folder every account may write", [&] { own("/a", 0, 0, 0777); }, "/a' may be written by every account"},
      {"a folder root's group may write", [&] { own("/a", 0, 0, 0775); }, ""},
      {"a sticky folder of root's, the entry root's", [&] { own("/a", 0, 0, 01777); }, ""},
      {"a sticky folder of root's, the entry an account's",
       [&] {
         own("/a", 0, 0, 01777);
         own("/a/b", nobody, 0, 0755);
       },
       "/a' may be written by every account"},
      {"a sticky folder of an account's", [&] { own("/a", nobody, 0, 01777); }, "/a' is account nobody's"},
      {"the file its group may write", [&] { own("/a/b/file", 0, group_, 0664); },
       "/a/b/file' may be written by group nogroup"},
      {"the file of an account's, read-only", [&] { own("/a/b/file", nobody, 0, 0444); },
       "/a/b/file' is account nobody's"},
      {"a folder whose ACL names an account",
       [&] {
         ASSERT_TRUE(
             vault_test::set_acl(base_ + "/a", "u::rwx,u:" + std::to_string(nobody) + ":rwx,g::r-x,m::rwx,o::r-x"));
       },
       "/a' may be written by the accounts and groups its ACL names"},
      {"an ACL whose mask keeps writes out",
       [&] {
         ASSERT_TRUE(
             vault_test::set_acl(base_ + "/a", "u::rwx,u:" + std::to_string(nobody) + ":rwx,g::r-x,m::r-x,o::r-x"));
       },
       ""},
      {"the top folder its group may write, below it root's", [&] { own("", 0, group_, 0775); },
       "' may be written by group nogroup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.stage();
    EXPECT_EQ(untrusted(base_ + "/a/b/file"), c.found.empty() ? "" : "'" + base_ + c.found);
    reset();
  }
}

// A link counts as its folder's entry: followed where it may be, its
// folder judged as any folder on the way; refused where no link may lie.
TEST_F(RootOnlyPath, LinksAreFollowedOnlyThroughFoldersOnlyRootMayChange) {
  ASSERT_EQ(::symlink("../a/b", (base_ + "/c/link").c_str()), 0);
  std::string real;
  EXPECT_EQ(untrusted(base_ + "/c/link/file", true, &real), "");
  EXPECT_EQ(real, base_ + "/a/b/file");
  EXPECT_EQ(untrusted(base_ + "/c/link/file", false), "error " + std::to_string(ELOOP));
  EXPECT_EQ(untrusted(base_ + "/a/./../c/link/file"), "");  // ".." goes back where the walk came from

  // A link in a folder an account may write could be led elsewhere.
  own("/c", 0, group_, 0775);
  EXPECT_EQ(untrusted(base_ + "/c/link/file"), "'" + base_ + "/c' may be written by group nogroup");
  own("/c", 0, 0, 0755);

  // A link to a folder an account owns leads into it.
  own("/a/b", account_.pw_uid, 0, 0755);
  EXPECT_EQ(untrusted(base_ + "/c/link/file"), "'" + base_ + "/a/b' is account nobody's");
}

// A walk that follows only the links its process may follow: root's own in
// a folder only root may change; another refuses the walk, naming it.
TEST_F(RootOnlyPath, TrustedLinksAreOnlyRootsInFoldersOnlyRootMayChange) {
  ASSERT_EQ(::symlink("../a/b", (base_ + "/c/link").c_str()), 0);
  const auto walked = [&] {
    platform::RootWalk walk;
    const platform::UniqueFd fd(platform::open_from_root(base_ + "/c/link/file", platform::Links::Trusted, walk));
    return fd.get() >= 0 ? walk.real : std::to_string(errno) + walk.refused_link;
  };
  EXPECT_EQ(walked(), base_ + "/a/b/file");
  own("/c", 0, group_, 0775);
  EXPECT_EQ(walked(), std::to_string(ELOOP) + "'" + base_ + "/c/link' is a symbolic link of root, in a folder that " +
                          "may be written by group nogroup: a root process follows only a link that root made in a " +
                          "folder only root may change");
  own("/c", 0, 0, 0755);
  ASSERT_EQ(::lchown((base_ + "/c/link").c_str(), account_.pw_uid, group_), 0);
  EXPECT_EQ(walked().rfind(std::to_string(ELOOP) + "'" + base_ + "/c/link' is a symbolic link of account " +
                               std::to_string(account_.pw_uid) + " (",
                           0),
            0u)
      << walked();
}

}  // namespace
