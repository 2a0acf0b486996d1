#include "platform/folder_lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/shared_access.h"
#include "tests/support/child_process.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Whether another process finds a lock held anywhere in the lock file.
int held_elsewhere(const std::string& path) {
  return vault_test::runInChild([&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = static_cast<off_t>(platform::kUseByte);  // the ranges given out, not the users' byte
    if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &fl) != 0) return 2;
    return fl.l_type == F_UNLCK ? 0 : 1;
  });
}

// Every account of the vault's group locks in one file; what a lock held,
// of a folder or of one name in it, is let go with it.
TEST(FolderLockFile, OneFileForTheGroupAndNothingHeldAfterwards) {
  struct stat folder;
  ASSERT_EQ(0, ::stat(vault_test::root().c_str(), &folder));
  const std::string path = vault_test::root() + "/run/folder-locks";
  const std::string name = "block_1.dat";
  for (const std::string* key : {static_cast<const std::string*>(nullptr), &name}) {
    platform::FolderLockFile lock;
    ASSERT_TRUE(lock.lock(folder.st_dev, folder.st_ino, key));
    EXPECT_TRUE(lock.held());
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(st.st_gid == 0 ? 0660u : 0600u, st.st_mode & 0777);
    EXPECT_EQ(1, held_elsewhere(path));
    lock.unlock();
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(0, held_elsewhere(path));
  }
}

// A lock file that cannot be had fails the lock with its reason, and is
// tried again at the next lock: once the folder is put right, it is had.
TEST(FolderLockFile, ARefusedLockFileIsTriedAgain) {
  struct stat folder;
  ASSERT_EQ(0, ::stat(vault_test::root().c_str(), &folder));
  const std::string run = vault_test::root() + "/run";
  ASSERT_EQ(0, ::mkdir(run.c_str(), 0777));
  ASSERT_EQ(0, ::chmod(run.c_str(), 0777));
  platform::FolderLockFile lock;
  errno = 0;
  EXPECT_FALSE(lock.lock(folder.st_dev, folder.st_ino));
  EXPECT_EQ(EACCES, errno);
  EXPECT_NE(std::string::npos, platform::shared_file_reason().find(run + " may be written by every account"))
      << platform::shared_file_reason();
  ASSERT_EQ(0, ::chmod(run.c_str(), 0770));
  EXPECT_TRUE(lock.lock(folder.st_dev, folder.st_ino)) << platform::shared_file_reason();
  lock.unlock();
}

}  // namespace
