// Named objects between processes of other accounts and of other PID
// namespaces: an entry another account made first is never the vault's, and
// a holder whose ids another namespace numbers is never judged gone.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "foundation/read_write_lock.h"
#include "platform/last_error.h"
#include "platform/robust_mutex.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"
#include "tests/support/unmarked_end.h"

namespace {

using vault_test::ForkedChild;

std::string entry_path(const std::string& name) {
  std::string posix;
  EXPECT_TRUE(platform::SharedSegment::posix_name(name, posix));
  return "/dev/shm" + posix;
}

std::string entry_bytes(const std::string& name) {
  std::ifstream in(entry_path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool become(const passwd& account) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(account.pw_gid) == 0 && ::setuid(account.pw_uid) == 0;
}

// An event `name` with its holder table locked by the calling (live) thread.
struct HeldTable {
  HANDLE event = nullptr;
  std::shared_ptr<platform::SharedSegment> segment;

  bool make(const std::string& name) {
    event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    bool existed = false;
    segment = platform::SharedSegment::open(name.c_str(), platform::ObjectKind::Event, false, 0, nullptr, existed);
    return event && segment && platform::lock_robust_mutex(segment->meta_lock(), platform::Deadline::max()) == 0;
  }
  bool free() {
    const bool unlocked = platform::unlock_robust_mutex(segment->meta_lock()) == 0;
    segment.reset();
    return unlocked && CloseHandle(event);
  }
};

// An entry of a vault name that another account made first, or that the
// vault made and another account may write, whose holder table a live
// thread holds, or a link in its place: root replaces it with one of its
// own, another account is refused, naming it; neither waits on it (a wait
// would never end: the child doing it is reported hung).
TEST(NamedObjectProcessTest, AnEntryNotTheVaultsOwnIsReplacedOrRefusedUnread) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "another account's entries need root and the account nobody";
  const passwd other = *nobody;
  enum class Maker { Other, Root, Link };
  enum class Opener { RootCreates, RootOpens, OtherCreates };
  const struct {
    const char* name;
    Maker maker;
    mode_t mode;
    Opener opener;
    DWORD error;  // the opener's
  } cases[] = {
      {"Global\\ForeignMade", Maker::Other, 0660, Opener::RootCreates, ERROR_SUCCESS},
      {"Global\\ForeignOpen", Maker::Other, 0666, Opener::RootCreates, ERROR_SUCCESS},
      {"Global\\ForeignOpened", Maker::Other, 0660, Opener::RootOpens, ERROR_FILE_NOT_FOUND},
      {"Global\\RootsOpen", Maker::Root, 0666, Opener::OtherCreates, ERROR_ACCESS_DENIED},
      {"Global\\ALink", Maker::Link, 0, Opener::RootCreates, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    const std::string entry = entry_path(c.name);
    HeldTable roots;
    std::unique_ptr<ForkedChild> maker;
    if (c.maker == Maker::Link) {
      ASSERT_EQ(0, ::symlink((entry + ".target").c_str(), entry.c_str())) << c.name;
    } else if (c.maker == Maker::Root) {
      ASSERT_TRUE(roots.make(c.name)) << c.name;
    } else {
      maker.reset(new ForkedChild([&](ForkedChild& self) {
        HeldTable held;
        if (!become(other) || !held.make(c.name)) return 1;
        self.ready_and_wait();
        return held.free() ? 0 : 2;
      }));
      ASSERT_TRUE(maker->await_ready()) << c.name;
    }
    if (c.maker != Maker::Link) {
      ASSERT_EQ(0, ::chmod(entry.c_str(), c.mode)) << c.name;
    }

    ForkedChild opener([&](ForkedChild&) {
      if (c.opener == Opener::OtherCreates && !become(other)) return 100;
      HANDLE handle = c.opener == Opener::RootOpens ? OpenEventA(SYNCHRONIZE, FALSE, c.name)
                                                    : CreateEventA(nullptr, TRUE, FALSE, c.name);
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED && platform::named_object_reason(error).find(entry) == std::string::npos)
        return 101;
      if (!handle) return static_cast<int>(error);
      struct stat st;
      // The vault's own in its place: root's, not open to every account.
      if (::stat(entry.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 0777) != 0660) return 102;
      return CloseHandle(handle) ? static_cast<int>(error) : 103;
    });
    EXPECT_EQ(static_cast<int>(c.error), opener.wait_for(60)) << c.name;

    if (maker) {
      maker->go();
      EXPECT_EQ(0, maker->wait_for(60)) << c.name;
    } else if (c.maker == Maker::Root) {
      EXPECT_TRUE(roots.free()) << c.name;
    }
    struct stat st;
    EXPECT_NE(0, ::stat((entry + ".target").c_str(), &st)) << c.name;  // nothing made through a link
  }
}

// An entry that another account of the vault's group (VAULT_IPC_GROUP)
// made is shared, not replaced: only a member can give it that group.
TEST(NamedObjectProcessTest, AnEntryOfTheVaultsGroupIsShared) {
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  if (::geteuid() != 0 || !nobody || !nogroup || nobody->pw_gid != nogroup->gr_gid) {
    GTEST_SKIP() << "needs root and the account nobody of the group nogroup";
  }
  const passwd other = *nobody;
  const char kName[] = "Global\\GroupMade";
  ForkedChild maker([&](ForkedChild& self) {
    ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
    if (!become(other)) return 1;
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, kName);
    if (!made) return 2;
    self.ready_and_wait();
    // Root's SetEvent reached the object this account made.
    return WaitForSingleObject(made, 0) == WAIT_OBJECT_0 && CloseHandle(made) ? 0 : 3;
  });
  ASSERT_TRUE(maker.await_ready());
  struct stat made;
  ASSERT_EQ(0, ::stat(entry_path(kName).c_str(), &made));
  ForkedChild opener([&](ForkedChild&) {
    ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
    HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, kName);
    if (!handle) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 2;
    return SetEvent(handle) && CloseHandle(handle) ? 0 : 3;
  });
  EXPECT_EQ(0, opener.wait_for(60));
  struct stat after;
  ASSERT_EQ(0, ::stat(entry_path(kName).c_str(), &after));
  EXPECT_EQ(made.st_ino, after.st_ino);
  maker.go();
  EXPECT_EQ(0, maker.wait_for(60));
}

// The look over the entries at a process's first object passes another
// account's entry by unread, even one whose holders have all gone.
TEST(NamedObjectProcessTest, TheLookOverEntriesPassesAnotherAccountsEntryBy) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "another account's entries need root and the account nobody";
  const passwd other = *nobody;
  const char kName[] = "Global\\ForeignLeftBehind";
  ForkedChild maker([&](ForkedChild&) {
    if (!become(other) || !CreateEventA(nullptr, TRUE, FALSE, kName)) return 1;
    ::_exit(0);  // its handle never closed: the entry stays, its holder gone
  });
  ASSERT_EQ(0, maker.wait());
  const std::string before = entry_bytes(kName);
  ASSERT_FALSE(before.empty());

  ForkedChild next([](ForkedChild&) {
    HANDLE other = CreateSemaphoreA(nullptr, 0, 1, "Global\\ForeignUnrelated");
    return other && CloseHandle(other) ? 0 : 1;
  });
  EXPECT_EQ(0, next.wait_for(60));
  EXPECT_TRUE(entry_bytes(kName) == before);  // there, and unchanged
  ::unlink(entry_path(kName).c_str());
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

}  // namespace
