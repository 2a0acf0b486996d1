/*
 * Checks the file readers against real entries made below the test root. The fixture writes one
 * good file before each test and leaves a second path empty, on which a test finds nothing or
 * makes the link, FIFO, folder or file it wants refused. Refusals are told by the text of the
 * exception, a missing file by an empty optional.
 */
#include "platform/owned_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/vault_test_environment.h"

namespace {

class OwnedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = vault_test::root() + "/owned-file-test";
    vault_test::make_dirs(folder_);
    vault_test::write_file(good_, "whole\n");
    // Set outright, as the umask could leave group or other bits that a `closed` of 077 refuses.
    ASSERT_EQ(::chmod(good_.c_str(), 0600), 0);
  }
  // What lies at `path_` differs by test: unlink takes a link, FIFO or file, rmdir a folder, and
  // the call that does not fit just fails.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
    ::unlink(good_.c_str());
  }
  std::string folder_;
  std::string good_ = vault_test::root() + "/owned-file-test/good";
  std::string path_ = vault_test::root() + "/owned-file-test/file";
};

TEST_F(OwnedFile, ReadsTheAccountsOwnFile) {
  // The content is 6 bytes, so a file of exactly the limit is still read.
  EXPECT_EQ(platform::read_owned_file(good_, 6, 077).value_or("?"), "whole\n");
  EXPECT_FALSE(platform::read_owned_file(path_, 6, 077));
  ASSERT_EQ(::chmod(good_.c_str(), 0644), 0);
  EXPECT_EQ(platform::read_owned_file(good_, 6, 022).value_or("?"), "whole\n");  // others may read, not write
}

// An entry of a folder held open is read as a path's would be: no link
// followed, a size bounded, a missing file none.
TEST_F(OwnedFile, ReadsAnEntryOfAFolderHeldOpen) {
  const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(platform::read_regular_file_at(folder, "good", 6).value_or("?"), "whole\n");
  EXPECT_FALSE(platform::read_regular_file_at(folder, "file", 6));
  EXPECT_THROW(platform::read_regular_file_at(folder, "good", 5), std::runtime_error);
  ASSERT_EQ(::symlink(good_.c_str(), path_.c_str()), 0);
  try {
    platform::read_regular_file_at(folder, "file", 6);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "it is a link");
  }
  ::close(folder);
}

// Only a regular file of this account's own, closed as asked and of the
// size allowed, is read; a link is not followed and a FIFO does not block.
TEST_F(OwnedFile, RefusesWhatItCannotTrust) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"link", [&] { ASSERT_EQ(::symlink(good_.c_str(), path_.c_str()), 0); }, "it is a link"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "it is not a file"},
      {"folder", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }, "it is not a file"},
      {"readable by the group",
       [&] {
         vault_test::write_file(path_, "x\n");
         // 0640 & 077 leaves 040, enough to refuse a file this account owns.
         ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
       },
       "it is not this account's own"},
      {"too large",
       [&] {
         // 7 bytes, one past the limit; the mode is closed so that only the size can be the
         // reason.
         vault_test::write_file(path_, "seven!\n");
         ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
       },
       "it is too large"},
  };
  for (const Case& c : cases) {
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
    // A failed ASSERT in here leaves only the lambda, and the loop goes on.
    c.make();
    try {
      platform::read_owned_file(path_, 6, 077);
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.why) << c.what;
    }
  }
  // Giving a file to another account takes root; the mode stays 0600, so the owner alone decides.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(good_.c_str(), 65534, 65534), 0);
    EXPECT_THROW(platform::read_owned_file(good_, 6, 077), std::runtime_error);
  }
}

}  // namespace
