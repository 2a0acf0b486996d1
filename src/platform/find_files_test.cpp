#include "platform/find_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/last_error.h"
#include "tests/support/vault_test_environment.h"

namespace {

struct WildcardCase {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(WildcardMatch, FollowsTheDosRules) {
  const WildcardCase cases[] = {
      {"*", "anything.txt", true},
      {"*", ".", true},
      {"*.*", "noext", true},
      {"*.*", "a.b.c", true},
      {"*.txt", "A.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "a.b.txt", true},
      {"*.", "noext", true},
      {"*.", "has.ext", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?", "a", true},  // "?" matches nothing at the end
      {"a??.txt", "a.txt", true},
      {"a?c", "a.c", false},
      {"file.*", "file", true},
      {"file.*", "file.log", true},
      {"File.Log", "FILE.LOG", true},
      {"f*x", "fabx", true},
      {"f*x", "fab", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"RNM*.TMP", "RNM1A2B.TMP", true},
      {"*.tmp", "x.tmpx", false},
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(c.matches, platform::wildcard_match(c.pattern, c.name)) << c.pattern << " vs " << c.name;
  }
}

class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = vault_test::root() + "/drives/c/list";
    for (const char* name : {"beta.txt", "Alpha.txt", "gamma.log", "_under", "Zed", "10.txt", "2.txt"}) {
      vault_test::write_file(dir + "/" + name, "xyz");
    }
    vault_test::make_dirs(dir + "/sub");
    vault_test::make_dirs(dir + "/empty");
  }
  static std::vector<std::string> list(const char* pattern, DWORD* error = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
      if (error) *error = GetLastError();
      return names;
    }
    do names.push_back(data.cFileName);
    while (FindNextFileA(h, &data));
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_TRUE(FindClose(h));
    return names;
  }
};

TEST_F(FindFilesTest, ListsDotsFirstThenByUpperCaseName) {
  std::vector<std::string> expected = {".",     "..",        "10.txt", "2.txt", "Alpha.txt", "beta.txt",
                                       "empty", "gamma.log", "sub",    "Zed",   "_under"};
  EXPECT_EQ(expected, list("C:\\list\\*"));
  EXPECT_EQ(expected, list("C:\\LIST\\*.*"));
  EXPECT_EQ((std::vector<std::string>{"10.txt", "2.txt", "Alpha.txt", "beta.txt"}), list("C:\\list\\*.TXT"));
  EXPECT_EQ((std::vector<std::string>{".", ".."}), list("C:\\list\\empty\\*"));
  EXPECT_EQ((std::vector<std::string>{"gamma.log"}), list("C:\\list\\GAMMA.LOG"));  // no wildcard: that name
  EXPECT_EQ((std::vector<std::string>{"sub"}), list("C:\\list\\sub"));
  std::vector<std::string> root = list("C:\\*");  // a drive root has no dot entries
  EXPECT_EQ((std::vector<std::string>{"list"}), root);
}

TEST_F(FindFilesTest, EntriesCarryAttributesAndSizes) {
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA("C:\\list\\s*", &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_STREQ("sub", data.cFileName);
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, data.dwFileAttributes);
  FindClose(h);
  h = FindFirstFileA("C:\\list\\beta.txt", &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(3u, data.nFileSizeLow);
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, data.dwFileAttributes);
  EXPECT_NE(0u, data.ftLastWriteTime.dwHighDateTime);
  FindClose(h);
}

TEST_F(FindFilesTest, Errors) {
  const struct {
    const char* pattern;
    DWORD error;
  } cases[] = {
      {"C:\\list\\*.none", ERROR_FILE_NOT_FOUND},
      {"C:\\list\\nothing", ERROR_FILE_NOT_FOUND},
      {"C:\\list\\", ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\*", ERROR_PATH_NOT_FOUND},
      {"C:\\list\\beta.txt\\*", ERROR_PATH_NOT_FOUND},
      {"C:\\list\\a|b", ERROR_INVALID_NAME},
      {"\\\\nosuch\\share\\*", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_TRUE(list(c.pattern, &error).empty()) << c.pattern;
    EXPECT_EQ(c.error, error) << c.pattern;
  }
  WIN32_FIND_DATAA data;
  int local = 0;
  EXPECT_FALSE(FindNextFileA(&local, &data));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(FindClose(&local));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(FindFilesTest, NamesRemovedDuringTheListingAreSkipped) {
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA("C:\\list\\*.txt", &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_STREQ("10.txt", data.cFileName);
  ::unlink((vault_test::root() + "/drives/c/list/2.txt").c_str());
  ASSERT_TRUE(FindNextFileA(h, &data));
  EXPECT_STREQ("Alpha.txt", data.cFileName);
  FindClose(h);
}

}  // namespace
