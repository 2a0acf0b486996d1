#include "platform/entry_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_api.h"
#include "platform/handle_table.h"
#include "platform/unique_fd.h"
#include "tests/support/file_contents.h"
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

}  // namespace
