#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/power_loss.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

namespace power_loss = platform::power_loss;

class AtomicFileTest : public testing::Test {
 protected:
  AtomicFileTest() : dir_(vault_test::root() + "/atomic") { vault_test::make_dirs(dir_); }
  ~AtomicFileTest() override { power_loss::reset(); }

  std::set<std::string> names() const {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.' || std::string(e->d_name).find(".tmp.") != std::string::npos) out.insert(e->d_name);
      }
      ::closedir(d);
    }
    return out;
  }

  const std::string dir_;
};

TEST_F(AtomicFileTest, TemporariesArePrivateAndTellTheirWriter) {
  const std::string a = platform::temporary_beside("C:\\conf\\x.cfg");
  const std::string b = platform::temporary_beside("C:\\conf\\x.cfg");
  EXPECT_NE(a, b);
  EXPECT_EQ(0u, a.find("C:\\conf\\.x.cfg.tmp."));
  EXPECT_EQ(0u, platform::temporary_beside("/r/@v").find("/r/.@v.tmp."));
  const std::string name = a.substr(a.rfind('\\') + 1);
  EXPECT_EQ(::getpid(), platform::temporary_writer(name));
  struct Case {
    const char* name;
    pid_t writer;
  } cases[] = {
      {".a.tmp.12.34.5", 12}, {".a.tmp.1.tmp.12.34.5", 12},  // the name itself holds ".tmp."
      {".tmp.7.8.9", 7},                                     // the form older writers used
      {"a.tmp.12.34.5", 0},                                  // not hidden: a name of the store
      {".a.tmp.12.34", 0},    {".a.tmp.12.x.5", 0},         {".a.tmp..34.5", 0}, {".a", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.writer, platform::temporary_writer(c.name)) << c.name;
}

TEST_F(AtomicFileTest, ReplaceWritesWholeAndLeavesNoTemporary) {
  const std::string target = dir_ + "/f";
  ASSERT_TRUE(platform::replace_file(target, "one"));
  ASSERT_TRUE(platform::replace_file(target, std::string(100000, 'z')));
  EXPECT_EQ(std::string(100000, 'z'), vault_test::file_contents(target));
  EXPECT_EQ(std::set<std::string>{"f"}, names());
  // In a POSIX path a backslash is part of the name, not a folder's end.
  ASSERT_TRUE(platform::replace_file(dir_ + "/a\\x24b.service", "unit"));
  EXPECT_EQ((std::set<std::string>{"f", "a\\x24b.service"}), names());
  ASSERT_EQ(0, ::unlink((dir_ + "/a\\x24b.service").c_str()));
  // A folder that is gone: reported, nothing made.
  EXPECT_FALSE(platform::replace_file(dir_ + "/none/f", "x"));
  EXPECT_EQ(ENOENT, errno);
}

// In a folder held open: the name is replaced as a name (a link there is
// not followed), the file has its owner and mode before it takes it, and a
// folder that cannot be flushed fails the call.
TEST_F(AtomicFileTest, ReplaceAtAFolderHeldOpen) {
  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const std::string held = dir_ + "/held", kept = dir_ + "/kept";
  const std::set<std::string> before = names();
  vault_test::write_file(kept, "kept");
  ASSERT_EQ(::symlink(kept.c_str(), held.c_str()), 0);
  const uid_t owner = ::geteuid() == 0 ? 65534 : static_cast<uid_t>(-1);
  ASSERT_TRUE(platform::replace_file_at(folder, "held", "one", 0640, owner, owner));
  EXPECT_EQ("one", vault_test::file_contents(held));
  EXPECT_EQ("kept", vault_test::file_contents(kept));
  struct stat seen;
  ASSERT_EQ(::lstat(held.c_str(), &seen), 0);
  EXPECT_TRUE(S_ISREG(seen.st_mode));
  EXPECT_EQ(seen.st_mode & 07777, 0640u);
  if (owner != static_cast<uid_t>(-1)) {
    EXPECT_EQ(seen.st_uid, owner);
  }
  power_loss::fail_folder_syncs(EIO, 1);
  errno = 0;
  EXPECT_FALSE(platform::replace_file_at(folder, "held", "two", 0640));
  EXPECT_EQ(EIO, errno);
  ::close(folder);
  ASSERT_EQ(::unlink(held.c_str()), 0);
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  EXPECT_EQ(before, names());  // no temporary left
}

// A failed flush is a failed write: reported, the old content in place, no temporary left.
TEST_F(AtomicFileTest, AFailedFlushKeepsTheOldContent) {
  const std::string target = dir_ + "/f";
  ASSERT_TRUE(platform::replace_file(target, "old"));
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder flush" : "file flush");
    (folder ? power_loss::fail_folder_syncs : power_loss::fail_file_syncs)(EIO, 1);
    errno = 0;
    EXPECT_FALSE(platform::replace_file(target, "new"));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ("old", vault_test::file_contents(target));
    EXPECT_EQ(std::set<std::string>{"f"}, names());
  }
  vault_test::write_file(dir_ + "/from", "moved");
  power_loss::fail_folder_syncs(EIO, 1);
  EXPECT_FALSE(platform::rename_durably(dir_ + "/from", target));
  EXPECT_EQ("old", vault_test::file_contents(target));
  EXPECT_EQ("moved", vault_test::file_contents(dir_ + "/from"));
}

// Where the file system has neither a rename that refuses to replace nor
// hard links (exFAT through FUSE answers EINVAL, then EPERM), a durable
// rename that must not replace still names a free name, and still refuses
// a name taken, changing nothing.
TEST_F(AtomicFileTest, ARenameThatMustNotReplaceWorksWithoutExclusiveCalls) {
  power_loss::refuse_exclusive_names(true);
  vault_test::write_file(dir_ + "/from", "moved");
  EXPECT_TRUE(platform::rename_durably(dir_ + "/from", dir_ + "/to", false)) << errno;
  EXPECT_EQ("moved", vault_test::file_contents(dir_ + "/to"));
  vault_test::write_file(dir_ + "/from", "second");
  errno = 0;
  EXPECT_FALSE(platform::rename_durably(dir_ + "/from", dir_ + "/to", false));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("moved", vault_test::file_contents(dir_ + "/to"));
  EXPECT_EQ("second", vault_test::file_contents(dir_ + "/from"));
}

// A removal answers only once its folder is flushed; one already gone is fine.
TEST_F(AtomicFileTest, RemoveDurablyFlushesTheFolderFirst) {
  const std::string target = dir_ + "/f";
  vault_test::write_file(target, "x");
  power_loss::fail_folder_syncs(EIO, 1);
  errno = 0;
  EXPECT_FALSE(platform::remove_durably(target));
  EXPECT_EQ(EIO, errno);
  EXPECT_TRUE(platform::remove_durably(target));
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(platform::remove_durably(dir_ + "/none/f"));
}

// Also where folder flushes reach no disk (FUSE): there the file's own
// flush carries its new name, and a cut may keep the writer's temporary,
// which the next writer clears once its writer is gone.
TEST_F(AtomicFileTest, PowerLossAtEveryStepLeavesOldOrNew) {
  const std::string target = dir_ + "/f";
  for (const bool fuse : {false, true}) {
    SCOPED_TRACE(fuse ? "as FUSE" : "as the test's own file system");
    power_loss::act_as_fuse(fuse);
    ASSERT_TRUE(platform::replace_file(target, "old content"));
    for (int steps = 0;; ++steps) {
      SCOPED_TRACE(steps);
      power_loss::start(steps);
      const bool replaced = platform::replace_file(target, "new content");
      const bool finished = power_loss::steps_taken() < steps || replaced;
      power_loss::cut();
      const std::string now = vault_test::file_contents(target);
      if (replaced) {
        EXPECT_EQ("new content", now);  // acknowledged means durable
      } else {
        EXPECT_TRUE(now == "old content" || now == "new content") << now;
      }
      std::set<std::string> left = names();
      for (auto it = left.begin(); fuse && it != left.end();)
        it = platform::temporary_writer(*it) ? left.erase(it) : ++it;
      EXPECT_EQ(std::set<std::string>{"f"}, left);
      ASSERT_TRUE(platform::replace_file(target, "old content"));
      if (finished) break;
      ASSERT_LT(steps, 50);
    }
  }
}

}  // namespace
