#include "formats/change_stamp.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/power_loss.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

std::string posix(const std::string& relative) { return vault_test::root() + "/drives/c/Sync/" + relative; }

// Every name in the folder T, dotted ones too, sorted.
std::vector<std::string> namesInT() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(posix("T").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ChangeStampTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("T")); }
  ~ChangeStampTest() override { platform::power_loss::reset(); }
};

// The marker is made, read and removed: the stamp is its file system's and
// nothing is left. A name that is taken (another's marker) is left as it
// is, and so is a folder that is missing: no stamp then. A marker whose
// making fails (the disk refusing it) leaves nothing either.
TEST_F(ChangeStampTest, AMarkerIsMadeReadAndRemovedOrNothingIsLeft) {
  struct stat folder;
  ASSERT_EQ(0, ::stat(posix("T").c_str(), &folder));
  const std::optional<ChangeStamp> stamp = ChangeStamp::take("C:\\Sync\\T", ".marker");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->device, static_cast<std::uint64_t>(folder.st_dev));
  EXPECT_GT(stamp->changed.tv_sec, 0);
  EXPECT_EQ(namesInT(), std::vector<std::string>());

  vault_test::write_file(posix("T/.taken"), "another's");
  EXPECT_FALSE(ChangeStamp::take("C:\\Sync\\T", ".taken"));
  EXPECT_EQ("another's", vault_test::file_contents(posix("T/.taken")));
  EXPECT_FALSE(ChangeStamp::take("C:\\Sync\\Missing", ".marker"));

  platform::power_loss::start(0);  // the power is out: every change fails
  EXPECT_FALSE(ChangeStamp::take("C:\\Sync\\T", ".marker"));
  platform::power_loss::reset();
  EXPECT_EQ(namesInT(), std::vector<std::string>{".taken"});
}

}  // namespace
