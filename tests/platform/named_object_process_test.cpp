// Named objects between processes of other accounts and of other PID
// namespaces, and at names where what is found is no whole entry: entries
// live where only the vault's accounts write and appear whole, nothing found
// is replaced, and a holder whose ids another namespace numbers is never
// judged gone.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/read_write_lock.h"
#include "platform/environment.h"
#include "platform/file_mapping.h"
#include "platform/futex.h"
#include "platform/last_error.h"
#include "platform/robust_mutex.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"
#include "platform/win_time.h"
#include "tests/support/forked_child.h"
#include "tests/support/group_account.h"
#include "tests/support/posix_acl.h"
#include "tests/support/raised_text.h"
#include "tests/support/unmarked_end.h"

namespace {

using vault_test::ForkedChild;
using vault_test::set_acl;

std::string entry_path(const std::string& name) {
  std::string path;
  EXPECT_TRUE(platform::SharedSegment::entry_path(name, path));
  return path;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

using vault_test::become;

// The bytes of a whole entry of this layout (an event's, its holder gone),
// to copy and damage: its header opens with the layout's mark (4 bytes), its
// kind (4) and its payload's size (8).
std::string whole_entry_bytes() {
  const std::string name = "Global\\WholeEntry" + std::to_string(::getpid());
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  const std::string bytes = file_bytes(entry_path(name));
  CloseHandle(event);
  return bytes;
}

// A bound socket at `path`.
bool make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

// What no vault process makes, at a vault name (a fault, or an account of
// the vault's that erred): refused by every opener with an error that names
// the entry, never read past what the file holds, never waited on, never
// removed or replaced, nothing made through a link. Each opener runs in a
// child, so that a crash (SIGBUS, SIGSEGV) or a hang shows as its exit code.
TEST(NamedObjectProcessTest, WhatIsNoWholeEntryAtANameIsRefusedNamingIt) {
  const std::string whole = whole_entry_bytes();
  ASSERT_GE(whole.size(), 8192u);
  std::string huge = whole;
  const std::uint64_t most = ~std::uint64_t{0} - 4096;
  std::memcpy(&huge[8], &most, sizeof most);
  std::string past_end = whole;
  const std::uint64_t more = whole.size();
  std::memcpy(&past_end[8], &more, sizeof more);
  std::string other_layout = whole;
  other_layout[0] ^= 0x7f;

  const struct {
    const char* name;
    std::function<bool(const std::string&)> place;
    DWORD error;
  } cases[] = {
      {"Global\\AFolder", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; },
       ERROR_INVALID_HANDLE},
      {"Global\\ASocket", make_socket, ERROR_INVALID_HANDLE},
      {"Global\\AFifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
       ERROR_INVALID_HANDLE},
      {"Global\\ALink",
       [](const std::string& path) { return ::symlink((path + ".target").c_str(), path.c_str()) == 0; },
       ERROR_INVALID_HANDLE},
      {"Global\\AnEmptyFile", [](const std::string& path) { return write_bytes(path, ""); }, ERROR_INVALID_DATA},
      {"Global\\ACutEntry", [&](const std::string& path) { return write_bytes(path, whole.substr(0, 100)); },
       ERROR_INVALID_DATA},
      {"Global\\AHugeSize", [&](const std::string& path) { return write_bytes(path, huge); }, ERROR_INVALID_DATA},
      {"Global\\ASizePastItsEnd", [&](const std::string& path) { return write_bytes(path, past_end); },
       ERROR_INVALID_DATA},
      {"Global\\AnotherLayout", [&](const std::string& path) { return write_bytes(path, other_layout); },
       ERROR_INVALID_DATA},
  };
  for (const auto& c : cases) {
    const std::string entry = entry_path(c.name);
    ASSERT_TRUE(c.place(entry)) << c.name;
    struct stat placed;
    ASSERT_EQ(0, ::lstat(entry.c_str(), &placed)) << c.name;
    for (const bool create : {true, false}) {
      ForkedChild opener([&](ForkedChild&) {
        HANDLE handle = create ? CreateEventA(nullptr, TRUE, FALSE, c.name) : OpenEventA(SYNCHRONIZE, FALSE, c.name);
        const DWORD error = GetLastError();
        if (handle) return 100;
        if (platform::named_object_reason(error).find(entry) == std::string::npos) return 101;
        return static_cast<int>(error);
      });
      EXPECT_EQ(static_cast<int>(c.error), opener.wait_for(60)) << c.name << (create ? ", created" : ", opened");
    }
    struct stat after;
    EXPECT_EQ(0, ::lstat(entry.c_str(), &after)) << c.name;  // left as it was
    EXPECT_EQ(placed.st_ino, after.st_ino) << c.name;
    EXPECT_NE(0, ::lstat((entry + ".target").c_str(), &after)) << c.name;  // nothing made through a link
  }
}

// The reader/writer lock's refusals name the entry that refused them: a
// folder at each of its names in turn.
TEST(NamedObjectProcessTest, TheReaderWriterLocksRefusalsNameTheEntry) {
  for (const char* object : {"RdWrLockSemaphore_", "RdWrLockMutex_", "RdWrLockHoldersMutex_", "RdWrLockState_"}) {
    const std::string entry = entry_path("Global\\" + std::string(object) + "Refused");
    ASSERT_EQ(0, ::mkdir(entry.c_str(), 0700)) << object;
    const std::string raised = vault_test::raisedText([] { ReadWriteLock lock("Refused"); });
    EXPECT_NE(std::string::npos, raised.find(entry + " is a folder")) << raised;
    ::rmdir(entry.c_str());
  }
}

using vault_test::group_account;

// A folder for the entries that the vault's group may write, as root makes
// it for VAULT_IPC_GROUP; removed at the end.
struct GroupFolder {
  std::string path = "/dev/shm/vault-test-group-XXXXXX";
  explicit GroupFolder(gid_t group) {
    if (!::mkdtemp(&path[0]) || ::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), 0770) != 0) path.clear();
  }
  ~GroupFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  // Makes this process one of the vault's that use it.
  void use() const {
    ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
    ::setenv("VAULT_IPC_DIR", path.c_str(), 1);
  }
};

// An entry that another account of the vault's group (VAULT_IPC_GROUP)
// made in the group's folder is shared: nothing in that folder is judged
// by who made it. An account outside the group makes nothing there and
// opens nothing of it.
TEST(NamedObjectProcessTest, AnEntryOfTheVaultsGroupIsSharedAndNoOtherAccountReachesIt) {
  passwd other;
  gid_t group_id = 0;
  if (!group_account(other, group_id)) GTEST_SKIP() << "needs root and the account nobody of the group nogroup";
  const GroupFolder folder(group_id);
  ASSERT_FALSE(folder.path.empty());
  const char kName[] = "Global\\GroupMade";
  ForkedChild maker([&](ForkedChild& self) {
    folder.use();
    if (!become(other)) return 1;
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, kName);
    if (!made) return 2;
    self.ready_and_wait();
    // Root's SetEvent reached the object this account made.
    return WaitForSingleObject(made, 0) == WAIT_OBJECT_0 && CloseHandle(made) ? 0 : 3;
  });
  ASSERT_TRUE(maker.await_ready());
  const std::string entry = folder.path + "/" + entry_path(kName).substr(platform::ipc_dir().size() + 1);
  struct stat made;
  ASSERT_EQ(0, ::stat(entry.c_str(), &made));
  ForkedChild opener([&](ForkedChild&) {
    folder.use();
    HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, kName);
    if (!handle) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 2;
    return SetEvent(handle) && CloseHandle(handle) ? 0 : 3;
  });
  EXPECT_EQ(0, opener.wait_for(60));
  // Outside the group: refused at the folder, whether it makes or opens.
  for (const bool create : {true, false}) {
    ForkedChild outsider([&](ForkedChild&) {
      ::setenv("VAULT_IPC_DIR", folder.path.c_str(), 1);
      if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(other.pw_uid) != 0) return 100;
      HANDLE handle = create ? CreateEventA(nullptr, TRUE, FALSE, kName) : OpenEventA(SYNCHRONIZE, FALSE, kName);
      const DWORD error = GetLastError();
      if (handle) return 101;
      return platform::named_object_reason(error).find(folder.path) == std::string::npos ? 102
                                                                                         : static_cast<int>(error);
    });
    EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), outsider.wait_for(60)) << (create ? "made" : "opened");
  }
  struct stat after;
  ASSERT_EQ(0, ::stat(entry.c_str(), &after));
  EXPECT_EQ(made.st_ino, after.st_ino);
  maker.go();
  EXPECT_EQ(0, maker.wait_for(60));
}

// An entry that root made and that an account of the vault's group closes
// last. Where the group may write the folder, that account removes it, and
// its next open makes the name afresh. A sticky folder, where it could not,
// is refused at root's first open, naming it. Where that account may not
// write the folder, the entry stays marked for removal: its next open of
// the name is refused at once, naming the entry and the error, and root's
// next open finishes the removal. (Before, both folders kept the entry, and
// every open of that account failed with 170 after a thousand rounds,
// "removed or made again by other processes".)
TEST(NamedObjectProcessTest, AnEntryRootMadeThatTheVaultsGroupClosesLastIsRemovedOrItsRefusalNamed) {
  passwd other;
  gid_t group_id = 0;
  if (!group_account(other, group_id)) GTEST_SKIP() << "needs root and the account nobody of the group nogroup";
  const char kName[] = "Global\\RootMadeGroupClosed";
  const struct {
    mode_t mode;
    DWORD made;      // root's make
    DWORD reopened;  // the group's open after its close
    const char* named;
  } kCases[] = {
      {0770, ERROR_SUCCESS, ERROR_SUCCESS, ""},
      {01770, ERROR_ACCESS_DENIED, ERROR_SUCCESS, "has the sticky bit"},
      {0750, ERROR_SUCCESS, ERROR_ACCESS_DENIED, "Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "mode " << std::oct << c.mode);
    const GroupFolder folder(group_id);
    ASSERT_FALSE(folder.path.empty());
    ASSERT_EQ(0, ::chmod(folder.path.c_str(), c.mode));
    const std::string entry = folder.path + "/" + entry_path(kName).substr(platform::ipc_dir().size() + 1);
    // Whether the refusal of `error` names `what` and `why`.
    const auto names = [](DWORD error, const std::string& what, const std::string& why) {
      const std::string reason = platform::named_object_reason(error);
      return reason.find(what) != std::string::npos && reason.find(why) != std::string::npos;
    };
    ForkedChild maker([&](ForkedChild& self) {
      folder.use();
      HANDLE made = CreateMutexA(nullptr, FALSE, kName);
      if (!made) return names(GetLastError(), folder.path, c.named) ? static_cast<int>(GetLastError()) : 101;
      self.ready_and_wait();
      return CloseHandle(made) ? 0 : 102;
    });
    const bool made = maker.await_ready();
    EXPECT_EQ(c.made == ERROR_SUCCESS, made);
    if (!made) {
      EXPECT_EQ(static_cast<int>(c.made), maker.wait_for(60));
    }
    if (made != (c.made == ERROR_SUCCESS)) maker.go();
    if (c.made != ERROR_SUCCESS) continue;
    ForkedChild closer([&](ForkedChild& self) {
      folder.use();
      if (!become(other)) return 100;
      HANDLE opened = CreateMutexA(nullptr, FALSE, kName);
      if (!opened || GetLastError() != ERROR_ALREADY_EXISTS) return 101;
      self.ready_and_wait();
      if (!CloseHandle(opened)) return 102;  // the last handle
      HANDLE again = CreateMutexA(nullptr, FALSE, kName);
      if (again) return GetLastError() == ERROR_SUCCESS && CloseHandle(again) ? 0 : 103;
      return names(GetLastError(), entry, c.named) ? static_cast<int>(GetLastError()) : 104;
    });
    ASSERT_TRUE(closer.await_ready());
    maker.go();
    EXPECT_EQ(0, maker.wait_for(60));
    closer.go();
    EXPECT_EQ(static_cast<int>(c.reopened), closer.wait_for(60));
    ForkedChild root([&](ForkedChild&) {
      folder.use();
      HANDLE made = CreateMutexA(nullptr, FALSE, kName);
      return made && GetLastError() == ERROR_SUCCESS && CloseHandle(made) ? 0 : 1;
    });
    EXPECT_EQ(0, root.wait_for(60)) << "root's open made the name afresh";
  }
}

// The look over the entries at a process's first object removes the whole
// entries of this layout whose holders have all gone, and passes by the
// rest unchanged: what is no whole entry, and entries of another layout.
TEST(NamedObjectProcessTest, TheLookOverEntriesPassesByWhatIsNoWholeEntryOfThisLayout) {
  const char kLeft[] = "Global\\LeftWhole";
  ForkedChild maker([&](ForkedChild&) {
    if (!CreateEventA(nullptr, TRUE, FALSE, kLeft)) return 1;
    ::_exit(0);  // its handle never closed: the entry stays, its holder gone
  });
  ASSERT_EQ(0, maker.wait());
  const std::string left = entry_path(kLeft);
  const std::string bytes = file_bytes(left);
  ASSERT_FALSE(bytes.empty());
  // The same bytes under another layout's name, and things that are no entry.
  std::string other_layout = left;
  other_layout.replace(other_layout.rfind("L3."), 3, "L2.");
  const std::string cut = entry_path("Global\\LeftCut");
  const std::string folder = entry_path("Global\\LeftFolder");
  ASSERT_TRUE(write_bytes(other_layout, bytes));
  ASSERT_TRUE(write_bytes(cut, bytes.substr(0, 4096)));
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));

  ForkedChild next([](ForkedChild&) {
    HANDLE other = CreateSemaphoreA(nullptr, 0, 1, "Global\\Unrelated");
    return other && CloseHandle(other) ? 0 : 1;
  });
  EXPECT_EQ(0, next.wait_for(60));
  struct stat st;
  EXPECT_NE(0, ::stat(left.c_str(), &st));
  EXPECT_TRUE(file_bytes(other_layout) == bytes);
  EXPECT_EQ(bytes.substr(0, 4096), file_bytes(cut));
  EXPECT_EQ(0, ::stat(folder.c_str(), &st));
  ::unlink(other_layout.c_str());
  ::unlink(cut.c_str());
  ::rmdir(folder.c_str());
}

// In memory that the openers of one name share.
struct OpenersShare {
  pthread_barrier_t made;   // the coordinator and the maker, before the maker makes
  pthread_barrier_t start;  // the coordinator and the openers
  pthread_barrier_t end;    // everyone
  std::atomic<int> inside;
  std::atomic<int> shared;  // times a holder found another inside
  std::atomic<int> failed;  // opens or waits that failed
};

// Opens the name, holds its mutex a moment and closes it, counting what went wrong.
void open_and_hold(OpenersShare& share, const char* name) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  const DWORD waited = mutex ? WaitForSingleObject(mutex, 20000) : WAIT_FAILED;
  if (waited != WAIT_OBJECT_0) {
    ++share.failed;
  } else {
    if (share.inside.fetch_add(1) != 0) ++share.shared;
    ::usleep(100);
    share.inside.fetch_sub(1);
    if (!ReleaseMutex(mutex)) ++share.failed;
  }
  if (mutex && !CloseHandle(mutex)) ++share.failed;
}

// Until `child` stops (true), or ends or a minute passes (false).
bool stopped(pid_t child) {
  for (int waited = 0; waited < 60000; ++waited) {
    int status = 0;
    const pid_t seen = ::waitpid(child, &status, WNOHANG | WUNTRACED);
    if (seen == child) return WIFSTOPPED(status);
    if (seen < 0) return false;
    ::usleep(1000);
  }
  return false;
}

// Eight processes open one mutex's name at once, round after round, over
// each leftover that can be at the name or beside it, and never are two of
// them inside at once: a maker stopped after it made its entry and before
// it linked it, let go as the round starts; an entry whose every holder (an
// account of the vault's group) was killed, which the openers race to
// remove and make anew; an entry of another layout beside it. (Two hundred
// rounds each: the code before this design shared the lock in most rounds
// over a half-made entry, and in a few of each hundred over one replaced.)
TEST(NamedObjectProcessTest, EightOpenersAtOnceOverEachLeftoverNeverShareTheLock) {
  constexpr int kOpeners = 8, kRounds = 200;
  passwd other = {};
  gid_t group_id = 0;
  const bool accounts = group_account(other, group_id);
  const GroupFolder folder(group_id);
  enum class Leftover { StoppedMaker, HoldersKilled, OtherLayout };
  const char* const kLeftovers[] = {"a maker stopped before its link", "holders killed", "another layout beside"};
  for (const Leftover leftover : {Leftover::StoppedMaker, Leftover::HoldersKilled, Leftover::OtherLayout}) {
    const char* label = kLeftovers[static_cast<int>(leftover)];
    if (leftover == Leftover::HoldersKilled && !accounts) continue;
    const bool maker = leftover == Leftover::StoppedMaker;
    auto* share = static_cast<OpenersShare*>(
        ::mmap(nullptr, sizeof(OpenersShare), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(share));
    pthread_barrierattr_t shared;
    ::pthread_barrierattr_init(&shared);
    ::pthread_barrierattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
    ::pthread_barrier_init(&share->made, &shared, 2);
    ::pthread_barrier_init(&share->start, &shared, kOpeners + 1);
    ::pthread_barrier_init(&share->end, &shared, kOpeners + 1 + (maker ? 1 : 0));
    const std::string name = "Global\\EightOpeners" + std::to_string(static_cast<int>(leftover));
    // The whole run in a child, whose children the openers and the maker are.
    ForkedChild run([&](ForkedChild&) {
      if (accounts) folder.use();
      const std::string entry = entry_path(name);
      std::string left;  // what each round starts from at the name, or beside it
      std::string beside = entry;
      if (leftover == Leftover::HoldersKilled) {
        ForkedChild holder([&](ForkedChild&) {
          return become(other) && CreateMutexA(nullptr, FALSE, name.c_str()) ? 0 : 1;  // never closed
        });
        if (holder.wait() != 0) return 1;
        left = file_bytes(entry);
        beside += ".left";
      } else if (leftover == Leftover::OtherLayout) {
        HANDLE made = CreateMutexA(nullptr, FALSE, name.c_str());
        left = file_bytes(entry);
        beside.replace(beside.rfind("L3."), 3, "L2.");
        if (!made || !CloseHandle(made) || !write_bytes(beside, left)) return 2;
      }
      std::vector<std::unique_ptr<ForkedChild>> openers;
      for (int i = 0; i < kOpeners; ++i) {
        openers.emplace_back(new ForkedChild([&](ForkedChild&) {
          for (int round = 0; round < kRounds; ++round) {
            ::pthread_barrier_wait(&share->start);
            open_and_hold(*share, name.c_str());
            ::pthread_barrier_wait(&share->end);
          }
          return 0;
        }));
      }
      std::unique_ptr<ForkedChild> stopping;
      if (maker) {
        stopping.reset(new ForkedChild([&](ForkedChild&) {
          static bool armed = false;
          platform::set_segment_step_hook([](const char* step) {
            if (std::strcmp(step, "made") != 0) return;
            if (armed) ::raise(SIGSTOP);
            armed = false;
          });
          for (int round = 0; round < kRounds; ++round) {
            ::pthread_barrier_wait(&share->made);
            armed = true;
            open_and_hold(*share, name.c_str());
            ::pthread_barrier_wait(&share->end);
          }
          return 0;
        }));
      }
      int failures = 0;
      for (int round = 0; round < kRounds; ++round) {
        if (maker) {
          ::pthread_barrier_wait(&share->made);
          failures += stopped(stopping->pid()) ? 0 : 1;
        } else if (leftover == Leftover::HoldersKilled) {
          // The killed holder's entry, put back whole as it left it.
          if (!write_bytes(beside, left) || ::chown(beside.c_str(), other.pw_uid, other.pw_gid) != 0 ||
              ::rename(beside.c_str(), entry.c_str()) != 0) {
            ++failures;
          }
        }
        ::pthread_barrier_wait(&share->start);
        if (maker) ::kill(stopping->pid(), SIGCONT);
        ::pthread_barrier_wait(&share->end);
      }
      for (auto& opener : openers) failures += opener->wait_for(60) != 0;
      if (stopping) failures += stopping->wait_for(60) != 0;
      if (leftover == Leftover::OtherLayout) {
        failures += file_bytes(beside) == left ? 0 : 1;  // never met, never removed
        ::unlink(beside.c_str());
      }
      return failures;
    });
    EXPECT_EQ(0, run.wait_for(120)) << label;
    EXPECT_EQ(0, share->shared.load()) << label;
    EXPECT_EQ(0, share->failed.load()) << label;
    ::munmap(share, sizeof(OpenersShare));
  }
}

// A maker killed after it made its entry and before it linked it leaves
// nothing at the name: the next opener makes the object afresh.
TEST(NamedObjectProcessTest, AMakerKilledBeforeItsLinkLeavesNothing) {
  const char kName[] = "Global\\KilledMaker";
  ForkedChild maker([&](ForkedChild&) {
    platform::set_segment_step_hook([](const char* step) {
      if (std::strcmp(step, "made") == 0) ::raise(SIGSTOP);
    });
    return CreateEventA(nullptr, TRUE, FALSE, kName) ? 0 : 1;
  });
  ASSERT_TRUE(stopped(maker.pid()));
  maker.kill();
  maker.wait();
  struct stat st;
  EXPECT_NE(0, ::lstat(entry_path(kName).c_str(), &st));
  HANDLE made = CreateEventA(nullptr, TRUE, FALSE, kName);
  EXPECT_NE(nullptr, made);
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  CloseHandle(made);
}

// A close killed after it marked its entry deleted and before it unlinked
// it leaves no name refused for good: the next opener, and the look over
// the entries at a process's start, finish the removal. (Before, every
// later open looped a thousand times and failed with 170.)
TEST(NamedObjectProcessTest, ACloseKilledBetweenTheMarkAndTheUnlinkLeavesTheNameOpenable) {
  for (const bool by_opener : {true, false}) {
    const std::string name = std::string("Global\\HalfRemoved") + (by_opener ? "Open" : "Look");
    ForkedChild closer([&](ForkedChild&) {
      HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
      platform::set_segment_step_hook([](const char* step) {
        if (std::strcmp(step, "marked") == 0) ::raise(SIGSTOP);
      });
      return mutex && CloseHandle(mutex) ? 0 : 1;
    });
    ASSERT_TRUE(stopped(closer.pid()));
    closer.kill();
    closer.wait();
    struct stat st;
    ASSERT_EQ(0, ::lstat(entry_path(name).c_str(), &st)) << "the marked entry is still linked";
    ForkedChild next([&](ForkedChild&) {
      if (!by_opener) {
        // The look over the entries at this process's first object.
        HANDLE other = CreateEventA(nullptr, TRUE, FALSE, "Global\\HalfRemovedOther");
        struct stat left;
        if (!other || ::lstat(entry_path(name).c_str(), &left) == 0) return 1;
      }
      const DWORD before = GetTickCount();
      HANDLE mutex = platform::open_mutex(name.c_str(), true, platform::deadline_after(5000));
      if (!mutex) return 10 + static_cast<int>(GetLastError() % 100);
      if (GetLastError() != ERROR_SUCCESS) return 3;  // made afresh
      const DWORD waited = WaitForSingleObject(mutex, 0);
      if (waited != WAIT_OBJECT_0 || !ReleaseMutex(mutex) || !CloseHandle(mutex)) return 4;
      return GetTickCount() - before < 4000 ? 0 : 5;
    });
    EXPECT_EQ(0, next.wait_for(60)) << (by_opener ? "opened" : "looked over at start");
  }
}

// Whether the process `pid` has ended (a zombie, or reaped).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t state = line.rfind(')');
  return state != std::string::npos && state + 2 < line.size() && (line[state + 2] == 'Z' || line[state + 2] == 'X');
}

// In memory that the openers of the killing test share.
struct KilledOpeners {
  static constexpr int kNames = 4, kOpeners = 8;
  std::atomic<std::int32_t> owner[kNames];  // the process inside each name's lock
  std::atomic<int> closing[kOpeners];       // each opener inside CloseHandle
  std::atomic<int> shared;                  // a holder found another inside
  std::atomic<int> failed;                  // an open, wait or close failed
  std::atomic<int> rounds;                  // rounds done in all
};

// Opener `slot` of `share`: opens one of the names at random, locks it,
// checks that no live process is inside, releases and closes it, for ever.
int open_lock_close(KilledOpeners& share, int slot, unsigned seed) {
  const std::int32_t me = ::getpid();
  unsigned state = seed;
  for (;;) {
    state = state * 1103515245u + 12345u;
    const int n = static_cast<int>((state >> 16) % KilledOpeners::kNames);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Global\\Killed" + std::to_string(n)).c_str());
    const DWORD waited = mutex ? WaitForSingleObject(mutex, 20000) : WAIT_FAILED;
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) {
      std::int32_t none = 0;
      // Abandoned: its owner was killed inside.
      if (waited == WAIT_ABANDONED_0) {
        share.owner[n].store(me);
      } else if (!share.owner[n].compare_exchange_strong(none, me)) {
        // A killed owner's entry, its every holder gone, is removed and made
        // afresh: the lock is new, not shared with the dead.
        if (!ended(none)) ++share.shared;
        share.owner[n].store(me);
      }
      if ((state >> 8) % 4 == 0) ::usleep(50);
      share.owner[n].store(0);
      if (!ReleaseMutex(mutex)) ++share.failed;
    } else {
      ++share.failed;
    }
    share.closing[slot].store(1);
    if (mutex && !CloseHandle(mutex)) ++share.failed;
    share.closing[slot].store(0);
    ++share.rounds;
  }
}

// Eight processes open, lock, check, release and close four names, round
// after round, while one of them is killed every few milliseconds and
// replaced: half of the kills anywhere (an open, a wait, a release, inside
// an entry's holder table), half aimed at a close, where the last holder
// removes the entry. Never are two live processes inside one name's lock,
// no open fails, and at the end every name opens and locks at once.
TEST(NamedObjectProcessTest, EightOpenersKilledAtRandomLeaveNoNameBrokenAndNeverShare) {
  constexpr int kOpeners = KilledOpeners::kOpeners;
  // Five hundred rounds each keep the test within seconds on two loaded
  // cores; their aimed kills broke a name of the code before in most runs.
  constexpr int kRounds = 500;
  auto* share = static_cast<KilledOpeners*>(
      ::mmap(nullptr, sizeof(KilledOpeners), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(share));
  new (share) KilledOpeners();
  auto start = [&](int slot, unsigned seed) {
    return std::unique_ptr<ForkedChild>(
        new ForkedChild([&, slot, seed](ForkedChild&) { return open_lock_close(*share, slot, seed); }));
  };
  std::vector<std::unique_ptr<ForkedChild>> openers;
  unsigned seed = static_cast<unsigned>(::getpid());
  for (int i = 0; i < kOpeners; ++i) openers.push_back(start(i, seed + i));
  int kills = 0;
  while (share->rounds.load() < kOpeners * kRounds) {
    seed = seed * 1103515245u + 12345u;
    const int slot = static_cast<int>((seed >> 16) % kOpeners);
    if (seed & 0x100) {
      ::usleep(2000 + (seed >> 4) % 3000);
    } else {
      // Aimed: killed once it is seen inside a close, or after 5 ms.
      for (int spin = 0; spin < 5000 && share->closing[slot].load() == 0; ++spin) {
        if (spin % 64 == 63) ::usleep(1);
      }
    }
    openers[slot]->kill();
    openers[slot]->wait();
    share->closing[slot].store(0);
    ++kills;
    openers[slot] = start(slot, seed);
  }
  for (auto& one : openers) {
    one->kill();
    one->wait();
  }
  EXPECT_EQ(0, share->shared.load()) << kills << " kills";
  EXPECT_EQ(0, share->failed.load()) << kills << " kills";
  ForkedChild after([&](ForkedChild&) {
    for (int n = 0; n < KilledOpeners::kNames; ++n) {
      HANDLE mutex =
          platform::open_mutex(("Global\\Killed" + std::to_string(n)).c_str(), true, platform::deadline_after(5000));
      const DWORD waited = mutex ? WaitForSingleObject(mutex, 5000) : WAIT_FAILED;
      if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) return 1 + n;
      if (!ReleaseMutex(mutex) || !CloseHandle(mutex)) return 10 + n;
    }
    return 0;
  });
  EXPECT_EQ(0, after.wait_for(60)) << kills << " kills";
  ::munmap(share, sizeof(KilledOpeners));
}

// A mutex made with an initial owner is owned before its name is linked:
// no other process takes it first, and only the call that made it owns it.
TEST(NamedObjectProcessTest, AnInitialOwnerOwnsTheMutexBeforeAnyOtherProcessCanTakeIt) {
  const char kName[] = "Global\\InitialOwner";
  ForkedChild maker([&](ForkedChild& self) {
    platform::set_segment_step_hook([](const char* step) {
      if (std::strcmp(step, "linked") == 0) ::raise(SIGSTOP);
    });
    HANDLE mutex = CreateMutexA(nullptr, TRUE, kName);
    if (!mutex || GetLastError() != ERROR_SUCCESS) return 1;
    self.ready_and_wait();
    return ReleaseMutex(mutex) && CloseHandle(mutex) ? 0 : 2;
  });
  ASSERT_TRUE(stopped(maker.pid()));
  // Linked, the maker stopped: another process finds the mutex taken, and a
  // second maker with an initial owner is told it exists and owns nothing.
  ForkedChild other([&](ForkedChild&) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, kName);
    if (!mutex || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    if (ReleaseMutex(mutex) || GetLastError() != ERROR_NOT_OWNER) return 2;
    return WaitForSingleObject(mutex, 200) == WAIT_TIMEOUT && CloseHandle(mutex) ? 0 : 3;
  });
  EXPECT_EQ(0, other.wait_for(60));
  ::kill(maker.pid(), SIGCONT);
  ASSERT_TRUE(maker.await_ready());
  maker.go();
  EXPECT_EQ(0, maker.wait_for(60));
}

// Whether `account`, in a process of its own, cannot open the entry at
// `path` to write it (always so where this process may not become it).
// With `reachable`, it must see the entry, so that the refusal is the
// entry's own and not a folder's on the way.
bool writes_no_entry(const passwd& account, const std::string& path, bool reachable) {
  if (::geteuid() != 0) return true;
  ForkedChild other([&](ForkedChild&) {
    if (!become(account)) return 1;
    struct stat st;
    if (reachable && ::stat(path.c_str(), &st) != 0) return 2;
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 && errno == EACCES ? 0 : 3;
  });
  return other.wait_for(60) == 0;
}

// How many names the folder at `path` holds; -1 where it cannot be listed.
int names_in(const std::string& path) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) ++count;
  return error ? -1 : count;
}

// The named objects' folder is trusted only where no other account can
// rename or replace it, or keep an entry from being removed: a relative
// VAULT_IPC_DIR (one folder per working folder), a folder above it that
// another account may write (by its mode bits or its ACL), an ACL on the
// folder itself that lets another account or group write, the sticky bit
// on a folder that others write, a link on the way, and a folder renamed
// away or removed and made again under its process are each refused,
// naming the folder (and the account), and nothing is made in their place.
// So is a folder that hands another the right to write what is made in it
// (a default ACL, a setgid bit of another group). What the ACL does not let
// others do (an entry its mask takes write from, the owning group's entry
// without write, the vault's group and root) passes, and so does a sticky
// folder that only root writes. Where a mutex is made, nobody may not write
// its entry, whatever the maker's own group. A folder missing is made by
// the first open, the vault's group given by name or not.
TEST(NamedObjectProcessTest, AFolderThatAnotherAccountOrAWorkingFolderCouldSplitIsRefused) {
  const std::string base = std::string(std::getenv("VAULT_ROOT")) + "/folders";
  ASSERT_EQ(0, ::mkdir(base.c_str(), 0755));
  const passwd* nobody = ::getpwnam("nobody");
  struct Case {
    const char* label;
    std::function<std::string()> set_up;  // the VAULT_IPC_DIR to use
    DWORD error;                          // ERROR_SUCCESS: accepted, and nobody may not write the entry
    std::string named;                    // what the reason names
    bool reachable = false;               // whether nobody may see the entry
  };
  const std::string open_above = base + "/open";
  const std::string linked = base + "/linked";
  std::vector<Case> cases = {
      {"relative", [&] { return ::chdir(base.c_str()) == 0 ? "relative-ipc" : ""; }, ERROR_BAD_PATHNAME,
       "relative-ipc"},
      {"written by all above",
       [&] {
         return ::mkdir(open_above.c_str(), 0777) == 0 && ::chmod(open_above.c_str(), 0777) == 0 ? open_above + "/ipc"
                                                                                                 : "";
       },
       ERROR_ACCESS_DENIED, open_above},
      {"a link", [&] { return ::symlink(base.c_str(), linked.c_str()) == 0 ? linked : ""; }, ERROR_ACCESS_DENIED,
       "is a symbolic link"},
      {"a link above", [&] { return linked + "/ipc"; }, ERROR_ACCESS_DENIED, linked + ", which is a symbolic link"},
      // A group given by name is looked up after the folder's open failed:
      // that open's error, not the lookup's, says what to do.
      {"a link, the vault's group given by name",
       [&] {
         ::setenv("VAULT_IPC_GROUP", "daemon", 1);
         return linked;
       },
       ERROR_ACCESS_DENIED, "is a symbolic link"},
      {"made where missing, the vault's group given by name",
       [&] {
         ::setenv("VAULT_IPC_GROUP", "daemon", 1);
         return base + "/missing";
       },
       ERROR_SUCCESS, ""},
      // No one but root writes it: nothing another made is left to remove.
      {"a root-only sticky folder",
       [&] {
         return ::mkdir((base + "/sticky-own").c_str(), 0700) == 0 &&
                        ::chmod((base + "/sticky-own").c_str(), 01700) == 0
                    ? base + "/sticky-own"
                    : "";
       },
       ERROR_SUCCESS, ""},
  };
  // A folder of `mode` at `path` with the access ACL `acl`: the VAULT_IPC_DIR
  // `path` + `below`, or "" where it could not be made. Root's group (the
  // creator's), or with `others` one that is not the vault's, where root may
  // give it one.
  const auto acl_folder = [](const std::string& path, mode_t mode, const std::string& acl, const std::string& below,
                             bool others = false) {
    if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) return std::string();
    if (others && ::geteuid() == 0 && ::chown(path.c_str(), static_cast<uid_t>(-1), 4245) != 0) return std::string();
    return set_acl(path, acl) ? path + below : std::string();
  };
  const std::string probe = base + "/probe";
  const bool acls = ::mkdir(probe.c_str(), 0700) == 0 && set_acl(probe, "u::rwx,u:4242:rwx,g::---,m::rwx,o::---");
  ::rmdir(probe.c_str());
  if (acls) {
    const std::string above = base + "/acl-above", own = base + "/acl-own", grouped = base + "/acl-group";
    const std::string masked = base + "/acl-masked", group_read = base + "/acl-group-read";
    const std::string vaults = base + "/acl-vaults";
    cases.insert(
        cases.end(),
        {{"an ACL above lets an account write",
          [=] { return acl_folder(above, 0755, "u::rwx,u:4242:rwx,g::r-x,m::rwx,o::r-x", "/ipc"); },
          ERROR_ACCESS_DENIED, above + ", which lets account 4242 write"},
         {"an ACL on the folder lets an account write",
          [=] { return acl_folder(own, 0700, "u::rwx,u:4242:rwx,g::---,m::rwx,o::---", ""); }, ERROR_ACCESS_DENIED,
          own + " lets account 4242 write"},
         {"an ACL on the folder lets another group write",
          [=] {
            ::setenv("VAULT_IPC_GROUP", "4243", 1);
            return acl_folder(grouped, 0700, "u::rwx,g::---,g:4243:rwx,g:4244:rwx,m::rwx,o::---", "");
          },
          ERROR_ACCESS_DENIED, grouped + " lets group 4244 write"},
         {"an ACL whose mask takes write from an account",
          [=] { return acl_folder(masked, 0700, "u::rwx,u:4242:rwx,g::---,m::r-x,o::---", ""); }, ERROR_SUCCESS, ""},
         {"an ACL whose mask, not its owning group, writes",
          [=] { return acl_folder(group_read, 0700, "u::rwx,u:0:rwx,g::r-x,m::rwx,o::---", "", true); }, ERROR_SUCCESS,
          ""},
         {"an ACL for root and the vault's group",
          [=] {
            ::setenv("VAULT_IPC_GROUP", "4243", 1);
            return acl_folder(vaults, 0700, "u::rwx,u:0:rwx,g::---,g:0:rwx,g:4243:rwx,m::rwx,o::---", "");
          },
          ERROR_SUCCESS, ""}});
  }
  std::string run_folder;  // made for the hint of a folder in /run; removed at the end
  if (::geteuid() == 0 && nobody) {
    const std::string theirs = base + "/theirs";
    cases.push_back({"another account's above",
                     [&, theirs] {
                       return ::mkdir(theirs.c_str(), 0755) == 0 && ::chown(theirs.c_str(), nobody->pw_uid, 0) == 0
                                  ? theirs + "/ipc"
                                  : "";
                     },
                     ERROR_ACCESS_DENIED, theirs});
    // The vault's group may write it, but a process of one vault account
    // could not remove an entry that another made.
    const std::string sticky = base + "/sticky";
    cases.push_back({"a sticky folder of the vault's group",
                     [&, sticky] {
                       ::setenv("VAULT_IPC_GROUP", "4243", 1);
                       return ::mkdir(sticky.c_str(), 0700) == 0 && ::chown(sticky.c_str(), 0, 4243) == 0 &&
                                      ::chmod(sticky.c_str(), 01770) == 0
                                  ? sticky
                                  : "";
                     },
                     ERROR_ACCESS_DENIED, sticky + " has the sticky bit"});
    // Not made by a vault account that may not: the refusal says how to have
    // this folder made, and in /run how to keep it.
    const passwd account = *nobody;
    cases.push_back({"an account that may not make it",
                     [&, account] {
                       const bool reachable = ::chmod(std::getenv("VAULT_ROOT"), 0755) == 0;
                       return reachable && become(account) ? base + "/ipc" : "";
                     },
                     ERROR_ACCESS_DENIED, "tmpfiles.d line such as 'd " + base + "/ipc 0770 root"});
    // What the folder hands down to what is made in it, where another
    // account may reach the entries (0711): a default ACL, a setgid bit of
    // another group, the maker's own group.
    const struct group* nogroup = ::getgrnam("nogroup");
    const std::string handing = base + "/default-acl", setgid = base + "/setgid", grouped = base + "/grouped";
    if (acls) {
      const std::string acl = "u::rwx,u:" + std::to_string(nobody->pw_uid) + ":rw-,g::--x,m::rwx,o::--x";
      cases.push_back({"a default ACL that lets another account write, on a 0711 folder",
                       [=] {
                         return ::mkdir(handing.c_str(), 0711) == 0 && set_acl(handing, acl, ACL_TYPE_DEFAULT) ? handing
                                                                                                               : "";
                       },
                       ERROR_ACCESS_DENIED,
                       handing + " lets account " + std::to_string(nobody->pw_uid) + " write what is made in it"});
    }
    if (nogroup) {
      const gid_t other = nogroup->gr_gid;
      cases.push_back({"a setgid folder of another group",
                       [=] {
                         return ::mkdir(setgid.c_str(), 0711) == 0 && ::chown(setgid.c_str(), 0, other) == 0 &&
                                        ::chmod(setgid.c_str(), 02711) == 0
                                    ? setgid
                                    : "";
                       },
                       ERROR_ACCESS_DENIED, setgid + " has the setgid bit for group " + std::to_string(other)});
      cases.push_back({"a process whose group is not the vault's, in a 0711 folder",
                       [=] {
                         return ::chmod(std::getenv("VAULT_ROOT"), 0711) == 0 && ::mkdir(grouped.c_str(), 0711) == 0 &&
                                        ::chmod(grouped.c_str(), 0711) == 0 && ::setgroups(0, nullptr) == 0 &&
                                        ::setgid(other) == 0
                                    ? grouped
                                    : "";
                       },
                       ERROR_SUCCESS, "", true});
    }
    run_folder = "/run/vault-test-XXXXXX";
    if (!::mkdtemp(&run_folder[0])) run_folder.clear();
    if (!run_folder.empty() && ::chmod(run_folder.c_str(), 0755) == 0) {
      const std::string in_run = run_folder.substr(std::strlen("/run/")) + "/ipc";
      cases.push_back(
          {"an account that may not make it in /run",
           [&, account] { return become(account) ? run_folder + "/ipc" : ""; }, ERROR_ACCESS_DENIED,
           "RuntimeDirectory=" + in_run + " with RuntimeDirectoryMode=0770, RuntimeDirectoryPreserve=yes and Group="});
    }
  }
  for (const Case& c : cases) {
    ForkedChild child([&](ForkedChild&) {
      const std::string dir = c.set_up();
      if (dir.empty()) return 100;
      ::setenv("VAULT_IPC_DIR", dir.c_str(), 1);
      const std::string made = dir[0] == '/' ? dir : base + "/" + dir;
      const int names = names_in(made);
      if (HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\Split")) {
        if (c.error != ERROR_SUCCESS) return 101;
        if (nobody && !writes_no_entry(*nobody, entry_path("Global\\Split"), c.reachable)) return 104;
        return CloseHandle(mutex) ? 0 : 101;
      }
      const DWORD error = GetLastError();
      if (c.error == ERROR_SUCCESS) return 105;  // refused, with whatever error (0 too)
      const std::string reason = platform::named_object_reason(error);
      if (reason.find(c.named) == std::string::npos) return 102;
      if (names_in(made) != names) return 103;
      return static_cast<int>(error);
    });
    EXPECT_EQ(static_cast<int>(c.error), child.wait_for(60)) << c.label;
  }
  if (!run_folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(run_folder, ignored);
  }

  // Renamed away, or removed and made again (as systemd does with a unit's
  // RuntimeDirectory= without RuntimeDirectoryPreserve=yes), while a mutex
  // is held: that process's next opens, of that name and of any other, are
  // refused rather than made in another folder, which a process started
  // after would share.
  for (const bool remade : {false, true}) {
    const std::string used = base + (remade ? "/remade" : "/renamed");
    ForkedChild holder([&](ForkedChild& self) {
      ::setenv("VAULT_IPC_DIR", used.c_str(), 1);
      HANDLE held = CreateMutexA(nullptr, TRUE, "Global\\Held");
      if (!held) return 1;
      self.ready_and_wait();
      for (const char* name : {"Global\\Held", "Global\\Other"}) {
        if (CreateMutexA(nullptr, FALSE, name)) return 2;
        const DWORD error = GetLastError();
        const std::string reason = platform::named_object_reason(error);
        if (error != ERROR_ACCESS_DENIED || reason.find(used) == std::string::npos ||
            reason.find("RuntimeDirectoryPreserve=yes") == std::string::npos) {
          return 3;
        }
      }
      return names_in(used) == (remade ? 0 : -1) ? 0 : 4;
    });
    ASSERT_TRUE(holder.await_ready());
    if (remade) {
      std::error_code error;
      std::filesystem::remove_all(used, error);
      ASSERT_FALSE(error);
      ASSERT_EQ(0, ::mkdir(used.c_str(), 0700));
    } else {
      ASSERT_EQ(0, ::rename(used.c_str(), (used + ".moved").c_str()));
    }
    holder.go();
    EXPECT_EQ(0, holder.wait_for(60)) << (remade ? "removed and made again" : "renamed away");
  }
}

// An entry whose mode or ACL lets another account or group write it (given
// by an administrator after its maker settled it, or made by a build that
// left it 0660 for whatever group its folder handed down) is refused by
// every opener, naming the entry and whom it lets write: whoever may write
// it may take its locks from their holders. An ACL entry whose mask takes
// write away lets no one write, and is opened.
TEST(NamedObjectProcessTest, AnEntryAnotherAccountMayWriteIsRefusedNamingItAndThem) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> loosen;
    std::string named;  // "" where it is opened
  };
  std::vector<Case> cases = {
      {"Global\\EveryAccount", [](const std::string& path) { return ::chmod(path.c_str(), 0666) == 0; },
       "lets every account write it (mode 0666)"},
      {"Global\\AnAccountByItsACL",
       [](const std::string& path) { return set_acl(path, "u::rw-,u:4242:rw-,g::---,m::rw-,o::---"); },
       "lets account 4242 write it (its ACL)"},
      {"Global\\AGroupByItsACL",
       [](const std::string& path) { return set_acl(path, "u::rw-,g::---,g:4244:rw-,m::rw-,o::---"); },
       "lets group 4244 write it (its ACL)"},
      {"Global\\AMaskedACL",
       [](const std::string& path) { return set_acl(path, "u::rw-,u:4242:rw-,g::---,m::r--,o::---"); }, ""},
  };
  if (::geteuid() == 0) {
    cases.push_back({"Global\\AnotherGroup",
                     [](const std::string& path) {
                       return ::chown(path.c_str(), static_cast<uid_t>(-1), 4245) == 0 &&
                              ::chmod(path.c_str(), 0660) == 0;
                     },
                     "lets group 4245 write it (mode 0660)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, c.name);
    ASSERT_NE(nullptr, made);
    const std::string entry = entry_path(c.name);
    if (!c.loosen(entry)) {
      CloseHandle(made);
      continue;  // no ACLs on this file system
    }
    ForkedChild opener([&](ForkedChild&) {
      HANDLE opened = OpenEventA(SYNCHRONIZE, FALSE, c.name);
      if (opened) return c.named.empty() && CloseHandle(opened) ? 0 : 101;
      const DWORD error = GetLastError();
      const std::string reason = platform::named_object_reason(error);
      if (reason.find(entry) == std::string::npos || reason.find(c.named) == std::string::npos) return 102;
      return static_cast<int>(error);
    });
    EXPECT_EQ(c.named.empty() ? 0 : static_cast<int>(ERROR_ACCESS_DENIED), opener.wait_for(60));
    EXPECT_TRUE(CloseHandle(made));
  }
}

constexpr int kNoNamespace = 120;

// Runs `body` as the first process of a new PID namespace, with a /proc of
// its own or its parent's; its exit code, or kNoNamespace where the kernel
// or the privileges refuse one.
int in_new_pid_namespace(bool own_proc, const std::function<int()>& body) {
  if (::unshare(CLONE_NEWPID | (own_proc ? CLONE_NEWNS : 0)) != 0) return kNoNamespace;
  const pid_t first = ::fork();
  if (first < 0) return kNoNamespace;
  if (first == 0) {
    if (own_proc && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
      ::_exit(kNoNamespace);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The next task that this PID namespace makes gets the id `id`.
bool next_id_is(pid_t id) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << id - 1;
  last.flush();
  return static_cast<bool>(last);
}

// An id that no task outside uses now.
pid_t unused_id() {
  long most = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> most;
  for (pid_t id = static_cast<pid_t>(most) - 2;; --id) {
    if (::kill(id, 0) != 0 && errno == ESRCH) return id;
  }
}

bool namespaces_work() {
  ForkedChild probe([](ForkedChild&) { return in_new_pid_namespace(true, [] { return 0; }); });
  return probe.wait() == 0;
}

// A holder and a waiter of one named lock in two PID namespaces, each way
// round, the inner one with a /proc of its own or its parent's: the lock
// word and the holder tables number the holder as its own namespace does,
// which the other cannot judge. The waiter finds the holder's mutex (not
// one made anew) and its wait, for the mutex alone or beside an event, times
// out, as does its write lock of a reader/writer lock the holder reads; the
// holder's release succeeds.
TEST(NamedObjectProcessTest, HoldersAndWaitersInOtherPidNamespaces) {
  if (::geteuid() != 0 || !namespaces_work()) GTEST_SKIP() << "no new PID namespaces here";
  enum class Kind { Mutex, MutexBesideEvent, ReadWriteLock };
  const char* const kKinds[] = {"mutex", "mutex beside an event", "reader/writer lock"};
  const DWORD past_check = static_cast<DWORD>(3 * platform::kRobustOwnerCheck.count());
  const struct {
    Kind kind;
    bool holder_inside;
    bool own_proc;
  } cases[] = {
      {Kind::Mutex, true, true},
      {Kind::Mutex, true, false},
      {Kind::Mutex, false, true},
      {Kind::Mutex, false, false},
      {Kind::MutexBesideEvent, true, true},
      {Kind::MutexBesideEvent, true, false},
      {Kind::MutexBesideEvent, false, true},
      {Kind::MutexBesideEvent, false, false},
      {Kind::ReadWriteLock, true, true},
      {Kind::ReadWriteLock, true, false},
      {Kind::ReadWriteLock, false, true},
      {Kind::ReadWriteLock, false, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    const std::string name = "Global\\Namespaces" + std::to_string(row++);
    const std::string label = name + ", " + kKinds[static_cast<int>(c.kind)] +
                              (c.holder_inside ? ", holder inside" : ", waiter inside") +
                              (c.own_proc ? ", own /proc" : ", parent's /proc");
    // An id the waiter's namespace does not use, that the holding thread gets in its own.
    const pid_t id = unused_id();
    ForkedChild holder([&](ForkedChild& self) {
      const auto hold = [&] {
        if (c.holder_inside && !next_id_is(id)) return 1;
        int result = 2;
        std::thread([&] {
          if (c.kind == Kind::ReadWriteLock) {
            ReadWriteLock lock(name.substr(name.find('\\') + 1));
            ReadWriteLock::ScopedReadLock reading(lock, 20000);
            self.ready_and_wait();
            result = 0;
            return;
          }
          HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
          if (!mutex) return;
          self.ready_and_wait();
          result = ReleaseMutex(mutex) && CloseHandle(mutex) ? 0 : 3;
        }).join();
        return result;
      };
      return c.holder_inside ? in_new_pid_namespace(c.own_proc, hold) : hold();
    });
    ASSERT_TRUE(holder.await_ready()) << label;

    ForkedChild waiter([&](ForkedChild&) {
      const auto wait = [&] {
        if (c.kind == Kind::ReadWriteLock) {
          ReadWriteLock lock(name.substr(name.find('\\') + 1));
          const std::string raised =
              vault_test::raisedText([&] { ReadWriteLock::ScopedWriteLock writing(lock, past_check); });
          return raised.find("Failed to acquire") != std::string::npos ? 0 : 13;
        }
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        if (!mutex) return 10;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return 11;  // the holder's slot was dropped
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE both[] = {event, mutex};
        const DWORD waited = c.kind == Kind::MutexBesideEvent ? WaitForMultipleObjects(2, both, FALSE, past_check)
                                                              : WaitForSingleObject(mutex, past_check);
        CloseHandle(event);
        CloseHandle(mutex);
        return waited == WAIT_TIMEOUT ? 0 : 12;
      };
      return c.holder_inside ? wait() : in_new_pid_namespace(c.own_proc, wait);
    });
    EXPECT_EQ(0, waiter.wait_for(60)) << label;
    holder.go();
    EXPECT_EQ(0, holder.wait_for(60)) << label;
  }
}

// An owner that ended where the kernel could not mark its mutex, whose id
// a later thread of its process took since: their starts tell them apart,
// and the next wait has the mutex abandoned rather than waiting for the
// later thread. (A start is counted in ticks: the later one starts a few
// ticks after.)
TEST(NamedObjectProcessTest, AnOwnerWhoseIdALaterThreadTookLosesTheMutex) {
  if (::geteuid() != 0 || !namespaces_work()) GTEST_SKIP() << "no new PID namespaces here";
  ForkedChild child([](ForkedChild&) {
    return in_new_pid_namespace(true, [] {
      HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\IdTakenAgain");
      const pid_t id = 500;
      if (!mutex || !next_id_is(id)) return 1;
      DWORD owner = 0;
      vault_test::run_on_thread_ending_unmarked([&] {
        owner = GetCurrentThreadId();
        WaitForSingleObject(mutex, 0);
      });
      ::usleep(30000);
      if (owner != static_cast<DWORD>(id) || !next_id_is(id)) return 2;
      std::atomic<DWORD> later{0};
      std::atomic<bool> done{false};
      std::thread taker([&] {
        later = GetCurrentThreadId();
        while (!done) ::usleep(1000);
      });
      while (later == 0) ::usleep(1000);
      const DWORD waited = later == static_cast<DWORD>(id) ? WaitForSingleObject(mutex, 20000) : WAIT_FAILED;
      done = true;
      taker.join();
      if (waited != WAIT_ABANDONED_0) return 3;
      return ReleaseMutex(mutex) && CloseHandle(mutex) ? 0 : 4;
    });
  });
  EXPECT_EQ(0, child.wait_for(60));
}

// A full file system answers with an error that names the entry
// (ERROR_DISK_FULL) as the entry is made, never with SIGBUS at a later
// touch: each entry's pages are reserved before it has a name. The folder
// is a small file system of its own, mounted where only this child sees it.
TEST(NamedObjectProcessTest, AFullFileSystemIsAnErrorNamingTheEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string small = platform::ipc_dir() + "/small";
  ASSERT_EQ(0, ::mkdir(small.c_str(), 0700));
  ForkedChild child([&](ForkedChild&) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      return kNoNamespace;
    }
    ::setenv("VAULT_IPC_DIR", small.c_str(), 1);
    const auto refused = [](const char* name) {
      return GetLastError() == ERROR_DISK_FULL &&
             platform::named_object_reason(ERROR_DISK_FULL).find(entry_path(name)) != std::string::npos;
    };
    if (CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20, "Global\\TooLarge") ||
        !refused("Global\\TooLarge")) {
      return 1;
    }
    // Made until the file system is full, each written whole.
    std::vector<HANDLE> made;
    for (;;) {
      const std::string name = "Global\\Fits" + std::to_string(made.size());
      HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
      if (!mapping) {
        if (!refused(name.c_str())) return 2;
        break;
      }
      void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
      if (!view || made.size() > 64) return 3;
      std::memset(view, 0x5a, 8192);
      UnmapViewOfFile(view);
      made.push_back(mapping);
    }
    if (made.empty()) return 4;
    for (HANDLE mapping : made) CloseHandle(mapping);
    return 0;
  });
  const int result = child.wait_for(60);
  ::rmdir(small.c_str());
  if (result == kNoNamespace) GTEST_SKIP() << "no mount namespace or tmpfs here";
  EXPECT_EQ(0, result);
}

// A holder slot as an entry's header records it, after the header's first
// 24 bytes and its table lock: the process, its handles, its start and its
// namespaces.
struct HolderSlot {
  std::int32_t pid;
  std::uint32_t handles;
  std::uint64_t start;
  std::uint64_t namespaces;
};
constexpr std::size_t kHolderSlots = 24 + sizeof(platform::RobustLock);

// Holders of other PID namespaces cannot be judged gone from here, ended or
// not: a holder table they fill refuses the next open, naming them (the
// vault's processes of one prefix share one PID namespace). One holder is
// the first process of a namespace of its own that ended without closing;
// the rest of the 256 slots are filled in as such holders leave them.
TEST(NamedObjectProcessTest, AHolderTableFullOfOtherNamespacesHoldersIsRefusedNamingThem) {
  if (::geteuid() != 0 || !namespaces_work()) GTEST_SKIP() << "no new PID namespaces here";
  const char kName[] = "Global\\FilledElsewhere";
  HANDLE own = CreateEventA(nullptr, TRUE, FALSE, kName);
  ASSERT_NE(nullptr, own);
  ForkedChild ended([&](ForkedChild&) {
    return in_new_pid_namespace(false, [&] { return CreateEventA(nullptr, TRUE, FALSE, kName) ? 0 : 1; });
  });
  ASSERT_EQ(0, ended.wait_for(60));
  const int fd = ::open(entry_path(kName).c_str(), O_RDWR);
  void* header = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(MAP_FAILED, header);
  auto* slots = reinterpret_cast<HolderSlot*>(static_cast<char*>(header) + kHolderSlots);
  ASSERT_EQ(1, slots[1].pid);
  for (int i = 2; i < 256; ++i) slots[i] = HolderSlot{1000 + i, 1, slots[1].start, slots[1].namespaces + (1ull << 32)};

  ForkedChild opener([&](ForkedChild&) {
    HANDLE refused = CreateEventA(nullptr, TRUE, FALSE, kName);
    const DWORD error = GetLastError();
    const std::string reason = platform::named_object_reason(error);
    if (refused || error != ERROR_TOO_MANY_OPEN_FILES) return 1;
    const std::string named = entry_path(kName) +
                              " has no room left in its holder table: 255 of its 256 holders are processes of other "
                              "PID namespaces (process 1 of PID namespace " +
                              std::to_string(slots[1].namespaces >> 32) + ", process 1002 of";
    return reason.find(named) != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(0, opener.wait_for(60));
  std::memset(&slots[1], 0, 255 * sizeof(HolderSlot));
  ::munmap(header, 8192);
  EXPECT_TRUE(CloseHandle(own));
}

}  // namespace
