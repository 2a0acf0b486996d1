/*
 * Runs the helpers on Windows-style paths and checks the results on the POSIX tree beneath the
 * test root, where drive C is drives/c and shares lie under unc/server/share. Each test starts
 * with C:\start as the current directory, and the teardown requires it to be so still. Failures
 * are checked through the return value, the log line or the exception text.
 */
#include "foundation/directory_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/file_system.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Asks the host file system directly, so a mistake in the path mapping cannot hide itself.
bool isDir(const std::string& posix) {
  struct stat st;
  return ::stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class DirectoryHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    drive = vault_test::root() + "/drives/c";
    vault_test::make_dirs(vault_test::root() + "/unc/srv/share");
    vault_test::make_dirs(drive + "/start");
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\start"));
  }
  void TearDown() override {
    char cwd[MAX_PATH];
    ASSERT_NE(0u, GetCurrentDirectoryA(sizeof(cwd), cwd));
    EXPECT_STREQ("C:\\start", cwd);  // never moved
  }
  std::string drive;
};

TEST_F(DirectoryHelpers, CreatesEveryLevelThatEndsInTheSeparator) {
  struct Case {
    const char* path;
    char separator;
    const char* created;  // deepest directory made, under drive C
    const char* absent;   // the next level, not made
  };
  // The path ending in f has no separator after it, so f must stay absent. The third row shows
  // that the separator handed in, not a fixed one, splits the path.
  const Case cases[] = {
      {"C:\\a\\b\\c\\", '\\', "/a/b/c", nullptr}, {"C:\\d\\e\\f", '\\', "/d/e", "/d/e/f"},
      {"C:/g/h/", '/', "/g/h", nullptr},          {"rel\\x\\", '\\', "/start/rel/x", nullptr},
      {"C:\\a\\b\\c\\", '\\', "/a/b/c", nullptr},  // all there already
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(createFullDir(c.path, c.separator)) << c.path;
    EXPECT_TRUE(isDir(drive + c.created)) << c.path;
    if (c.absent) {
      EXPECT_FALSE(isDir(drive + c.absent)) << c.path;
    }
  }
}

TEST_F(DirectoryHelpers, UncPathsStartBelowTheShare) {
  // The share alone, with or without a separator, leaves nothing to create and still succeeds.
  EXPECT_TRUE(createFullDir("\\\\srv\\share", '\\'));
  EXPECT_TRUE(createFullDir("\\\\srv\\share\\", '\\'));
  EXPECT_TRUE(createFullDir("\\\\srv\\share\\p\\q\\", '\\'));
  EXPECT_TRUE(isDir(vault_test::root() + "/unc/srv/share/p/q"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(createFullDir("\\\\srv\\noshare\\p\\", '\\'));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "createFullDir(): failed to change directory to: \\\\srv\\noshare"));
}

TEST_F(DirectoryHelpers, LevelThatCannotBeMadeFailsAndIsLogged) {
  // A plain file holds the name, so creating the directory fails and the follow-up check for an
  // existing directory fails too.
  vault_test::write_file(drive + "/blocked", "a file in the way");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(createFullDir("C:\\blocked\\below\\", '\\'));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("createFullDir(): failed to create directory: blocked\\"));
  EXPECT_FALSE(createFullDir(nullptr, '\\'));
}

TEST_F(DirectoryHelpers, SamePhysicalPathSeesThroughAShareToItsDirectory) {
  vault_test::make_dirs(drive + "/data");
  vault_test::make_dirs(drive + "/other");
  vault_test::write_file(drive + "/data/file.txt", "x");
  // The link makes \\srv\data and C:\data one directory under two names.
  ASSERT_EQ(0, ::symlink((drive + "/data").c_str(), (vault_test::root() + "/unc/srv/data").c_str()));

  EXPECT_TRUE(samePhysicalPath("C:\\data", "C:\\data\\"));
  EXPECT_TRUE(samePhysicalPath(std::string("C:\\data\\"), std::string("\\\\srv\\data")));
  // An existing file is not a directory, so the answer is false without a probe.
  EXPECT_FALSE(samePhysicalPath("C:\\data", "C:\\data\\file.txt"));
  EXPECT_FALSE(samePhysicalPath("C:\\data", "C:\\other"));
  EXPECT_FALSE(samePhysicalPath("C:\\data", "C:\\missing"));
  // No test file stays behind.
  for (const char* dir : {"/data", "/other"}) {
    std::size_t entries = 0;
    // The test itself put file.txt there; any other entry would be a leftover probe.
    for (const auto& entry : std::filesystem::directory_iterator(drive + dir))
      entries += entry.path().filename() != "file.txt";
    EXPECT_EQ(0u, entries) << dir;
  }
}

TEST_F(DirectoryHelpers, SamePhysicalPathThrowsWhenNoTestFileCanBeMade) {
  // A directory where nobody, root included, may create files.
  ASSERT_EQ(0, ::symlink("/proc/self", (drive + "/locked").c_str()));
  try {
    samePhysicalPath("C:\\locked", "C:\\start");
    // Reached only if the call did not throw.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        "Could not determine if 'C:\\locked' and 'C:\\start' represent the same path: could not create test file",
        e.what());
  }
}

}  // namespace
