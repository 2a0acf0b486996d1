#include "media/disk_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_device.h"
#include "tests/support/vault_test_environment.h"

namespace {

std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Find/" + name; }

// Every full name a search of `pattern` gives, in order.
std::vector<std::string> searchAll(MediaDevice* device, const char* pattern, bool directoriesOnly = false) {
  std::vector<std::string> names;
  char out[513];
  void* handle = nullptr;
  const char* first = pattern;
  while ((handle = directoriesOnly ? dev_dsearch(device, handle, first, out) : dev_fsearch(device, handle, first, out))) {
    names.push_back(out);
    first = nullptr;
  }
  return names;
}

TEST(DiskDevice, PlainSearchGivesTheDirectorysMatchesInOrder) {
  for (const char* name : {"b.dat", "a.dat", "c.txt", "sub/inner.dat"}) vault_test::write_file(posix(name), "x");
  vault_test::make_dirs(posix("dir.dat"));
  MediaDevice* device = dev_assign("C:\\Find\\*.dat", 1);
  ASSERT_NE(nullptr, device);
  EXPECT_EQ("C:", device->displayName);
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\a.dat", "C:\\Find\\b.dat", "C:\\Find\\dir.dat"}),
            searchAll(device, "C:\\Find\\*.dat"));
  EXPECT_EQ((std::vector<std::string>{"C:\\Find\\dir.dat", "C:\\Find\\sub"}), searchAll(device, "C:\\Find\\*.*", true));

  // A search ended early with a null buffer.
  char out[513];
  void* handle = dev_fsearch(device, nullptr, "C:\\Find\\*.*", out);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(nullptr, dev_fsearch(device, handle, nullptr, nullptr));
  EXPECT_EQ(nullptr, dev_fsearch(device, nullptr, nullptr, out));
  EXPECT_EQ(0, dev_dassgn(device));
}

TEST(DiskDevice, AMissingDirectoryEndsTheSearchWithoutALogLine) {
  MediaDevice* device = dev_assign_to_disk("C:\\Nowhere\\file.dat");
  ASSERT_NE(nullptr, device);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(searchAll(device, "C:\\Nowhere\\*.dat").empty());
  EXPECT_TRUE(searchAll(device, "C:\\Nowhere\\exact.dat").empty());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // The directory chain through the device.
  EXPECT_EQ(1, dev_dcreate(device, "C:\\Nowhere\\deeper\\f.dat", 0, nullptr, nullptr, 8));
  EXPECT_EQ(1u, searchAll(device, "C:\\Nowhere\\*.*").size());
  dev_dassgn(device);
}

TEST(DiskDevice, AssignmentRefusesUnmappedDrivesAndLongPatterns) {
  testing::internal::CaptureStdout();
  void* context = nullptr;
  EXPECT_EQ(0, dsk_assign("Q:\\data", &context));
  EXPECT_EQ(nullptr, dev_assign("Q:\\data\\*.*", 1));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("DISK-E-")) << log;
  EXPECT_NE(std::string::npos, log.find("Q:\\data")) << log;
  // A pool path on a drive that is not there is still a disk.
  ASSERT_EQ(1, dsk_assign("Q:\\store.POOL", &context));
  dsk_dassgn(context);

  vault_test::make_dirs(vault_test::root() + "/unc/srv/share/x");
  MediaDevice* unc = dev_assign_to_disk("\\\\srv\\share\\x\\f.dat");
  ASSERT_NE(nullptr, unc);
  EXPECT_EQ("\\\\UNC\\path", unc->displayName);

  const std::string longPattern = "C:\\" + std::string(520, 'p') + "\\*.*";
  char out[513];
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, dev_fsearch(unc, nullptr, longPattern.c_str(), out));
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("DISK-E-")) << log;
  dev_dassgn(unc);
  // Tape names and the stream set are not served.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, dev_assign("Tape0", 1));
  EXPECT_EQ(nullptr, dev_assign("C:\\Find\\*.*", 0));
  testing::internal::GetCapturedStdout();
}

}  // namespace
