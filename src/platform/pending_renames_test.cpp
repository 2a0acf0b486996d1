#include "platform/pending_renames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/power_loss.h"
#include "platform/registry.h"
#include "platform/registry_store.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/posix_acl.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/vault_test_environment.h"

namespace {

using platform::PendingRename;

std::vector<PendingRename> parse(const std::string& bytes) {
  return platform::parse_pending_renames(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(PendingRenames, ReadsWhatOthersWrote) {
  const std::string pair = std::string("\\??\\C:\\a\0!\\??\\C:\\b\0", 19);
  struct Case {
    std::string bytes;
    std::vector<PendingRename> entries;
  } cases[] = {
      {pair + '\0', {{"C:\\a", "C:\\b", true}}},
      {std::string("\\??\\C:\\a\0\0\\??\\C:\\c\0\0\0", 21), {{"C:\\a", "", false}, {"C:\\c", "", false}}},
      {std::string("C:\\x\0C:\\y", 9), {{"C:\\x", "C:\\y", false}}},            // no prefixes, no terminator
      {std::string("C:\\x\0C:\\y\0C:\\odd", 16), {{"C:\\x", "C:\\y", false}}},  // an odd last string
      {std::string("\0C:\\x\0C:\\y\0", 11), {}},                                // the list ends at an empty source
      {std::string(), {}},
      {std::string("\\??\\\0C:\\y\0", 11), {}},                // a source that is only the prefix
      {std::string("C:\\x\0!\0", 7), {{"C:\\x", "", false}}},  // "!" without a target
      {std::string(70000, 'x') + '\0' + '\0', {{std::string(70000, 'x'), "", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.bytes), c.entries) << c.bytes.size();
  const std::vector<PendingRename> entries = {{"C:\\a", "C:\\b", true}, {"C:\\d", "", false}};
  EXPECT_EQ(parse(platform::format_pending_renames(entries)), entries);
}

class PendingRenameReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vault_test::root() + "/drives/c/r";
    vault_test::make_dirs(root_ + "/dir/inner");
    vault_test::write_file(root_ + "/dir/inner/f", "F");
    vault_test::write_file(root_ + "/a.txt", "A");
    vault_test::write_file(root_ + "/gone.txt", "G");
    vault_test::make_dirs(root_ + "/emptied");
    vault_test::write_file(root_ + "/old/x", "X");
  }
  ~PendingRenameReplay() override {
    platform::power_loss::reset();
    if (!shared_) return;
    const std::string registry = vault_test::root() + "/registry";
    ::chown(registry.c_str(), 0, 0);
    ::chmod(registry.c_str(), 0750);
    ::unsetenv("VAULT_IPC_GROUP");
    std::system(("rm -rf " + vault_test::root() + "/pending-renames").c_str());
  }

  // Shares the store with the vault's group (nogroup, VAULT_IPC_GROUP), as
  // the mixed setups do, so that root keeps its entries in its own list.
  // False where that cannot be had.
  bool shareStore() {
    const struct group* nogroup = ::getgrnam("nogroup");
    const std::string registry = vault_test::root() + "/registry";
    if (::geteuid() != 0 || !nogroup || ::chown(registry.c_str(), 0, nogroup->gr_gid) != 0 ||
        ::chmod(registry.c_str(), 02770) != 0)
      return false;
    ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
    shared_ = true;
    return true;
  }

  // Cut at each step, then killed part-way in another process: the replay
  // run again finishes every entry.
  void cutAndFinish();
  // Schedulers in several processes at once.
  void scheduleFromProcesses();

  void schedule() {
    ASSERT_TRUE(MoveFileExA("C:\\r\\a.txt", "C:\\r\\b.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExA("C:\\r\\gone.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExA("C:\\r\\emptied", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExA("C:\\r\\old\\x", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExA("C:\\r\\old", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));  // after its content
    ASSERT_TRUE(MoveFileExA("C:\\r\\dir", "C:\\r\\old", MOVEFILE_DELAY_UNTIL_REBOOT));
  }

  void expectFinished() {
    EXPECT_TRUE(platform::pending_renames().empty());
    EXPECT_EQ(vault_test::file_contents(root_ + "/b.txt"), "A");
    EXPECT_EQ(vault_test::file_contents(root_ + "/old/inner/f"), "F");
    for (const char* gone : {"/a.txt", "/gone.txt", "/emptied", "/dir", "/old/x"}) {
      EXPECT_NE(::access((root_ + gone).c_str(), F_OK), 0) << gone;
    }
  }

  std::string root_;
  bool shared_ = false;
};

TEST_F(PendingRenameReplay, ScheduledInOrderAndCarriedOutOnce) {
  schedule();
  const std::vector<PendingRename> recorded = platform::pending_renames();
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded[0], (PendingRename{"C:\\r\\a.txt", "C:\\r\\b.txt", false}));
  EXPECT_EQ(recorded[4], (PendingRename{"C:\\r\\old", "", false}));
  // Nothing moves before the replay.
  EXPECT_EQ(vault_test::file_contents(root_ + "/a.txt"), "A");
  // A relative path and an entry whose source vanished are dropped as failures.
  ASSERT_TRUE(platform::schedule_pending_rename("rel\\x", "", false));
  ASSERT_TRUE(platform::schedule_pending_rename("C:\\r\\nothing", "C:\\r\\nowhere", false));

  const std::string program = std::string(std::getenv("VAULT_TEST_BINARY_DIR")) + "/bin/vault_pending_renames";
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // the two failures
  expectFinished();
}

// A name that cannot be looked at (a FUSE or network server's answer) is
// no name that is gone: its entry fails naming why, is not counted as
// done, and is kept for the next replay, whether it is the source of a
// deletion or the target of a rename whose source went; so is a later
// entry naming one of its paths, while others are carried out. Once the
// name can be looked at, the next replay finishes them in their order.
TEST_F(PendingRenameReplay, AnEntryWhoseNameCannotBeLookedAtFails) {
  const struct {
    const char* from;
    const char* to;
    const char* unseen;  // below the fixture's folder
  } cases[] = {
      {"C:\\r\\gone.txt", "", "/gone.txt"},
      {"C:\\r\\nothing", "C:\\r\\a.txt", "/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    ASSERT_TRUE(platform::schedule_pending_rename(c.from, c.to, false));
    // Behind it, one on the same name and one elsewhere.
    std::string same = std::string("C:\\r") + c.unseen;
    std::replace(same.begin(), same.end(), '/', '\\');
    vault_test::write_file(root_ + "/other.txt", "o");
    ASSERT_TRUE(platform::schedule_pending_rename(same, "", false));
    ASSERT_TRUE(platform::schedule_pending_rename("C:\\r\\other.txt", "", false));
    ASSERT_TRUE(platform::power_loss::fail_looks_of(root_ + c.unseen, EIO));
    const platform::ReplayResult result = platform::replay_pending_renames();
    platform::power_loss::reset();
    EXPECT_EQ(result.done, 1);
    EXPECT_EQ(result.failed, 2);
    ASSERT_EQ(result.failures.size(), 2u);
    EXPECT_NE(result.failures.front().find(platform::win_error_text(ERROR_IO_DEVICE)), std::string::npos)
        << result.failures.front();
    EXPECT_NE(result.failures.front().find("kept for the next replay"), std::string::npos) << result.failures.front();
    EXPECT_EQ(::access((root_ + c.unseen).c_str(), F_OK), 0);
    EXPECT_NE(::access((root_ + "/other.txt").c_str(), F_OK), 0);
    const std::vector<platform::PendingRename> left = platform::pending_renames();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].from, c.from);
    EXPECT_EQ(left[1].from, same);
    const platform::ReplayResult again = platform::replay_pending_renames();
    EXPECT_EQ(again.failed, 0) << again.failures.front();
    EXPECT_TRUE(platform::pending_renames().empty());
    EXPECT_NE(::access((root_ + c.unseen).c_str(), F_OK), 0);
  }
}

void PendingRenameReplay::cutAndFinish() {
  schedule();
  // The lists (the store, and root's own where it has one) and the files, as scheduled.
  const std::string vault = vault_test::root(), saved = vault + "/saved";
  const std::string lists = vault + "/registry " + vault + "/pending-renames";
  ASSERT_EQ(std::system(("mkdir " + saved + " && cp -a " + vault + "/registry " + saved + " && if [ -d " + vault +
                         "/pending-renames ]; then cp -a " + vault + "/pending-renames " + saved + "; fi && cp -a " +
                         root_ + " " + saved + "-files")
                            .c_str()),
            0);
  bool finished = false;
  for (int steps = 0; !finished && steps < 200; ++steps) {
    ASSERT_EQ(std::system(("rm -rf " + lists + " " + root_ + " && cp -a " + saved + "/. " + vault + " && cp -a " +
                           saved + "-files " + root_)
                              .c_str()),
              0);
    platform::power_loss::start(steps);
    platform::replay_pending_renames();
    finished = platform::power_loss::steps_taken() < steps;
    platform::power_loss::cut();
    // Killed part-way in another process, then replayed to the end.
    const pid_t child = ::fork();
    if (child == 0) {
      platform::power_loss::start(steps / 2);
      platform::replay_pending_renames();
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    const platform::ReplayResult rest = platform::replay_pending_renames();
    EXPECT_TRUE(rest.failures.empty()) << steps << ": " << rest.failures.front();
    expectFinished();
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished);
}

TEST_F(PendingRenameReplay, ACutReplayRunAgainFinishesEveryEntry) { cutAndFinish(); }

// Root's own list, where the store is shared: the same.
TEST_F(PendingRenameReplay, ACutReplayOfRootsOwnListRunAgainFinishesEveryEntry) {
  if (!shareStore()) GTEST_SKIP() << "needs root and the group nogroup";
  cutAndFinish();
  EXPECT_TRUE(vault_test::exists(vault_test::root() + "/pending-renames"));
}

// Root replays what any account that writes the value recorded: a name
// on the way that a member replaced by a link to a stand-in for a system
// folder leads it nowhere. A link met on the way fails the entry, naming
// it; a link that is itself the name deleted goes as a link. The stand-in
// stays as it was.
TEST_F(PendingRenameReplay, AMembersLinkLeadsTheReplayNowhere) {
  vault_test::StandIn standIn;
  if (!standIn.make("system-renames")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const std::string& system = standIn.system;
  const passwd& member = standIn.member;
  ASSERT_EQ(0, ::chmod((system + "/passwd").c_str(), 0444));
  ASSERT_TRUE(vault_test::link_as(system, root_ + "/x", member.pw_uid));
  ASSERT_TRUE(vault_test::link_as(system + "/passwd", root_ + "/gone.link", member.pw_uid));
  const struct {
    const char* from;
    const char* to;
    bool done;  // else refused, naming the link
  } kCases[] = {
      {"C:\\r\\x\\passwd", "", false},
      {"C:\\r\\a.txt", "!C:\\r\\x\\passwd", false},
      {"C:\\r\\gone.txt", "C:\\r\\x\\made", false},
      {"C:\\r\\gone.link", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const bool replace = c.to[0] == '!';
    ASSERT_TRUE(platform::schedule_pending_rename(c.from, c.to + (replace ? 1 : 0), replace));
    const vault_test::Seen before = vault_test::seen(system);
    const vault_test::Seen passwd = vault_test::seen(system + "/passwd");
    const platform::ReplayResult result = platform::replay_pending_renames();
    EXPECT_EQ(result.done, c.done ? 1 : 0);
    if (!c.done) {
      EXPECT_EQ(result.failures.size(), 1u);
      const std::string why = result.failures.empty() ? std::string() : result.failures[0];
      EXPECT_NE(why.find(root_ + "/x"), std::string::npos) << why;
      EXPECT_NE(why.find("symbolic link of account " + std::to_string(member.pw_uid)), std::string::npos) << why;
    }
    EXPECT_TRUE(before == vault_test::seen(system));
    EXPECT_TRUE(passwd == vault_test::seen(system + "/passwd"));
  }
  EXPECT_NE(::access((root_ + "/gone.link").c_str(), F_OK), 0);
  EXPECT_EQ(vault_test::file_contents(root_ + "/a.txt"), "A");
  EXPECT_EQ(vault_test::file_contents(root_ + "/gone.txt"), "G");
}

void PendingRenameReplay::scheduleFromProcesses() {
  constexpr int kProcesses = 4, kEach = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "C:\\r\\p" + std::to_string(p) + "_" + std::to_string(i);
        if (!platform::schedule_pending_rename(name, "", false)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<PendingRename> entries = platform::pending_renames();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kProcesses * kEach));
  std::vector<int> next(kProcesses, 0);
  for (const PendingRename& entry : entries) {
    const int p = entry.from[6] - '0';
    EXPECT_EQ(entry.from, "C:\\r\\p" + std::to_string(p) + "_" + std::to_string(next[p]++));  // each in its order
  }
}

TEST_F(PendingRenameReplay, ConcurrentSchedulersLoseNoEntry) { scheduleFromProcesses(); }

TEST_F(PendingRenameReplay, RootsConcurrentSchedulersLoseNoEntryOfItsOwnList) {
  if (!shareStore()) GTEST_SKIP() << "needs root and the group nogroup";
  scheduleFromProcesses();
  EXPECT_TRUE(vault_test::exists(vault_test::root() + "/pending-renames/renames"));
}

// What the shipped replay program answers: its exit code and what it
// wrote, run with VAULT_IPC_GROUP or without it.
struct ProgramRun {
  int code = -1;
  std::string output;
};

ProgramRun runReplay(bool withGroup) {
  const std::string program = std::string(std::getenv("VAULT_TEST_BINARY_DIR")) + "/bin/vault_pending_renames";
  int out[2];
  ProgramRun run;
  if (::pipe(out) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    if (!withGroup) ::unsetenv("VAULT_IPC_GROUP");
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  return run;
}

bool writeAs(const std::string& path, const std::string& content, mode_t mode, uid_t uid, gid_t gid) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
  const bool written = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
  if (fd >= 0) ::close(fd);
  return written;
}

bool folderAs(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  return ::mkdir(path.c_str(), mode) == 0 && ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// A $VAULT_ROOT the vault's group shares (root:nogroup 2750 or 2770, or
// root:root 0755 with the group in its ACL; VAULT_IPC_GROUP set), its store made by root as the build makes it, a
// root:root 0755 stand-in for a program's folder, C:\PF\T20 holding lib.so
// (root's) and keep.dat (root 0600), and a folder of root's own C:\r.
class SharedStoreRenames : public ::testing::Test {
 protected:
  bool make(const std::string& name, mode_t mode, bool acl = false) {
    vault_.reset();  // the last one's settings given back first
    vault_.reset(new vault_test::SharedVaultRoot);
    ::chmod(vault_test::root().c_str(), 0711);  // for the member to reach its folders
    if (!vault_->make(name) || ::chmod(vault_->root.c_str(), mode) != 0) return false;
    const std::string groupAcl = "u::rwx,g::r-x,g:nogroup:rwx,m::rwx,o::r-x";
    if (acl && (::chown(vault_->root.c_str(), 0, 0) != 0 || !vault_test::set_acl(vault_->root, groupAcl) ||
                !vault_test::set_acl(vault_->root, groupAcl, ACL_TYPE_DEFAULT)))
      return false;
    // The member's named objects in a folder of the group's (root's stay
    // in the test program's own).
    if (!folderAs(memberObjects(), 0770, 0, vault_->group)) return false;
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return false;
    const LONG set = RegSetValueExA(key, "Made", 0, REG_SZ, reinterpret_cast<const BYTE*>("root"), 5);
    RegCloseKey(key);
    const std::string c = vault_->root + "/drives/c";
    const uid_t member = vault_->member.pw_uid;
    standIn_ = c + "/PF/T20";
    return set == ERROR_SUCCESS && folderAs(vault_->root + "/drives", 0755, 0, 0) && folderAs(c, 0755, 0, 0) &&
           folderAs(c + "/PF", 0755, 0, 0) && folderAs(standIn_, 0755, 0, 0) &&
           writeAs(standIn_ + "/lib.so", "root's library", 0755, 0, 0) &&
           writeAs(standIn_ + "/keep.dat", "root's data", 0600, 0, 0) && folderAs(c + "/r", 0755, 0, 0) &&
           writeAs(c + "/r/a.txt", "A", 0644, 0, 0) && folderAs(c + "/m", 0755, member, vault_->group) &&
           writeAs(c + "/m/lib.so", "the member's library", 0644, member, vault_->group);
  }

  // The member, as it may in a store its group writes: root's
  // HKEY_LOCAL_MACHINE renamed aside, its own file scheduled over root's
  // lib.so and the deletion of keep.dat. 0, or the step that failed.
  int scheduleAsMember() {
    const std::string registry = vault_->root + "/registry";
    vault_test::ForkedChild member([&](vault_test::ForkedChild&) {
      ::setenv("VAULT_IPC_DIR", memberObjects().c_str(), 1);
      if (!vault_test::become(vault_->member)) return 1;
      // As a process of its own: nothing of root's walks kept.
      platform::registry_forget_stores();
      platform::registry_drop_cache();
      if (::rename((registry + "/HKEY_LOCAL_MACHINE").c_str(), (registry + "/aside").c_str()) != 0) return 2;
      if (!MoveFileExA("C:\\m\\lib.so", "C:\\PF\\T20\\lib.so", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING))
        return 3;
      return MoveFileExA("C:\\PF\\T20\\keep.dat", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? 0 : 4;
    });
    return member.wait();
  }

  std::string memberObjects() const { return vault_->root.substr(0, vault_->root.rfind('/')) + "/ipc"; }

  vault_test::Seen standIn() const {
    vault_test::Seen all = vault_test::seen(standIn_);
    for (const char* name : {"/lib.so", "/keep.dat"}) {
      const vault_test::Seen file = vault_test::seen(standIn_ + name);
      all.held.insert(all.held.end(), file.held.begin(), file.held.end());
      all.held.push_back(std::to_string(file.uid) + " " + std::to_string(file.mode));
    }
    return all;
  }

  std::unique_ptr<vault_test::SharedVaultRoot> vault_;
  std::string standIn_;
};

// Root carries out no entry a member of the vault's group recorded: in a
// store the group may write (under a 2750, a 2770 and an ACL's $VAULT_ROOT) the
// value is refused, naming its file and who may write it, and the stand-in
// stays as it was; root's own delayed move, recorded where only root may
// write, is carried out at the same replay.
TEST_F(SharedStoreRenames, AMembersEntriesAreRefusedAndRootsOwnCarriedOut) {
  const struct {
    const char* name;
    mode_t mode;
    bool acl;            // root:root, the group let in by an ACL (access and default)
    const char* writer;  // who the refusal names
  } kSetups[] = {
      {"renames-2750", 02750, false, "/registry' may be written by group nogroup"},
      {"renames-2770", 02770, false, "/vault' may be written by group nogroup"},
      {"renames-acl", 0755, true, "/vault' may be written by the accounts and groups its ACL names"},
  };
  for (const auto& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    if (!make(setup.name, setup.mode, setup.acl)) GTEST_SKIP() << "needs root and the account nobody of nogroup";
    ASSERT_TRUE(MoveFileExA("C:\\r\\a.txt", "C:\\r\\b.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_EQ(scheduleAsMember(), 0);
    const vault_test::Seen before = standIn();
    const ProgramRun run = runReplay(true);
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("1 done, 0 failed, 1 list(s) not read"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(vault_->root + "/registry/"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(setup.writer), std::string::npos) << run.output;
    EXPECT_TRUE(before == standIn());
    EXPECT_EQ(vault_test::file_contents(standIn_ + "/lib.so"), "root's library");
    EXPECT_EQ(vault_test::file_contents(vault_->root + "/drives/c/r/b.txt"), "A");
    // The member's entries stay where it put them, refused again, and by
    // a replay without the group too.
    EXPECT_EQ(platform::pending_renames().size(), 2u);
    EXPECT_EQ(platform::replay_pending_renames().unread, 1);
    const ProgramRun without = runReplay(false);
    EXPECT_EQ(without.code, 1) << without.output;
    EXPECT_NE(without.output.find("0 done, 0 failed, "), std::string::npos) << without.output;
    EXPECT_TRUE(before == standIn());
  }
}

// A list root cannot open fails the replay with its reason: in the 2770
// setup the store is refused to a replay run without VAULT_IPC_GROUP (as a
// unit without the group runs it), and root's own list where a member's
// folder took its name. Never "0 done, 0 failed": the program fails, and
// root's own delayed move is still carried out where its list is whole.
TEST_F(SharedStoreRenames, AListThatCannotBeOpenedFailsTheReplay) {
  if (!make("renames-refused", 02770)) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  ASSERT_TRUE(MoveFileExA("C:\\r\\a.txt", "C:\\r\\b.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  ProgramRun run = runReplay(false);
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("the registry store could not be opened"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("0 done, 0 failed, 2 list(s) not read"), std::string::npos) << run.output;
  // Root's entry waits for a replay that can open the store.
  EXPECT_EQ(platform::pending_renames().size(), 1u);
  run = runReplay(true);
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("1 done, 0 failed"), std::string::npos) << run.output;
  EXPECT_EQ(vault_test::file_contents(vault_->root + "/drives/c/r/b.txt"), "A");

  // Root's own list in a member's folder: refused, naming it, and nothing
  // recorded there or carried out.
  const std::string place = vault_->root + "/pending-renames";
  ASSERT_EQ(0, std::system(("rm -rf '" + place + "'").c_str()));
  ASSERT_TRUE(folderAs(place, 0700, vault_->member.pw_uid, vault_->group));
  EXPECT_FALSE(MoveFileExA("C:\\r\\b.txt", "C:\\r\\c.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(writeAs(place + "/renames", std::string("vault pending renames\n\\??\\C:\\PF\\T20\\keep.dat\0\0\0", 47),
                      0600, vault_->member.pw_uid, vault_->group));
  const vault_test::Seen before = standIn();
  run = runReplay(true);
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("'" + place + "' is not root's alone"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("0 done, 0 failed, 1 list(s) not read"), std::string::npos) << run.output;
  EXPECT_TRUE(before == standIn());
}

}  // namespace
