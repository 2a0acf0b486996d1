#include "platform/find_files.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/certificate_store.h"
#include "platform/file_system.h"
#include "platform/folder_listing.h"
#include "platform/last_error.h"
#include "platform/library_loader.h"
#include "platform/power_loss.h"
#include "platform/volume_api.h"
#include "tests/support/child_process.h"
#include "tests/support/system_call_refusal.h"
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

// A folder whose listing fails (a damaged block: EIO, EBADMSG; a FUSE
// server gone: ENOTCONN), at once or part-way, is never an empty folder nor
// the end of one: each call that lists it fails with the error, and
// PathIsDirectoryEmptyA answers neither "empty" nor "not empty". No name
// is handed out from a listing cut short.
TEST_F(FindFilesTest, AFolderThatCannotBeListedIsNoEmptyFolderNorItsEnd) {
  namespace power_loss = platform::power_loss;
  const auto first = [](const char* pattern, FINDEX_INFO_LEVELS level) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileExA(pattern, level, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return GetLastError();
    FindClose(find);
    return static_cast<DWORD>(ERROR_SUCCESS);
  };
  const std::string empty = vault_test::root() + "/drives/c/list/empty";
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "my");
  ASSERT_NE(nullptr, store);
  const struct {
    const char* call;
    std::string folder;
    std::function<DWORD()> run;  // ERROR_SUCCESS, or the error it failed with
  } calls[] = {
      {"FindFirstFileA", empty, [&] { return first("C:\\list\\empty\\*", FindExInfoStandard); }},
      {"FindFirstFileExA, names only", empty, [&] { return first("C:\\list\\empty\\*", FindExInfoNames); }},
      {"for_each_found", empty,
       [] { return platform::for_each_found("C:\\list\\empty\\*", [](const WIN32_FIND_DATAA&) { return true; }); }},
      {"PathIsDirectoryEmptyA", empty,
       [] { return PathIsDirectoryEmptyA("C:\\list\\empty") ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); }},
      // A library looked for in another letter case.
      {"load_library", empty,
       [] { return platform::load_library("C:\\list\\empty", "Absent.dll") ? ERROR_SUCCESS : GetLastError(); }},
      {"CertFindCertificateInStore", platform::certificate_store_folder(CERT_SYSTEM_STORE_CURRENT_USER, "MY"),
       [&] {
         return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr)
                    ? ERROR_SUCCESS
                    : GetLastError();
       }},
      {"GetLogicalDrives", vault_test::root() + "/drives",
       [] { return GetLogicalDrives() != 0 ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); }},
  };
  const struct {
    int err;
    DWORD error;
  } failures[] = {{EIO, ERROR_IO_DEVICE}, {EBADMSG, ERROR_IO_DEVICE}, {ENOTCONN, ERROR_NETNAME_DELETED}};
  for (const auto& call : calls) {
    for (const auto& failure : failures) {
      SCOPED_TRACE(std::string(call.call) + ", errno " + std::to_string(failure.err));
      ASSERT_TRUE(power_loss::fail_listings_of(call.folder, failure.err));
      EXPECT_EQ(failure.error, call.run());
      power_loss::reset();
    }
  }
  CertCloseStore(store, 0);
  // Cut short after five of its entries, a listing hands out none of them.
  power_loss::fail_listings_after(5, EIO);
  DWORD error = 0;
  EXPECT_EQ(std::vector<std::string>(), list("C:\\list\\*", &error));
  EXPECT_EQ(ERROR_IO_DEVICE, error);
  power_loss::reset();
  // Listed whole, the empty folder is one and the other is not.
  EXPECT_EQ(ERROR_SUCCESS, calls[3].run());
  EXPECT_FALSE(PathIsDirectoryEmptyA("C:\\list"));
  EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());
}

// A file system that answers ENOENT part-way through a folder still there
// (a FUSE server does) has failed the listing: readdir reads it as the end
// and would hand out a part of the folder, or none of it, as the whole.
// Only a folder removed while it was listed ends so.
TEST_F(FindFilesTest, AListingCutWithENOENTFailsUnlessTheFolderWasRemoved) {
  namespace power_loss = platform::power_loss;
  // Cut after ".", ".." and two names.
  power_loss::fail_listings_after(4, ENOENT);
  DWORD error = 0;
  EXPECT_EQ(std::vector<std::string>(), list("C:\\list\\*", &error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE), error);
  power_loss::fail_listings_after(4, ENOENT);
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE),
            platform::for_each_found("C:\\list\\*", [](const WIN32_FIND_DATAA&) { return true; }));
  power_loss::reset();

  // The file system's own answer, as glibc's readdir would have read it.
  const int answer = vault_test::runInChild([] {
    if (!vault_test::refuse_system_call(SYS_getdents64, ENOENT)) return 200;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("C:\\list\\*.txt", &data);
    if (find != INVALID_HANDLE_VALUE) return 201;
    const DWORD error = GetLastError();
    return error == ERROR_IO_DEVICE ? 0 : error == ERROR_FILE_NOT_FOUND ? 202 : 203;
  });
  if (answer == 200) GTEST_SKIP() << "no system-call filter can be set here";
  EXPECT_EQ(0, answer) << "201: names handed out; 202: read as a folder without them";

  // Removed while listed: the end, as POSIX has it.
  const std::string gone = vault_test::root() + "/drives/c/list/gone";
  vault_test::make_dirs(gone);
  platform::FolderListing listing(gone);
  ASSERT_EQ(0, ::rmdir(gone.c_str()));
  EXPECT_EQ(nullptr, listing.next());
  EXPECT_EQ(0, listing.error());
}

// An entry listed that cannot be looked at (here EACCES: a folder another
// account may list but not search; a damaged inode answers EIO or EBADMSG
// alike) fails the call that reaches it with that error: never passed over
// as gone, so that the listing would end early.
TEST_F(FindFilesTest, AnEntryThatCannotBeLookedAtFailsTheSearch) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the account nobody";
  for (const char* below : {"", "/drives", "/drives/c", "/drives/c/list"}) {
    ASSERT_EQ(0, ::chmod((vault_test::root() + below).c_str(), 0755)) << below;
  }
  vault_test::write_file(vault_test::root() + "/drives/c/list/locked/t.txt", "x");
  ASSERT_EQ(0, ::chmod((vault_test::root() + "/drives/c/list/locked").c_str(), 0744));
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const int answer = vault_test::runInChild([uid, gid] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 100;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("C:\\list\\locked\\*", &data);
    if (find == INVALID_HANDLE_VALUE) return 101;
    if (std::string(data.cFileName) != ".") return 102;
    while (FindNextFileA(find, &data)) {
    }
    return static_cast<int>(GetLastError());
  });
  EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), answer);
}

// Each entry of a names-only listing beside the full one: the same names in
// the same order, the same directory and reparse bits, nothing else read.
TEST(FindFilesNamesOnly, GivesTheNamesAndKindsOfTheFullListing) {
  const std::string dir = vault_test::root() + "/drives/c/kinds";
  vault_test::write_file(dir + "/a.txt", "abc");
  vault_test::write_file(dir + "/B.dat", "x");
  vault_test::make_dirs(dir + "/d");
  ASSERT_EQ(0, ::symlink((dir + "/d").c_str(), (dir + "/ld").c_str()));
  ASSERT_EQ(0, ::symlink((dir + "/a.txt").c_str(), (dir + "/lf.txt").c_str()));
  ASSERT_EQ(0, ::symlink((dir + "/none").c_str(), (dir + "/lx").c_str()));  // dangling: skipped by both
  for (const char* pattern : {"C:\\kinds\\*", "C:\\kinds\\*.txt", "C:\\KINDS\\l*"}) {
    WIN32_FIND_DATAA full;
    WIN32_FIND_DATAA names;
    HANDLE fullFind = FindFirstFileA(pattern, &full);
    HANDLE namesFind = FindFirstFileExA(pattern, FindExInfoNames, &names, FindExSearchNameMatch, nullptr, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, fullFind) << pattern;
    ASSERT_NE(INVALID_HANDLE_VALUE, namesFind) << pattern;
    BOOL moreFull = TRUE;
    BOOL moreNames = TRUE;
    int count = 0;
    while (moreFull && moreNames) {
      ++count;
      EXPECT_STREQ(full.cFileName, names.cFileName) << pattern;
      const DWORD kind = full.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
      EXPECT_EQ(kind ? kind : FILE_ATTRIBUTE_NORMAL, names.dwFileAttributes) << names.cFileName;
      EXPECT_EQ(0u, names.nFileSizeLow) << names.cFileName;
      EXPECT_EQ(0u, names.ftLastWriteTime.dwHighDateTime) << names.cFileName;
      moreFull = FindNextFileA(fullFind, &full);
      moreNames = FindNextFileA(namesFind, &names);
    }
    EXPECT_EQ(moreFull, moreNames) << pattern;
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_GE(count, 2) << pattern;
    FindClose(fullFind);
    FindClose(namesFind);
  }
  // The links are marked as such, and a link to a folder is a folder.
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileExA("C:\\kinds\\ld", FindExInfoNames, &data, FindExSearchLimitToDirectories, nullptr, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, find);
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, data.dwFileAttributes);
  FindClose(find);
}

TEST(FindFilesNamesOnly, RefusesWhatItDoesNotKnow) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/refused");
  WIN32_FIND_DATAA data;
  int filter = 0;
  const struct {
    FINDEX_INFO_LEVELS level;
    FINDEX_SEARCH_OPS op;
    void* filter;
    DWORD flags;
  } cases[] = {
      {FindExInfoMaxInfoLevel, FindExSearchNameMatch, nullptr, 0},
      {FindExInfoNames, FindExSearchLimitToDevices, nullptr, 0},
      {FindExInfoNames, FindExSearchNameMatch, &filter, 0},
      {FindExInfoStandard, FindExSearchNameMatch, nullptr, 2},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileExA("C:\\refused\\*", c.level, &data, c.op, c.filter, c.flags));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  // The standard levels list as FindFirstFileA does.
  HANDLE find = FindFirstFileExA("C:\\refused\\*", FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, find);
  EXPECT_STREQ(".", data.cFileName);
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, data.dwFileAttributes);
  FindClose(find);
}

}  // namespace
