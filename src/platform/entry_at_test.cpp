#include "platform/entry_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/unique_fd.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/lock_waits.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/vault_test_environment.h"

namespace {

// A file another open does not share for deleting stays, and is not
// replaced; a link goes or is replaced as a link, what it names staying;
// a folder is neither deleted nor replaced.
TEST(EntryAt, FilesGoWhereEveryOpenSharesThemAndLinksAsLinks) {
  const std::string dir = vault_test::root() + "/drives/c/at";
  vault_test::write_file(dir + "/file", "file");
  vault_test::write_file(dir + "/target", "target");
  vault_test::make_dirs(dir + "/sub");
  ASSERT_EQ(::symlink("target", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("target", (dir + "/other").c_str()), 0);
  const platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);

  HANDLE held = CreateFileA("C:\\at\\file", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::delete_file_at(folder.get(), "file"), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(platform::move_file_at(folder.get(), "file", folder.get(), "moved"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(platform::move_file_at(folder.get(), "other", folder.get(), "file"),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(held);
  EXPECT_EQ(vault_test::file_contents(dir + "/file"), "file");

  EXPECT_EQ(platform::delete_file_at(folder.get(), "link"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(platform::delete_file_at(folder.get(), "link"), static_cast<DWORD>(ERROR_SUCCESS));  // gone already
  EXPECT_EQ(platform::move_file_at(folder.get(), "file", folder.get(), "other"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(vault_test::file_contents(dir + "/other"), "file");
  EXPECT_EQ(vault_test::file_contents(dir + "/target"), "target");
  EXPECT_EQ(platform::delete_file_at(folder.get(), "sub"), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(platform::move_file_at(folder.get(), "other", folder.get(), "sub"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  struct stat st;
  EXPECT_EQ(::lstat((dir + "/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The Windows error of a call that answers a BOOL.
DWORD error_of(BOOL done) { return done ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); }

// Any account that may read a file may take the flock that every open,
// delete and rename of it takes as its share gate. An account outside the
// vault holds it on a 0644 file: each of root's calls on the file, the
// rollback's delete_file_at and move_file_at included, ends at the gate's
// bound with a sharing violation and leaves the files as they were. A
// holder that lets go within the bound is waited for.
TEST(EntryAt, AnOutsidersFlockOnAReadableFileEndsEachCallWithASharingViolation) {
  passwd outsider = {};
  gid_t group = 0;
  if (!vault_test::group_account(outsider, group)) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  ::unsetenv("VAULT_IPC_GROUP");                            // nobody is no account of the vault
  ASSERT_EQ(::chmod(vault_test::root().c_str(), 0711), 0);  // for the outsider to reach the file
  const std::string dir = vault_test::root() + "/drives/c/gate";
  vault_test::write_file(dir + "/held", "held");
  vault_test::write_file(dir + "/other", "other");
  for (const std::string& path : {vault_test::root() + "/drives", vault_test::root() + "/drives/c", dir}) {
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod((dir + "/held").c_str(), 0644), 0);
  const platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  const struct {
    const char* label;
    std::function<DWORD()> call;
  } kCases[] = {
      {"DeleteFileA", [] { return error_of(DeleteFileA("C:\\gate\\held")); }},
      {"MoveFileExA of the file",
       [] { return error_of(MoveFileExA("C:\\gate\\held", "C:\\gate\\moved", MOVEFILE_REPLACE_EXISTING)); }},
      {"MoveFileExA over the file",
       [] { return error_of(MoveFileExA("C:\\gate\\other", "C:\\gate\\held", MOVEFILE_REPLACE_EXISTING)); }},
      {"CreateFileA",
       [] {
         HANDLE file = CreateFileA("C:\\gate\\held", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         if (file == INVALID_HANDLE_VALUE) return GetLastError();
         CloseHandle(file);
         return static_cast<DWORD>(ERROR_SUCCESS);
       }},
      {"the rollback's delete_file_at", [&] { return platform::delete_file_at(folder.get(), "held"); }},
      {"the rollback's move_file_at of the file",
       [&] { return platform::move_file_at(folder.get(), "held", folder.get(), "moved"); }},
      {"the rollback's move_file_at over the file",
       [&] { return platform::move_file_at(folder.get(), "other", folder.get(), "held"); }},
  };
  {
    const vault_test::LockWaits short_waits(std::chrono::milliseconds(300));
    vault_test::FlockHolder holder(outsider, dir + "/held");
    ASSERT_TRUE(holder.holds());
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.label);
      // In a child of root's, so that a call that never ends is seen as such.
      vault_test::ForkedChild caller([&](vault_test::ForkedChild&) { return static_cast<int>(c.call()); });
      EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION), caller.wait_for(120)) << "-2: never ended";
    }
    holder.let_go();
    EXPECT_EQ(0, holder.wait());
  }
  EXPECT_EQ(vault_test::file_contents(dir + "/held"), "held");
  EXPECT_EQ(vault_test::file_contents(dir + "/other"), "other");
  EXPECT_FALSE(vault_test::exists(dir + "/moved"));

  // A hold let go well within the bound is waited for.
  const vault_test::LockWaits long_waits(std::chrono::seconds(60));
  vault_test::FlockHolder brief(outsider, dir + "/held", O_RDONLY, std::chrono::milliseconds(300));
  ASSERT_TRUE(brief.holds());
  brief.let_go();
  EXPECT_EQ(platform::move_file_at(folder.get(), "held", folder.get(), "moved"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(0, brief.wait());
  EXPECT_EQ(vault_test::file_contents(dir + "/moved"), "held");
}

}  // namespace
