/*
 * Checks the switch of identity by its effect on files: a new file belongs to the account its
 * thread runs as. One test compares a switched thread with another that started before the switch,
 * then reverts by hand and by destructor; the other tries a wrong password and a wrong domain.
 * Both expect owner 0 whenever the thread is not switched, so they have to run as root.
 */
#include "storage_locations/user_impersonator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/error.h"
#include "tests/support/test_account.h"

namespace StorageGroupsLocations {
namespace {

// A directory every account may write in, removed at the end.
class OpenDirectory {
 public:
  OpenDirectory() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // literal.
    char name[] = "/tmp/vault-impersonation-XXXXXX";
    path = ::mkdtemp(name) ? name : "";
    ::chmod(path.c_str(), 0777);
  }
  ~OpenDirectory() { std::filesystem::remove_all(path); }

  // The owner of a new file made by the calling thread, -1 when it cannot make it.
  int writeFile(const std::string& name, mode_t mode = 0644) const {
    const std::string file = path + "/" + name;
    // O_EXCL makes an existing name fail, so the owner returned is that of a file this thread has
    // just made.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return -1;
    ::close(fd);
    struct stat info;
    return ::stat(file.c_str(), &info) == 0 ? static_cast<int>(info.st_uid) : -1;
  }
  bool canRead(const std::string& name) const {
    const int fd = ::open((path + "/" + name).c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  std::string path;
};

TEST(UserImpersonatorTest, TheThreadWritesAsTheAccountWhileOthersStayRoot) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_TEST_ACCOUNT(account);
  OpenDirectory directory;
  ASSERT_EQ(0, directory.writeFile("root-only", 0600));

  // A thread started before the switch: new threads copy their creator's identity.
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  // Differs from the -1 of a failed write, so a thread that never wrote can be told apart.
  int otherOwner = -2;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a notify that comes before this wait starts.
    changed.wait(lock, [&] { return go; });
    otherOwner = directory.writeFile("other");
  });

  {
    UserImpersonator impersonator(account.name.c_str(), account.password.c_str(), ".");
    EXPECT_TRUE(impersonator.impersonate());
    EXPECT_EQ(static_cast<int>(account.uid), directory.writeFile("impersonated"));
    EXPECT_FALSE(directory.canRead("root-only"));  // root's file is closed to the account
    {
      std::lock_guard<std::mutex> lock(mutex);
      go = true;
    }
    changed.notify_one();
    // Only after the join may otherOwner be read without the mutex.
    other.join();
    EXPECT_EQ(0, otherOwner);
    impersonator.unImpersonate();
    EXPECT_EQ(0, directory.writeFile("reverted"));
    EXPECT_TRUE(directory.canRead("root-only"));
    // Leaves the thread switched, so that the destructor has something to revert.
    EXPECT_TRUE(impersonator.impersonate());
  }  // the destructor reverts
  EXPECT_EQ(0, directory.writeFile("after"));
}

TEST(UserImpersonatorTest, AFailedLogonRaisesAndLeavesTheThreadAlone) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_TEST_ACCOUNT(account);
  OpenDirectory directory;
  struct Case {
    std::string password;
    const char* domain;
  } cases[] = {{"wrong", "."}, {account.password, "ELSEWHERE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    UserImpersonator impersonator(account.name.c_str(), c.password.c_str(), c.domain);
    try {
      impersonator.impersonate();
      ADD_FAILURE();
    } catch (const VaultUtilities::Error& error) {
      EXPECT_TRUE(error.matches(1, 4099));
      EXPECT_EQ("Can't impersonate user - LogonUser failed., User " + account.name, error.what());
    }
    // The domain in the name keeps the two files apart, as O_EXCL would refuse a repeated one.
    EXPECT_EQ(0, directory.writeFile(std::string("still-root-") + c.domain));
  }
  { UserImpersonator unused("nobody-here", nullptr, nullptr); }  // never impersonated: ends quietly
  EXPECT_EQ(0, directory.writeFile("unused"));
}

}  // namespace
}  // namespace StorageGroupsLocations
