#include "formats/sync_set_lock.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/settings.h"
#include "platform/robust_mutex.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"
#include "tests/support/stopped_table_holder.h"
#include "tests/support/vault_test_environment.h"

namespace {

const char kDir[] = "D:\\Vault\\T1";

// What a lock of `directory` raises when its wait (set below) runs out.
std::string timedOut(const std::string& directory) {
  return "Could not obtain sync file lock: timeout after 200 ms (InternalSyncLockTimeout) while another thread or "
         "process held the lock of folder \"" +
         directory + "\"";
}

// What a lock of each directory, tried in a thread of its own, raised: the
// waits run out together.
std::vector<std::pair<std::string, std::string>> locksTried(const std::vector<std::string>& directories) {
  std::vector<std::pair<std::string, std::string>> answers;
  for (const std::string& directory : directories) answers.emplace_back(directory, "");
  std::vector<std::thread> tries;
  for (auto& answer : answers) {
    tries.emplace_back([&answer] { answer.second = vault_test::raisedText([&] { SyncSetLock lock(answer.first); }); });
  }
  for (std::thread& attempt : tries) attempt.join();
  return answers;
}

class SyncSetLockTest : public ::testing::Test {
 protected:
  // Read once per process, before the first lock.
  void SetUp() override { sys_setconfignum("InternalSyncLockTimeout", 200); }

  // 0 when a lock of kDir could be had in a new process, 1 on its timeout.
  static int lockInChild() {
    vault_test::ForkedChild child([](vault_test::ForkedChild&) {
      try {
        SyncSetLock lock(kDir);
        return 0;
      } catch (const std::exception& error) {
        return error.what() == timedOut(kDir) ? 1 : 2;
      }
    });
    return child.wait();
  }
};

// Text the platform cannot map (no such drive or share) is named as written.
TEST_F(SyncSetLockTest, MutexNames) {
  EXPECT_EQ(SyncSetLock::mutexName("D:\\Vault\\T1"), "Global\\D__Vault_T1_");
  EXPECT_EQ(SyncSetLock::mutexName("\\\\srv\\share$\\T/2\\"), "Global\\__srv_share__T_2_");
  // A directory longer than a POSIX name still makes a lock (the platform
  // shortens long names); over MAX_PATH no named object can be made.
  SyncSetLock lock("E:\\" + std::string(240, 'd'));
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock tooLong("E:\\" + std::string(260, 'd') + "\r\n"); }),
            "Could not create sync file lock of folder \"E:\\" + std::string(260, 'd') +
                "\\x0D\\x0A\": error 206, The filename or extension is too long.");
  // Below a folder that is there, names too long for an object name go as
  // a hash.
  vault_test::make_dirs(vault_test::root() + "/drives/c/Sync");
  const std::string deep = "C:\\Sync\\" + std::string(200, 'd') + "\\" + std::string(200, 'e');
  EXPECT_EQ(vault_test::raisedText([&] { SyncSetLock deepLock(deep); }), "");
  EXPECT_NE(SyncSetLock::mutexName(deep), SyncSetLock::mutexName(deep + "f"));
}

// Bind mounts in a mount namespace of the test process's own, seen by the
// children it forks; undone when the object goes. reason() says why they
// could not be made (not root, or no CAP_SYS_ADMIN).
class BindMounts {
 public:
  // Each of `mounts` is a folder and where it is mounted again.
  explicit BindMounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
    if (::geteuid() != 0) {
      reason_ = "mounting needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason_ = std::string("no mount namespace of its own (no CAP_SYS_ADMIN?): ") + std::strerror(errno);
      return;
    }
    for (const auto& mount : mounts) {
      vault_test::make_dirs(mount.second);
      if (::mount(mount.first.c_str(), mount.second.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        reason_ = "mount --bind " + mount.first + ": " + std::strerror(errno);
        return;
      }
      made_.push_back(mount.second);
    }
  }
  ~BindMounts() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  BindMounts(const BindMounts&) = delete;
  BindMounts& operator=(const BindMounts&) = delete;

  const std::string& reason() const { return reason_; }

 private:
  std::vector<std::string> made_;
  std::string reason_;
};

// The files resolve case-blind and through links, so the lock does too: one
// lock per folder, named after its identity, whether it is reached through
// a link, a share whose folder leads into the drive, a bind mount of its
// location (as a drive or as a share's folder), a share whose folder is a
// bind mount of it, or a second link to a location outside the drives. A
// folder not there yet is named after the deepest that is, with the names
// below it.
TEST_F(SyncSetLockTest, EverySpellingOfOneFolderIsOneLock) {
  const std::string root = vault_test::root();
  vault_test::make_dirs(root + "/drives/c/Sync/T");
  vault_test::make_dirs(root + "/drives/c/Sync/Other");
  vault_test::make_dirs(root + "/outside/Loc/T");
  vault_test::make_dirs(root + "/unc/Srv");
  ASSERT_EQ(0, ::symlink((root + "/drives/c/Sync").c_str(), (root + "/drives/c/Alias").c_str()));
  ASSERT_EQ(0, ::symlink((root + "/drives/c").c_str(), (root + "/unc/Srv/CShare").c_str()));
  ASSERT_EQ(0, ::symlink((root + "/outside/Loc").c_str(), (root + "/drives/c/Out1").c_str()));
  ASSERT_EQ(0, ::symlink((root + "/outside/Loc").c_str(), (root + "/drives/c/Out2").c_str()));
  const BindMounts mounts({{root + "/drives/c/Sync", root + "/drives/m"},
                           {root + "/drives/c/Sync", root + "/unc/Srv/Bound"},
                           {root + "/drives/c/Sync/T", root + "/unc/Srv/TShare"}});
  const bool mounted = mounts.reason().empty();
  const std::string task = "C:\\Sync\\T", outside = "C:\\Out1\\T";
  const struct {
    const char* directory;
    const char* own;  // the task's own spelling
    bool throughMount;
  } rows[] = {
      {"c:\\SYNC\\t\\", "C:\\Sync\\T", false},
      {"C:\\sync\\.\\x\\..\\T", "C:\\Sync\\T", false},
      {"\\\\?\\C:\\Sync\\T", "C:\\Sync\\T", false},
      {"C:/Sync/T/", "C:\\Sync\\T", false},
      {"C:\\Alias\\T", "C:\\Sync\\T", false},
      {"\\\\srv\\cshare\\Sync\\T", "C:\\Sync\\T", false},
      {"\\\\?\\UNC\\Srv\\CShare\\Alias\\T", "C:\\Sync\\T", false},
      {"C:\\Out2\\t", "C:\\Out1\\T", false},
      {"M:\\T", "C:\\Sync\\T", true},
      {"\\\\srv\\bound\\t", "C:\\Sync\\T", true},
      {"\\\\srv\\tshare\\", "C:\\Sync\\T", true},
      // Not there yet.
      {"c:\\SYNC\\New", "C:\\Alias\\New", false},
      {"C:\\Out2\\New\\Deeper", "C:\\Out1\\new\\DEEPER", false},
      {"M:\\new", "C:\\Sync\\New", true},
  };
  for (const auto& row : rows) {
    if (row.throughMount && !mounted) continue;
    EXPECT_EQ(SyncSetLock::mutexName(row.directory), SyncSetLock::mutexName(row.own)) << row.directory;
  }
  EXPECT_NE(SyncSetLock::mutexName("C:\\Sync\\Other"), SyncSetLock::mutexName("C:\\Sync\\T"));
  EXPECT_NE(SyncSetLock::mutexName("C:\\Sync\\New"), SyncSetLock::mutexName("C:\\Sync"));

  // Held from another process by the own spellings.
  vault_test::ForkedChild holder([&](vault_test::ForkedChild& self) {
    SyncSetLock ownLock(task), outsideLock(outside);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  std::vector<std::string> held;
  for (const auto& row : rows) {
    if ((!row.throughMount || mounted) && (row.own == task || row.own == outside)) held.push_back(row.directory);
  }
  for (const auto& answer : locksTried(held)) EXPECT_EQ(answer.second, timedOut(answer.first));
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock("C:\\Sync\\Other"); }), "");
  holder.go();
  EXPECT_EQ(holder.wait(), 0);
  if (!mounted) GTEST_SKIP() << "the spellings through bind mounts were not tried: " << mounts.reason();
}

// A lock named before its folder was made is one with a lock named after:
// one taken before the folder is made keeps out those who name it after,
// and one that named it before but takes it after another that named it
// since finds it made and waits for that one, which meanwhile takes the
// lock again at once.
TEST_F(SyncSetLockTest, LocksNamedBeforeAndAfterTheFolderWasMadeAreOne) {
  const std::string root = vault_test::root();
  vault_test::make_dirs(root + "/drives/c/Made");
  ASSERT_EQ(0, ::symlink((root + "/drives/c/Made").c_str(), (root + "/drives/c/Via").c_str()));
  vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
    SyncSetLock lock("C:\\Made\\Later\\T");
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  vault_test::make_dirs(root + "/drives/c/Made/Later/T");
  for (const auto& answer : locksTried({"C:\\Via\\Later\\T", "c:\\made\\later\\t\\"})) {
    EXPECT_EQ(answer.second, timedOut(answer.first));
  }
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock("C:\\Via\\Later\\Other"); }), "");
  holder.go();
  EXPECT_EQ(holder.wait(), 0);

  // Stopped once named, and again once it found the folder made.
  vault_test::ForkedChild early([](vault_test::ForkedChild& self) {
    SyncSetLock::setStepHook([&self](const char*) { self.ready_and_wait(); });
    return vault_test::raisedText([] { SyncSetLock lock("C:\\Made\\Sooner"); }) == "" ? 0 : 1;
  });
  ASSERT_TRUE(early.await_ready());
  vault_test::make_dirs(root + "/drives/c/Made/Sooner");
  {
    SyncSetLock since("C:\\Via\\Sooner");
    early.go();
    // It holds the name it gave the folder before it was made, and waits
    // for the one this thread holds; this thread takes the lock again
    // without waiting for the other's.
    ASSERT_TRUE(early.await_ready()) << "the folder made meanwhile was not seen";
    EXPECT_EQ(vault_test::raisedText([] { SyncSetLock again("c:\\made\\sooner"); }), "");
  }
  early.go();
  EXPECT_EQ(early.wait(), 0);
}

// Folders on the path made and removed again and again while the lock is
// being taken: it gives up, saying so rather than that a wait ran out, and
// leaves nothing held.
TEST_F(SyncSetLockTest, APathThatKeepsChangingIsNotATimeout) {
  const std::string churned = vault_test::root() + "/drives/c/Churn/A";
  vault_test::make_dirs(churned);
  ASSERT_EQ(0, ::rmdir(churned.c_str()));
  bool made = false;
  SyncSetLock::setStepHook([&](const char*) {
    made = !made;
    if (made) {
      vault_test::make_dirs(churned);
    } else {
      ::rmdir(churned.c_str());
    }
  });
  const std::string raised = vault_test::raisedText([] { SyncSetLock lock("C:\\Churn\\A\\B"); });
  SyncSetLock::setStepHook(nullptr);
  EXPECT_EQ(raised,
            "Could not obtain sync file lock of folder \"C:\\Churn\\A\\B\": folders on its path were made or removed 8 "
            "times while it was being locked");
  std::string other = "not run";
  std::thread([&] { other = vault_test::raisedText([] { SyncSetLock lock("C:\\Churn\\A\\B"); }); }).join();
  EXPECT_EQ(other, "");
}

TEST_F(SyncSetLockTest, AHolderInAnotherProcessMakesTheWaitTimeOut) {
  vault_test::ForkedChild holder([&](vault_test::ForkedChild& self) {
    SyncSetLock lock(kDir);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock(kDir); }), timedOut(kDir));
  // Another directory is another lock.
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock("D:\\Vault\\T2"); }), "");
  holder.go();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock(kDir); }), "");
}

TEST_F(SyncSetLockTest, ReentryOnOneThreadAndTimeoutOnAnother) {
  SyncSetLock outer(kDir);
  {
    SyncSetLock inner(kDir);
    std::string other;
    std::thread([&] { other = vault_test::raisedText([] { SyncSetLock lock(kDir); }); }).join();
    EXPECT_EQ(other, timedOut(kDir));
  }
  // The outer lock is still held after the inner one went.
  EXPECT_EQ(lockInChild(), 1);
}

TEST_F(SyncSetLockTest, AnExceptionReleasesTheLock) {
  try {
    SyncSetLock lock(kDir);
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lockInChild(), 0);
}

TEST_F(SyncSetLockTest, AKilledHoldersLockIsTaken) {
  vault_test::ForkedChild holder([&](vault_test::ForkedChild& self) {
    SyncSetLock lock(kDir);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  holder.kill();
  holder.wait();
  EXPECT_EQ(vault_test::raisedText([] { SyncSetLock lock(kDir); }), "");
  EXPECT_EQ(lockInChild(), 0);
}

// What is at the lock's name and is no entry of a named object (a folder, a
// FIFO, an entry cut short) refuses the lock with an error that names it,
// within the wait, and is left as it is. Tried in a child, where a crash or
// a hang shows as its exit code.
TEST_F(SyncSetLockTest, WhatIsNoEntryAtTheLocksNameIsNamed) {
  std::string entry;
  ASSERT_TRUE(platform::SharedSegment::entry_path(SyncSetLock::mutexName(kDir), entry));
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"a folder", [&] { return ::mkdir(entry.c_str(), 0700) == 0; }},
      {"a FIFO", [&] { return ::mkfifo(entry.c_str(), 0600) == 0; }},
      {"an entry cut short", [&] { return std::ofstream(entry) << std::string(100, 'x') ? true : false; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.second()) << c.first;
    vault_test::ForkedChild locker([&](vault_test::ForkedChild&) {
      const std::string raised = vault_test::raisedText([] { SyncSetLock lock(kDir); });
      const std::string opening = "Could not create sync file lock of folder \"D:\\Vault\\T1\": error ";
      return raised.rfind(opening, 0) == 0 &&
                     raised.find(": the named object's entry " + entry + " is") != std::string::npos
                 ? 0
                 : 1;
    });
    EXPECT_EQ(locker.wait_for(30), 0) << c.first;
    struct stat st;
    EXPECT_EQ(::lstat(entry.c_str(), &st), 0) << c.first;
    ::remove(entry.c_str());
  }
  EXPECT_EQ(lockInChild(), 0);
}

// A process stopped while it holds the holder table of the lock's named
// object holds no other locker past its wait: the lock answers by its
// time-out, naming the entry.
TEST_F(SyncSetLockTest, AProcessStoppedInsideTheNamesTableHoldsNoLockerPastItsWait) {
  const std::string name = SyncSetLock::mutexName(kDir);
  std::string entry;
  ASSERT_TRUE(platform::SharedSegment::entry_path(name, entry));
  const auto stopped = vault_test::stoppedInHolderTable(name);
  ASSERT_TRUE(stopped);
  vault_test::ForkedChild locker([&](vault_test::ForkedChild&) {
    const std::string raised = vault_test::raisedText([] { SyncSetLock lock(kDir); });
    return raised.rfind(timedOut(kDir) + ": the named object's entry " + entry + " could not be opened in time", 0) == 0
               ? 0
               : 1;
  });
  EXPECT_EQ(locker.wait_for(30), 0);
  stopped->kill();
  stopped->wait();
  EXPECT_EQ(lockInChild(), 0);
}

}  // namespace
