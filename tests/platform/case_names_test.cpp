// Names differing only in case, as Windows treats them: found whoever made
// them and whenever, never made twice, also by two processes at once.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "tests/support/forked_child.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Child = vault_test::ForkedChild;

constexpr const char* kFolder = "C:\\names\\";

std::string posix_folder() { return vault_test::root() + "/drives/c/names"; }

std::vector<std::string> stored_names() {
  std::vector<std::string> names;
  DIR* d = ::opendir(posix_folder().c_str());
  if (!d) return names;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Opens or creates `name` in the folder; true when a handle came back.
bool open_file(const std::string& name, DWORD disposition) {
  HANDLE h = CreateFileA((kFolder + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  platform::file_close(h);
  return true;
}

class CaseNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix_folder());
    vault_test::write_file(posix_folder() + "/Old.bin", "x");
    // The folder's index is built and followed through a change of our own,
    // so the cases below meet it as it is kept, not a fresh listing.
    ASSERT_TRUE(open_file("Primer.bin", CREATE_NEW));
    EXPECT_FALSE(open_file("nothing.bin", OPEN_EXISTING));
    EXPECT_TRUE(open_file("PRIMER.BIN", OPEN_EXISTING));
  }
};

enum class Maker { Platform, Hand, OtherProcess, CaseRename };

struct TwinCase {
  const char* what;
  Maker maker;
  const char* made;   // the name as made and stored
  const char* asked;  // then opened by this one
};

TEST_F(CaseNamesTest, NameMadeOneWayIsFoundInAnotherCase) {
  const TwinCase cases[] = {
      {"created then opened in another case", Maker::Platform, "Report.TXT", "rePORT.txt"},
      {"made by hand just after a look-up", Maker::Hand, "HandMade.Dat", "HANDMADE.DAT"},
      {"made by a second process", Maker::OtherProcess, "Child.Log", "child.log"},
      {"renamed changing only case", Maker::CaseRename, "RENAMED.bin", "renamed.BIN"},
  };
  for (const TwinCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(open_file(c.asked, OPEN_EXISTING));  // not there yet; the index answered
    switch (c.maker) {
      case Maker::Platform:
        ASSERT_TRUE(open_file(c.made, CREATE_NEW));
        break;
      case Maker::Hand:
        vault_test::write_file(posix_folder() + "/" + c.made, "h");
        break;
      case Maker::OtherProcess:
        ASSERT_EQ(0, Child([&](Child&) { return open_file(c.made, CREATE_NEW) ? 0 : 1; }).wait());
        break;
      case Maker::CaseRename: {
        std::string lower = c.made;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        ASSERT_TRUE(open_file(lower, CREATE_NEW));
        ASSERT_TRUE(MoveFileA((kFolder + lower).c_str(), (kFolder + std::string(c.made)).c_str()));
        break;
      }
    }
    EXPECT_TRUE(open_file(c.asked, OPEN_EXISTING)) << GetLastError();
    auto names = stored_names();
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::string(c.made)));
    EXPECT_EQ(1, std::count_if(names.begin(), names.end(), [&](const std::string& n) {
                return ::strcasecmp(n.c_str(), c.made) == 0;
              }));
  }
}

TEST_F(CaseNamesTest, CreatingTwinInAnotherCaseOpensOrRefusesTheStoredName) {
  ASSERT_TRUE(open_file("a.txt", CREATE_NEW));
  EXPECT_FALSE(open_file("A.txt", CREATE_NEW));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
  EXPECT_TRUE(open_file("A.txt", OPEN_ALWAYS));
  EXPECT_TRUE(open_file("A.TXT", CREATE_ALWAYS));
  EXPECT_EQ((std::vector<std::string>{"Old.bin", "Primer.bin", "a.txt"}), stored_names());

  // Once deleted by another case, the name is free and is made as now written.
  ASSERT_TRUE(DeleteFileA((std::string(kFolder) + "A.Txt").c_str()));
  EXPECT_FALSE(open_file("a.txt", OPEN_EXISTING));
  EXPECT_TRUE(open_file("A.txt", CREATE_NEW));
  EXPECT_EQ((std::vector<std::string>{"A.txt", "Old.bin", "Primer.bin"}), stored_names());
}

TEST_F(CaseNamesTest, HandMadeTwinsStayFoundAfterOneIsDeleted) {
  vault_test::write_file(posix_folder() + "/twin.txt", "1");
  vault_test::write_file(posix_folder() + "/TWIN.txt", "2");
  ASSERT_TRUE(open_file("Twin.TXT", OPEN_EXISTING));
  ASSERT_TRUE(DeleteFileA((std::string(kFolder) + "twin.txt").c_str()));
  EXPECT_TRUE(open_file("Twin.TXT", OPEN_EXISTING));
  ASSERT_TRUE(DeleteFileA((std::string(kFolder) + "Twin.TXT").c_str()));
  EXPECT_FALSE(open_file("twin.txt", OPEN_EXISTING));
}

TEST_F(CaseNamesTest, TwoProcessesCreatingInOneFolderLoseNoneAndMakeNoTwins) {
  // Both make the same names in different cases, and names of their own.
  constexpr int kFiles = 2000;
  auto make = [](bool upper, const char* own) {
    for (int i = 0; i < kFiles; ++i) {
      std::string shared = (upper ? "SHARED_" : "shared_") + std::to_string(i) + (upper ? ".DAT" : ".dat");
      if (!open_file(shared, OPEN_ALWAYS)) return 1;
      if (!open_file(own + std::to_string(i), CREATE_NEW)) return 2;
    }
    return 0;
  };
  Child child([&](Child& self) {
    self.ready_and_wait();
    return make(true, "child_");
  });
  ASSERT_TRUE(child.await_ready());
  ASSERT_TRUE(child.go());
  EXPECT_EQ(0, make(false, "parent_"));
  EXPECT_EQ(0, child.wait());

  std::set<std::string> folded;
  auto names = stored_names();
  for (std::string name : names) {
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    folded.insert(name);
  }
  EXPECT_EQ(names.size(), folded.size());                      // no twins
  EXPECT_EQ(static_cast<std::size_t>(3 * kFiles + 2), names.size());  // none lost
}

}  // namespace
