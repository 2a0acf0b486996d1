/*
 * Runs SHFileOperationA on real files below the vault test root and checks the outcome through the
 * Windows path calls. The fixture lays down a small source tree and an empty target directory. The
 * single test is a chain, so its steps cannot be reordered: later ones use what earlier ones
 * copied or renamed.
 */
#include "platform/shell_file_operation.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/last_error.h"
#include "tests/support/vault_test_environment.h"

namespace {

class ShellFileOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root = vault_test::root() + "/drives/c/sh";
    vault_test::write_file(root + "/src/one.txt", "1");
    vault_test::write_file(root + "/src/two.log", "2");
    vault_test::write_file(root + "/src/deep/three.txt", "3");
    vault_test::make_dirs(root + "/dst");
  }
  // Callers write one \0 at the end of each list; the literal's own terminator then forms the
  // empty name that ends it.
  static int run(UINT function, const char* from, const char* to, WORD flags = FOF_NOCONFIRMATION) {
    SHFILEOPSTRUCTA op = {};
    op.wFunc = function;
    op.pFrom = from;
    op.pTo = to;
    op.fFlags = flags;
    return SHFileOperationA(&op);
  }
};

TEST_F(ShellFileOperationTest, CopyMoveRenameDelete) {
  EXPECT_EQ(0, run(FO_COPY, "C:\\sh\\src\\*.txt\0", "C:\\sh\\dst\0"));
  EXPECT_TRUE(PathFileExistsA("C:\\sh\\dst\\one.txt"));
  EXPECT_FALSE(PathFileExistsA("C:\\sh\\dst\\two.log"));
  EXPECT_EQ(0, run(FO_COPY, "C:\\sh\\src\0", "C:\\sh\\copy\0"));  // a tree
  EXPECT_TRUE(PathFileExistsA("C:\\sh\\copy\\deep\\three.txt"));
  EXPECT_EQ(0, run(FO_RENAME, "C:\\sh\\copy\0", "C:\\sh\\renamed\0"));
  EXPECT_TRUE(PathIsDirectoryA("C:\\sh\\renamed\\deep"));
  // The first copy already put one.txt in dst, so this move also has to replace an existing
  // target.
  EXPECT_EQ(0, run(FO_MOVE, "C:\\sh\\src\\two.log\0C:\\sh\\src\\one.txt\0", "C:\\sh\\dst\0"));
  EXPECT_TRUE(PathFileExistsA("C:\\sh\\dst\\two.log"));
  EXPECT_FALSE(PathFileExistsA("C:\\sh\\src\\one.txt"));
  ASSERT_TRUE(SetFileAttributesA("C:\\sh\\renamed\\deep\\three.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(0, run(FO_DELETE, "C:\\sh\\renamed\0", nullptr));
  EXPECT_FALSE(PathFileExistsA("C:\\sh\\renamed"));

  EXPECT_EQ(static_cast<int>(ERROR_FILE_NOT_FOUND), run(FO_DELETE, "C:\\sh\\none\0", nullptr));
  // 9 is none of the four FO_ values.
  EXPECT_EQ(static_cast<int>(ERROR_INVALID_PARAMETER), run(9, "C:\\sh\\src\0", nullptr));
  EXPECT_EQ(static_cast<int>(ERROR_INVALID_PARAMETER), run(FO_COPY, "C:\\sh\\src\0", nullptr));
}

}  // namespace
