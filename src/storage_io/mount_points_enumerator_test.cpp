/*
 * Checks the volume walk against a made-up set of drives: which volumes appear, which path stands
 * for them, and how the walk ends and restarts. The fixture describes the drives in files under
 * the test root, and walk collects paths until getNext returns false.
 */
#include "storage_io/mount_points_enumerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/settings.h"
#include "tests/support/vault_test_environment.h"

namespace {

using VaultUtilities::MountPointsEnumerator;

// Drives c (fixed, also mounted at C:\mnt\data\), d (removable), e (network
// drive), f (fixed).
class MountPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = vault_test::root();
    for (const char* drive : {"c", "d", "e", "f"}) vault_test::make_dirs(root + "/drives/" + drive);
    vault_test::write_file(root + "/volumes/c", "mount=C:\\mnt\\data\\\n");
    // The numbers are Win32 drive types, 2 for removable and 4 for remote. Drives c and f name no
    // type and are expected to count as fixed.
    vault_test::write_file(root + "/volumes/d", "type=2\n");
    vault_test::write_file(root + "/volumes/e", "type=4\n");
  }

  static std::vector<std::string> walk(MountPointsEnumerator& enumerator) {
    std::vector<std::string> paths;
    VFileName path;
    while (enumerator.getNext(path)) paths.push_back(path.GetPath());
    return paths;
  }
};

TEST_F(MountPointsTest, FixedVolumesOnly) {
  MountPointsEnumerator enumerator;
  EXPECT_EQ((std::vector<std::string>{"C:\\", "F:\\"}), walk(enumerator));
  // At the end getNext must leave its argument alone, which a preset path makes visible.
  VFileName unchanged("X:\\kept");
  EXPECT_FALSE(enumerator.getNext(unchanged));
  EXPECT_EQ("X:\\kept", unchanged.GetPath());

  // open starts the walk again.
  enumerator.open();
  EXPECT_EQ((std::vector<std::string>{"C:\\", "F:\\"}), walk(enumerator));
}

TEST_F(MountPointsTest, FolderMountPointsWhenTesting) {
  // Has to precede the constructor, which reads the setting.
  sys_setconfignum("TestMountPoints", 1);
  MountPointsEnumerator enumerator;
  // F has no folder mount point, so its drive root is still expected.
  EXPECT_EQ((std::vector<std::string>{"C:\\mnt\\data\\", "F:\\"}), walk(enumerator));
}

}  // namespace
