// Names differing only in case, as Windows treats them: found whoever made
// them and whenever, never made twice, also by two processes at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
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

std::string upper(std::string name) {
  for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return name;
}

std::string lower(std::string name) {
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name;
}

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
    EXPECT_EQ(1, std::count_if(names.begin(), names.end(),
                               [&](const std::string& n) { return ::strcasecmp(n.c_str(), c.made) == 0; }));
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
  EXPECT_EQ(names.size(), folded.size());                             // no twins
  EXPECT_EQ(static_cast<std::size_t>(3 * kFiles + 2), names.size());  // none lost
}

// Names made, renamed and refused by several processes at once, each
// checked by the others' indexes as well as by the parent's, which was
// built before they began. A change of case races the others' creates of
// its twin in the other case.
TEST_F(CaseNamesTest, FourProcessesFollowEachOthersNamesExactly) {
  constexpr int kProcesses = 4;
  constexpr int kFiles = 600;
  auto work = [](int worker) {
    const std::string own = "p" + std::to_string(worker) + "_";
    for (int i = 0; i < kFiles; ++i) {
      const std::string shared = "Shared_" + std::to_string(i) + ".dat";
      if (!open_file(worker % 2 ? upper(shared) : shared, OPEN_ALWAYS)) return 1;
      if (!open_file(own + std::to_string(i), CREATE_NEW)) return 2;
      // The other case of a name another process made is that name (made
      // as written, then maybe renamed to upper case meanwhile).
      const std::string other = "p" + std::to_string((worker + 1) % kProcesses) + "_" + std::to_string(i / 2);
      struct stat st;
      if (::lstat((posix_folder() + "/" + other).c_str(), &st) == 0 && open_file(upper(other), CREATE_NEW)) return 3;
      if (::lstat((posix_folder() + "/" + upper(other)).c_str(), &st) == 0 && open_file(other, CREATE_NEW)) return 3;
      if (i % 3 == 0 &&
          !MoveFileA((kFolder + own + std::to_string(i)).c_str(), (kFolder + upper(own + std::to_string(i))).c_str())) {
        return 4;
      }
    }
    return 0;
  };
  std::vector<std::unique_ptr<Child>> children;
  for (int worker = 0; worker < kProcesses; ++worker) {
    children.push_back(std::make_unique<Child>([&, worker](Child& self) {
      self.ready_and_wait();
      return work(worker);
    }));
  }
  for (auto& child : children) ASSERT_TRUE(child->await_ready());
  for (auto& child : children) ASSERT_TRUE(child->go());
  for (auto& child : children) EXPECT_EQ(0, child->wait());

  auto names = stored_names();
  std::set<std::string> folded;
  for (const std::string& name : names) folded.insert(upper(name));
  EXPECT_EQ(names.size(), folded.size());                                            // no twins
  EXPECT_EQ(static_cast<std::size_t>((kProcesses + 1) * kFiles + 2), names.size());  // none lost
  for (int worker = 0; worker < kProcesses; ++worker) {
    for (int i = 0; i < kFiles; i += 7) {
      const std::string own = "p" + std::to_string(worker) + "_" + std::to_string(i);
      EXPECT_TRUE(open_file(upper(own), OPEN_EXISTING)) << own;
      EXPECT_EQ(i % 3 == 0, std::count(names.begin(), names.end(), upper(own)) == 1) << own;
      EXPECT_FALSE(open_file(i % 2 ? own : upper(own), CREATE_NEW)) << own;
      EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
    }
  }
}

// One name made at once by three processes in three ways, each in its own
// case: a new folder, a file renamed in from another folder, a new file.
// Exactly one of them is made; no two names differ only in case.
TEST_F(CaseNamesTest, FolderCreatesRenamesInAndFileCreatesOfOneNameMakeNoTwins) {
  constexpr int kNames = 400;
  const std::string elsewhere = vault_test::root() + "/drives/c/elsewhere";
  for (int i = 0; i < kNames; ++i) vault_test::write_file(elsewhere + "/moved_" + std::to_string(i), "m");
  auto name = [](int i) { return "Made_" + std::to_string(i); };
  std::vector<std::unique_ptr<Child>> makers;
  auto start = [&](std::function<void(int)> make) {
    makers.push_back(std::make_unique<Child>([make](Child& self) {
      self.ready_and_wait();
      for (int i = 0; i < kNames; ++i) make(i);
      return 0;
    }));
  };
  start([&](int i) { CreateDirectoryA((kFolder + upper(name(i))).c_str(), nullptr); });
  start([&](int i) {
    MoveFileExA(("C:\\elsewhere\\moved_" + std::to_string(i)).c_str(), (kFolder + lower(name(i))).c_str(), 0);
  });
  start([&](int i) { open_file(name(i), CREATE_NEW); });
  for (auto& maker : makers) ASSERT_TRUE(maker->await_ready());
  for (auto& maker : makers) ASSERT_TRUE(maker->go());
  for (auto& maker : makers) EXPECT_EQ(0, maker->wait());

  auto names = stored_names();
  std::set<std::string> folded;
  for (const std::string& stored : names) folded.insert(upper(stored));
  EXPECT_EQ(names.size(), folded.size());  // no twins
  EXPECT_EQ(static_cast<std::size_t>(kNames + 2), names.size());
  for (int i = 0; i < kNames; i += 9) {
    SCOPED_TRACE(name(i));
    EXPECT_EQ(1u, folded.count(upper(name(i))));
    // A file that was not moved stays where it was.
    struct stat st;
    const bool moved = std::count(names.begin(), names.end(), lower(name(i))) == 1;
    EXPECT_EQ(!moved, ::lstat((elsewhere + "/moved_" + std::to_string(i)).c_str(), &st) == 0);
  }
}

// A process killed half-way leaves nothing that others trust wrongly: the
// names it made are found and their twins refused, by this process and by
// one started after it.
TEST_F(CaseNamesTest, NamesOfAKilledProcessAreFoundAndTheirTwinsRefused) {
  Child doomed([](Child& self) {
    for (int i = 0;; ++i) {
      if (!open_file("Doomed_" + std::to_string(i) + ".Tmp", CREATE_NEW)) return 1;
      if (i == 200) self.ready_and_wait();  // killed while it waits or soon after
    }
  });
  ASSERT_TRUE(doomed.await_ready());
  ASSERT_TRUE(doomed.go());
  ::usleep(20 * 1000);
  doomed.kill();
  EXPECT_EQ(-1, doomed.wait());

  auto names = stored_names();
  std::vector<std::string> made;
  for (const std::string& name : names) {
    if (name.compare(0, 7, "Doomed_") == 0) made.push_back(name);
  }
  ASSERT_GT(made.size(), 200u);
  auto all_exact = [&made] {
    for (const std::string& name : made) {
      if (!open_file(upper(name), OPEN_EXISTING)) return 1;
      if (open_file(upper(name), CREATE_NEW) || GetLastError() != ERROR_FILE_EXISTS) return 2;
    }
    // The next name is free in any case, and only once.
    const std::string next = "doomed_" + std::to_string(made.size()) + ".tmp";
    if (!open_file(upper(next), CREATE_NEW) || open_file(next, CREATE_NEW)) return 3;
    return 0;
  };
  EXPECT_EQ(0, Child([&](Child&) { return all_exact(); }).wait());
  made.push_back(upper("doomed_" + std::to_string(made.size()) + ".tmp"));
  for (const std::string& name : made) {
    EXPECT_TRUE(open_file(upper(name), OPEN_EXISTING)) << name;
    EXPECT_FALSE(open_file(lower(name), CREATE_NEW)) << name;
  }
}

// More changes by another process than the kernel keeps reports of while
// this one looks at nothing: its index is read again, not trusted.
TEST_F(CaseNamesTest, ManyChangesWhileAwayAreNotMissed) {
  EXPECT_FALSE(open_file("FLOOD_19999", OPEN_EXISTING));
  EXPECT_EQ(0, Child([](Child&) {
                 for (int i = 0; i < 20000; ++i) {
                   const std::string path = posix_folder() + "/flood_" + std::to_string(i);
                   const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                   if (fd < 0) return 1;
                   ::close(fd);
                 }
                 return ::unlink((posix_folder() + "/flood_7").c_str()) == 0 ? 0 : 2;
               }).wait());
  EXPECT_TRUE(open_file("FLOOD_19999", OPEN_EXISTING));
  EXPECT_TRUE(open_file("Flood_0", OPEN_EXISTING));
  EXPECT_FALSE(open_file("FLOOD_7", OPEN_EXISTING));
  EXPECT_FALSE(open_file("FLOOD_8", CREATE_NEW));
}

// A folder replaced by renaming the one above it, which tells the folder
// itself nothing: the new one's names are found, the old one's are not.
TEST_F(CaseNamesTest, FolderReplacedFromAboveIsReadAgain) {
  const std::string top = vault_test::root() + "/drives/c/top";
  vault_test::write_file(top + "/inner/Old.txt", "o");
  ASSERT_TRUE(open_file("..\\top\\inner\\OLD.TXT", OPEN_EXISTING));
  EXPECT_FALSE(open_file("..\\top\\inner\\NEW.TXT", OPEN_EXISTING));
  ASSERT_EQ(0, ::rename(top.c_str(), (top + ".old").c_str()));
  vault_test::write_file(top + "/inner/New.txt", "n");
  EXPECT_TRUE(open_file("..\\top\\inner\\NEW.TXT", OPEN_EXISTING));
  EXPECT_FALSE(open_file("..\\top\\inner\\OLD.TXT", OPEN_EXISTING));
}

}  // namespace
