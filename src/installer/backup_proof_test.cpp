/*
 * Checks that a recorded backup reads back whole, and that changes to the file, its folder or the
 * way to it are refused with the right reason. makeBackup makes and records a backup, a case
 * alters it on disk, and reread returns either the bytes or the refusal's text, so one string is
 * compared in both outcomes. The test needs root, since one case gives the folder to another
 * account, and is skipped otherwise.
 */
#include "installer/backup_proof.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/unique_fd.h"
#include "tests/support/group_account.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Corvell::MadeFile;
using Corvell::MadeFolder;

// Appears in messages alone; the files are reached by the recorded POSIX place.
const char kShown[] = "C:\\proof\\~backup\\saved";
// The array is written with its ending zero, so the file holds 22 bytes.
const char kBytes[] = "what the backup wrote";

// A backup folder made in `parent` and a file written into it, as recorded.
MadeFile makeBackup(const std::string& parent) {
  // The parent gets mode 0755 below whatever the umask, so that it is not named as writable by
  // others unless a case opens it.
  vault_test::make_dirs(parent);
  ::chmod(parent.c_str(), 0755);
  MadeFolder folder;
  const platform::UniqueFd held(Corvell::makeFolder(parent + "/~backup", folder));
  if (held.get() < 0) throw std::runtime_error("makeFolder failed");
  // Opened for reading as well as writing, because recordFile reads the bytes back through this
  // same descriptor.
  const platform::UniqueFd file(::openat(held.get(), "saved", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0 || ::write(file.get(), kBytes, sizeof kBytes) != sizeof kBytes) throw std::runtime_error("write");
  return Corvell::recordFile(folder, "saved", file.get());
}

// What reopening and reading the backup says: its bytes, or the refusal.
std::string reread(const MadeFile& made) {
  // Both steps are needed: reopenFile finds changes of identity, owner, mode or size, and
  // readRecorded finds changed bytes.
  try {
    const platform::UniqueFd fd(Corvell::reopenFile(made, kShown));
    std::string bytes;
    Corvell::readRecorded(fd.get(), made, kShown,
                          [&](const char* data, std::size_t size) { bytes.append(data, size); });
    return bytes;
  } catch (const std::runtime_error& refused) {
    return refused.what();
  }
}

// A folder made owner-only whatever the umask, and each way another
// account, or a change behind the installer's back, could put something
// else in a backup's place: refused, naming what differs and which folder
// on the way another account could change.
TEST(BackupProof, WhatIsNoLongerWhatWasMadeIsRefused) {
  passwd nobody{};
  gid_t nogroup = 0;
  if (!vault_test::group_account(nobody, nogroup)) GTEST_SKIP() << "needs root and the account nobody";
  // With a umask of 0 nothing is masked, so the 0700 seen below comes from makeFolder itself. The
  // old mask is put back right after, as it holds for the whole process.
  const mode_t mask = ::umask(0);
  const MadeFile kept = makeBackup(vault_test::root() + "/umask");
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(kept.folder.place.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The test root is expected to be free of links, since the recorded place is the resolved path.
  EXPECT_EQ(kept.folder.place, vault_test::root() + "/umask/~backup");
  EXPECT_EQ(reread(kept), std::string(kBytes, sizeof kBytes));
  MadeFolder again;
  EXPECT_EQ(Corvell::makeFolder(kept.folder.place, again), -1);  // one that is there is not made
  EXPECT_EQ(errno, EEXIST);

  // ASSERT_EQ returns from this lambda and not from the test, so a failed command is reported and
  // the case goes on.
  const auto run = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
  // Each `change` breaks one thing, so that `said` can name one reason. Overwriting the first byte
  // keeps the size at 22, so that case gets past reopenFile and is caught by the digest; cutting
  // the file to 3 bytes is caught by the size.
  struct Case {
    const char* name;
    std::function<void(const std::string& parent, const std::string& folder)> change;
    const char* said;
    bool parentNamed = false;  // as a folder another account could change
  } cases[] = {
      {"its bytes changed in place",
       [&](auto&, auto& folder) { run("printf X | dd of=" + folder + "/saved conv=notrunc status=none"); },
       "does not hold what the backup wrote"},
      {"cut short", [&](auto&, auto& folder) { ASSERT_EQ(::truncate((folder + "/saved").c_str(), 3), 0); },
       "its size changed"},
      {"another file of this account's with its bytes",
       [&](auto&, auto& folder) {
         // The copy is made while the original still exists, so it must have another inode; cp -p
         // keeps owner and mode, which leaves identity as the difference.
         run("cp -p " + folder + "/saved " + folder + "/other && mv " + folder + "/other " + folder + "/saved");
       },
       "another file is there"},
      {"its mode opened", [&](auto&, auto& folder) { ASSERT_EQ(::chmod((folder + "/saved").c_str(), 0644), 0); },
       "its mode is 0644"},
      {"gone", [&](auto&, auto& folder) { ASSERT_EQ(::unlink((folder + "/saved").c_str()), 0); }, "it is not there"},
      {"another folder of this account's with its files",
       [&](auto&, auto& folder) {
         // The copy again exists beside the original before that is removed, so the two folders
         // cannot share an inode.
         run("cp -a " + folder + " " + folder + ".x && rm -r " + folder + " && mv " + folder + ".x " + folder);
       },
       "another folder is there"},
      {"the folder an account's", [&](auto&, auto& folder) { ASSERT_EQ(::chown(folder.c_str(), nobody.pw_uid, 0), 0); },
       "it is account nobody's"},
      {"the folder's mode opened", [&](auto&, auto& folder) { ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); },
       "its mode is 0755"},
      {"a link in the folder's place",
       [&](auto&, auto& folder) { run("mv " + folder + " " + folder + ".x && ln -s ~backup.x " + folder); },
       "a link lies on its way"},
      {"a link above the folder",
       [&](auto& parent, auto&) { run("mv " + parent + " " + parent + ".x && ln -s " + parent + ".x " + parent); },
       "a link lies on its way"},
      {"the folder gone", [&](auto&, auto& folder) { run("rm -r " + folder); }, "it is not there"},
      {"swapped in a folder every account may write",
       [&](auto& parent, auto& folder) {
         // Mode 0777 on the parent is what makes the refusal name it. The old folder is renamed
         // and not removed, so the new one cannot be given its inode.
         ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
         run("mv " + folder + " " + folder + ".x && mkdir -m 0700 " + folder);
       },
       "another folder is there", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a parent of its own ("/case1", "/case2"), so damage done by one does not reach
    // the next.
    const std::string parent = vault_test::root() + "/case" + std::to_string(++n);
    const MadeFile made = makeBackup(parent);
    c.change(parent, made.folder.place);
    const std::string said = reread(made);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // rfind from position 0 tests for a prefix. It leaves the closing quote out, so it fits
    // refusals of the folder and of the file "saved" in it.
    EXPECT_EQ(said.rfind("'C:\\proof\\~backup", 0), 0u) << said;
    const std::string named = "'" + parent + "' may be written by every account, so another account could have put";
    // Compared both ways: the parent must be named in the last case and must not be in the others.
    EXPECT_EQ(said.find(named) != std::string::npos, c.parentNamed) << said;
  }
}

}  // namespace
