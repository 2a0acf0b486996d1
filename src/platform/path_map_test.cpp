#include "platform/path_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/power_loss.h"
#include "tests/logging/test_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::to_posix_path;

class PathMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vault_test::root();
    vault_test::make_dirs(root_ + "/drives/c/Vault/Data");
    vault_test::make_dirs(root_ + "/drives/d");
    vault_test::make_dirs(root_ + "/unc/Server1/Share");
    vault_test::write_file(root_ + "/drives/c/Vault/Data/MixedCase.TXT", "x");
    ASSERT_TRUE(platform::set_current_directory("C:\\Vault"));
  }
  void TearDown() override { platform::power_loss::reset(); }
  std::string root_;
};

struct MapCase {
  const char* windows;
  const char* posix;  // below VAULT_ROOT
};

TEST_F(PathMapTest, MapsTableOfNames) {
  const MapCase cases[] = {
      {"C:\\", "/drives/c"},
      {"c:\\vault\\data", "/drives/c/Vault/Data"},                     // case folded to disk
      {"C:\\VAULT\\DATA\\mixedcase.txt", "/drives/c/Vault/Data/MixedCase.TXT"},
      {"C:\\Vault\\Data\\new\\File.bin", "/drives/c/Vault/Data/new/File.bin"},  // missing: as written
      {"C:/Vault/Data", "/drives/c/Vault/Data"},
      {"D:\\x\\..\\y", "/drives/d/y"},
      {"C:\\..\\..\\etc\\passwd", "/drives/c/etc/passwd"},          // never above the drive root
      {"C:\\Vault\\.\\Data\\.\\", "/drives/c/Vault/Data"},
      {"C:\\Vault\\Data\\trail. ", "/drives/c/Vault/Data/trail"},    // trailing dots and blanks dropped
      {"\\\\server1\\share\\dir\\f", "/unc/Server1/Share/dir/f"},
      {"\\\\Server1\\Share\\..\\..\\x", "/unc/Server1/Share/x"},     // never above the share
      {"\\\\?\\C:\\Vault\\Data", "/drives/c/Vault/Data"},
      {"\\\\?\\UNC\\server1\\share\\f", "/unc/Server1/Share/f"},
      {"Data\\MixedCase.txt", "/drives/c/Vault/Data/MixedCase.TXT"},  // relative to C:\Vault
      {"..\\..\\..\\x", "/drives/c/x"},
      {"\\top", "/drives/c/top"},                                        // root of the current drive
      {"C:Data", "/drives/c/Vault/Data"},                                // drive-relative, same drive
      {"D:rel", "/drives/d/rel"},                                        // other drive: its root
  };
  for (const MapCase& c : cases) {
    std::string out;
    ASSERT_TRUE(to_posix_path(c.windows, out)) << c.windows << " error " << GetLastError();
    EXPECT_EQ(root_ + c.posix, out) << c.windows;
  }
}

struct ErrorCase {
  std::string windows;
  DWORD error;
};

TEST_F(PathMapTest, RefusesBadNames) {
  const ErrorCase cases[] = {
      {"", ERROR_PATH_NOT_FOUND},
      {"C:\\a<b", ERROR_INVALID_NAME},
      {"C:\\a\\b?", ERROR_INVALID_NAME},
      {"C:\\a:b", ERROR_INVALID_NAME},
      {"QO_CONF:\\VaultDB.cfg", ERROR_INVALID_NAME},
      {"cloud:bucket/x", ERROR_INVALID_NAME},
      {std::string("C:\\a\0b", 6), ERROR_INVALID_NAME},
      {"E:\\nodrive", ERROR_PATH_NOT_FOUND},
      {"E:\\", ERROR_PATH_NOT_FOUND},
      {"e:\\NoDrive\\deeper", ERROR_PATH_NOT_FOUND},
      {"\\\\nosuch\\share\\f", ERROR_BAD_NETPATH},
      {"\\\\server1\\noshare\\f", ERROR_BAD_NET_NAME},
      {"\\\\server1", ERROR_BAD_PATHNAME},
      {"\\\\.\\PhysicalDrive0", ERROR_BAD_PATHNAME},
      {"\\\\?\\C:\\../../../../etc/passwd", ERROR_INVALID_NAME},  // '/' separates nothing in long forms
      {"\\\\?\\UNC\\../../..\\etc\\passwd", ERROR_INVALID_NAME},
      {"C:\\" + std::string(256, 'n'), ERROR_FILENAME_EXCED_RANGE},
      {"\\\\?\\C:\\" + std::string(40 * 1000, 'a'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const ErrorCase& c : cases) {
    std::string out;
    SetLastError(0);
    EXPECT_FALSE(to_posix_path(c.windows, out)) << c.windows;
    EXPECT_EQ(c.error, GetLastError()) << c.windows;
  }
}

// A name whose look fails but with ENOENT or ENOTDIR (a FUSE or network
// mount whose server is gone, a server's EIO, a folder that may not be
// searched) is no name not there: the mapping fails with that error, so
// that nothing is made, swept or reported missing on its word. Each row
// fails looks at one file or folder (its own look, its folder's listing,
// the drive's or the share's folder) or only its listings.
TEST_F(PathMapTest, ANameThatCannotBeLookedAtFailsTheMapping) {
  namespace power_loss = platform::power_loss;
  const struct {
    const char* failing;  // below VAULT_ROOT, whose looks fail
    bool listings;        // only its listings
    int err;
    const char* windows;
    DWORD error;
  } cases[] = {
      {"/drives/c/R1/Sub/File.txt", false, ENOTCONN, "C:\\R1\\Sub\\File.txt", ERROR_NETNAME_DELETED},  // the one look
      {"/drives/c/R2/Sub", false, EIO, "c:\\r2\\SUB\\x", ERROR_IO_DEVICE},                 // found in another case
      {"/drives/c/R3/Sub", false, ESTALE, "C:\\R3\\Sub\\New.txt", ERROR_NETNAME_DELETED},  // a folder on the way
      {"/drives/c/R4/Sub", false, EACCES, "C:\\R4\\SUB\\New.txt", ERROR_ACCESS_DENIED},
      {"/drives/c/R5/Sub", false, EHOSTDOWN, "C:\\R5\\sub\\New\\Deeper", ERROR_REM_NOT_LIST},
      {"/drives/d", false, ENOTCONN, "D:\\New", ERROR_NETNAME_DELETED},  // the drive's folder
      {"/drives/d", false, ENOTCONN, "D:\\", ERROR_NETNAME_DELETED},
      {"/drives/d", false, ESTALE, "D:\\New\\Deeper", ERROR_NETNAME_DELETED},
      {"/unc/Server1", false, ENOTCONN, "\\\\server1\\share\\f", ERROR_NETNAME_DELETED},  // the share's
      {"/unc/Server1/Share", false, ENETUNREACH, "\\\\Server1\\Share\\f", ERROR_REM_NOT_LIST},
      {"/drives/c/R11/Sub", true, EIO, "C:\\R11\\Sub\\FILE.TXT", ERROR_IO_DEVICE},  // the listing for another case
      {"/drives/c/R12/Sub", true, EINTR, "C:\\R12\\Sub\\New.txt", ERROR_OPERATION_ABORTED},
  };
  // Each row a folder of its own, so that no index read before answers.
  for (int r = 1; r <= 12; ++r) {
    vault_test::make_dirs(root_ + "/drives/c/R" + std::to_string(r) + "/Sub");
    vault_test::write_file(root_ + "/drives/c/R" + std::to_string(r) + "/Sub/File.txt", "x");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    const std::string failing = root_ + c.failing;
    ASSERT_TRUE(c.listings ? power_loss::fail_listings_of(failing, c.err) : power_loss::fail_looks_of(failing, c.err));
    std::string out;
    bool exists = true;
    SetLastError(0);
    EXPECT_FALSE(to_posix_path(c.windows, out, exists)) << "mapped to " << out;
    EXPECT_EQ(c.error, GetLastError());
    power_loss::reset();
    EXPECT_TRUE(to_posix_path(c.windows, out, exists)) << "error " << GetLastError();
  }
}

// Where the folder a new name goes into cannot be listed, a twin in
// another case cannot be ruled out: the name is not made. Names that are
// not there (ENOENT, ENOTDIR: a file on the way) map as written.
TEST_F(PathMapTest, NoNameIsMadeWhereItsTwinCannotBeLookedFor) {
  namespace power_loss = platform::power_loss;
  vault_test::write_file(root_ + "/drives/c/Vault/Data/Twin.TXT", "x");
  ASSERT_TRUE(power_loss::fail_listings_of(root_ + "/drives/c/Vault/Data", EIO));
  HANDLE h =
      CreateFileA("C:\\Vault\\Data\\twin.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(ERROR_IO_DEVICE, GetLastError());
  if (h != INVALID_HANDLE_VALUE) platform::file_close(h);
  EXPECT_FALSE(CreateDirectoryA("C:\\Vault\\Data\\TWIN.txt", nullptr));
  EXPECT_EQ(ERROR_IO_DEVICE, GetLastError());
  power_loss::reset();
  EXPECT_EQ(std::vector<std::string>({"MixedCase.TXT", "Twin.TXT"}),
            vault_test::files_in(root_ + "/drives/c/Vault/Data"));

  const struct {
    const char* windows;
    const char* posix;
  } absent[] = {
      {"C:\\Vault\\Data\\MixedCase.TXT\\x", "/drives/c/Vault/Data/MixedCase.TXT/x"},  // ENOTDIR
      {"C:\\vault\\Nosuch\\x", "/drives/c/Vault/Nosuch/x"},                           // ENOENT
  };
  for (const auto& c : absent) {
    std::string out;
    bool exists = true;
    EXPECT_TRUE(to_posix_path(c.windows, out, exists)) << c.windows << " error " << GetLastError();
    EXPECT_EQ(root_ + c.posix, out);
    EXPECT_FALSE(exists) << c.windows;
  }
}

TEST_F(PathMapTest, LongNamesAndFullPaths) {
  std::string name(255, 'L');
  std::string out;
  EXPECT_TRUE(to_posix_path("C:\\" + name, out));
  EXPECT_EQ(root_ + "/drives/c/" + name, out);

  std::string deep = "\\\\?\\C:";
  for (int i = 0; i < 30; ++i) deep += "\\" + std::string(100, 'd');  // past MAX_PATH
  EXPECT_TRUE(to_posix_path(deep, out));
  // Past what the kernel takes in one path nothing can be looked at, nor
  // opened: refused as each call on it would be.
  for (int i = 30; i < 100; ++i) deep += "\\" + std::string(100, 'd');
  EXPECT_FALSE(to_posix_path(deep, out));
  EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, GetLastError());

  std::string full;
  ASSERT_TRUE(platform::full_windows_path("data\\..\\x.txt", full));
  EXPECT_EQ("C:\\Vault\\x.txt", full);
  ASSERT_TRUE(platform::full_windows_path("\\\\srv\\sh", full));
  EXPECT_EQ("\\\\srv\\sh\\", full);
}

// Every spelling of one place gives its steps: its long form, forward
// slashes, other letter case, a link that leads into it, a share whose
// folder is a link into its drive, a drive that is a link out of the roots.
// Names not there yet are folded below what is; a file is a place too.
TEST_F(PathMapTest, EverySpellingOfOnePlaceResolvesToOne) {
  ASSERT_EQ(0, ::symlink((root_ + "/drives/c/Vault").c_str(), (root_ + "/drives/c/Link").c_str()));
  ASSERT_EQ(0, ::symlink((root_ + "/drives/c").c_str(), (root_ + "/unc/Server1/CDrive").c_str()));
  vault_test::make_dirs(root_ + "/outside/Sub");
  ASSERT_EQ(0, ::symlink((root_ + "/outside").c_str(), (root_ + "/drives/o").c_str()));
  ASSERT_EQ(0, ::symlink((root_ + "/outside/Sub").c_str(), (root_ + "/drives/c/Out").c_str()));
  const auto last = [](const std::string& windows) {
    std::vector<platform::PlaceStep> steps;
    EXPECT_TRUE(platform::place_steps(windows, steps)) << windows << " error " << GetLastError();
    return steps.empty() ? std::make_tuple(dev_t{}, ino_t{}, std::vector<std::string>{"none"})
                         : std::make_tuple(steps.back().device, steps.back().inode, steps.back().below);
  };
  const struct {
    const char* windows;
    const char* stored;
  } cases[] = {
      {"c:\\VAULT\\data\\", "C:\\Vault\\Data"},
      {"\\\\?\\C:\\Vault\\Data", "C:\\Vault\\Data"},
      {"C:/Vault/Data", "C:\\Vault\\Data"},
      {"C:\\Link\\Data", "C:\\Vault\\Data"},
      {"c:\\link\\data\\mixedcase.txt", "C:\\Vault\\Data\\MixedCase.TXT"},
      {"\\\\server1\\cdrive\\Vault\\Data", "C:\\Vault\\Data"},
      {"\\\\?\\UNC\\Server1\\CDrive\\Link\\Data", "C:\\Vault\\Data"},
      {"C:\\Link\\Data\\New\\Deeper", "C:\\Vault\\DATA\\NEW\\deeper"},  // not there: folded
      {"\\\\server1\\share\\x", "\\\\Server1\\Share\\X"},
      {"O:\\sub", "O:\\Sub"},            // the drive itself a link out of the roots
      {"C:\\Out\\New", "O:\\Sub\\new"},  // into that drive
  };
  for (const auto& c : cases) EXPECT_EQ(last(c.windows), last(c.stored)) << c.windows;
  EXPECT_NE(last("C:\\Vault\\Data"), last("C:\\Vault"));
  std::vector<platform::PlaceStep> none;
  EXPECT_FALSE(platform::place_steps("cloud:bucket/x", none));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());

  EXPECT_TRUE(platform::same_place("C:\\Vault\\Data", "\\\\server1\\cdrive\\link\\DATA\\"));
  EXPECT_TRUE(platform::same_place("C:\\Out", "O:\\Sub"));
  EXPECT_FALSE(platform::same_place("C:\\Vault\\Data", "C:\\Vault"));
  EXPECT_FALSE(platform::same_place("C:\\Vault\\Gone", "C:\\Vault\\Gone"));  // nothing there
  EXPECT_FALSE(platform::same_place("cloud:bucket/x", "cloud:bucket/x"));

  // The steps to a place: each folder that is there, from the drive or
  // share down, with the folded names below it.
  std::vector<platform::PlaceStep> link, share;
  ASSERT_TRUE(platform::place_steps("C:\\Link\\Data\\New", link));
  ASSERT_TRUE(platform::place_steps("\\\\server1\\cdrive\\vault\\DATA\\new\\", share));
  ASSERT_EQ(link.size(), 3u);
  ASSERT_EQ(share.size(), 3u);
  const std::vector<std::vector<std::string>> below = {{"link", "data", "new"}, {"data", "new"}, {"new"}};
  for (std::size_t i = 0; i < link.size(); ++i) EXPECT_EQ(link[i].below, below[i]);
  EXPECT_EQ(std::make_pair(link[1].device, link[1].inode), std::make_pair(share[1].device, share[1].inode));
  EXPECT_EQ(share[2].below, std::vector<std::string>{"new"});
  EXPECT_FALSE(platform::place_steps("cloud:bucket/x", link));
}

TEST_F(PathMapTest, CurrentDirectoryMustExist) {
  EXPECT_FALSE(platform::set_current_directory("C:\\No\\Such"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND == GetLastError() || ERROR_PATH_NOT_FOUND == GetLastError(), true);
  EXPECT_FALSE(platform::set_current_directory("C:\\Vault\\Data\\MixedCase.txt"));
  EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
  EXPECT_EQ("C:\\Vault", platform::current_directory());
  // A long-form name the plain text cannot hold: the directory checked would
  // not be the one later relative names resolve against.
  vault_test::make_dirs(root_ + "/drives/c/...");
  EXPECT_FALSE(platform::set_current_directory("\\\\?\\C:\\..."));
  EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
  EXPECT_EQ("C:\\Vault", platform::current_directory());
  EXPECT_TRUE(platform::set_current_directory("\\\\server1\\share"));
  std::string out;
  ASSERT_TRUE(to_posix_path("rel", out));
  EXPECT_EQ(root_ + "/unc/Server1/Share/rel", out);
}

}  // namespace
