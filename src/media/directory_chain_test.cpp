/*
 * Checks dsk_credir and createDirectoryChain by their results and by the file tree they leave
 * behind. The calls use Windows paths, while isDirectory looks under the test root with POSIX
 * stat, where drive E: is /drives/e and \\srv\share is /unc/srv/share.
 */
#include "media/directory_chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "formats/attribute_header.h"
#include "platform/file_system.h"
#include "tests/support/vault_test_environment.h"

namespace {

bool isDirectory(const std::string& posixPath) {
  struct stat info;
  return ::stat((vault_test::root() + posixPath).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(DirectoryChain, CreatesMissingLevelsAndTellsWhetherAnyExisted) {
  vault_test::make_dirs(vault_test::root() + "/drives/e");
  // Only the root exists: every level is made.
  EXPECT_EQ(1, dsk_credir(nullptr, "E:\\a\\b\\c\\file.dat", 0, nullptr, nullptr, 0));
  EXPECT_TRUE(isDirectory("/drives/e/a/b/c"));
  // The file part is not a directory.
  EXPECT_FALSE(isDirectory("/drives/e/a/b/c/file.dat"));
  EXPECT_EQ(0, dsk_credir(nullptr, "E:\\a\\b\\c\\other.dat", 0, nullptr, nullptr, 0));
  // An existing level on the way gives 0.
  EXPECT_EQ(0, dsk_credir(nullptr, "E:\\a\\x\\y\\", 0, nullptr, nullptr, 0));
  EXPECT_TRUE(isDirectory("/drives/e/a/x/y"));
  // The recursion ends at the root with 1, before it asks whether the root exists, and that 1 is
  // passed back through both new levels.
  EXPECT_EQ(1, createDirectoryChain(VFileName("E:\\n\\m\\")));
  EXPECT_TRUE(isDirectory("/drives/e/n/m"));
  // Nothing to do.
  char out[16] = "stale";
  EXPECT_EQ(0, dsk_credir(nullptr, nullptr, 0, nullptr, nullptr, 0));
  // Without a header just the first byte of `out` is written, which clears it, so 16 bytes are
  // enough here.
  EXPECT_EQ(0, dsk_credir(nullptr, "E:\\a\\f.dat", 0, nullptr, out, 0));
  EXPECT_STREQ("", out);
}

TEST(DirectoryChain, UncChainsGoBelowTheShare) {
  vault_test::make_dirs(vault_test::root() + "/unc/srv/share");
  EXPECT_EQ(1, dsk_credir(nullptr, "\\\\srv\\share\\p\\q\\f.dat", 0, nullptr, nullptr, 0));
  EXPECT_TRUE(isDirectory("/unc/srv/share/p/q"));
  // p exists from the call above, so the result is 0 although r is new.
  EXPECT_EQ(0, dsk_credir(nullptr, "\\\\srv\\share\\p\\r\\f.dat", 0, nullptr, nullptr, 0));
  EXPECT_TRUE(isDirectory("/unc/srv/share/p/r"));
}

TEST(DirectoryChain, AFileInTheWayFailsWithMessage4341) {
  vault_test::write_file(vault_test::root() + "/drives/e/plain", "x");
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, dsk_credir(nullptr, "E:\\plain\\sub\\f.dat", 0, nullptr, nullptr, 0));
  const std::string log = testing::internal::GetCapturedStdout();
  // The printed numbers are 4096 lower: message 4341 shows as 0245 and 4101 as 0005.
  EXPECT_NE(std::string::npos, log.find("DISK-E-0245 error creating directory E:\\plain\\sub\\")) << log;
  EXPECT_NE(std::string::npos, log.find("DISK-E-0005 O/S error: ")) << log;
}

TEST(DirectoryChain, AnAttributeHeaderOfADirectoryMakesThePathItself) {
  vault_test::make_dirs(vault_test::root() + "/drives/e");
  void* header = hdr_create(8, nullptr);
  char out[513] = "stale";
  // Attributes of a file: only the chain, whose directory comes back when made.
  EXPECT_EQ(1, dsk_credir(nullptr, "E:\\h\\f.dat", 0, header, out, 0));
  EXPECT_EQ("E:\\h\\", std::string(out));
  EXPECT_FALSE(isDirectory("/drives/e/h/f.dat"));
  // h exists now, so the result is 0, and with file attributes a name is handed back only for a
  // result above 0.
  EXPECT_EQ(0, dsk_credir(nullptr, "E:\\h\\g.dat", 0, header, out, 0));
  EXPECT_EQ("", std::string(out));

  const std::uint32_t directory = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
  // Code 6 is the attribute dsk_credir reads back; its directory bit makes the path itself the
  // folder to create.
  ASSERT_EQ(1, hdr_setattr(8, header, 6, &directory, 4));
  for (int round = 0; round < 2; ++round) {  // an existing folder is success too
    // In the second round creation fails with error 183, which counts as made, so the result is 1
    // again.
    EXPECT_EQ(1, dsk_credir(nullptr, "E:\\h\\folder\\", 0, header, out, 0));
    EXPECT_EQ("E:\\h\\folder\\", std::string(out));
    EXPECT_TRUE(isDirectory("/drives/e/h/folder"));
  }
  EXPECT_EQ(directory, GetFileAttributesA("E:\\h\\folder"));
  hdr_destroy(header);
}

}  // namespace
