#include "platform/last_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/support/vault_test_environment.h"

namespace {

using platform::ErrnoContext;

// Runs a real call and maps its errno as the platform's file calls do.
DWORD openError(const std::string& path, int flags, ErrnoContext context = ErrnoContext::File) {
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd >= 0) {
    ::close(fd);
    return ERROR_SUCCESS;
  }
  return platform::set_last_error_for_path(errno, path, context);
}

TEST(LastError, RealFailuresMapToWindowsNumbers) {
  std::string root = vault_test::root();
  vault_test::write_file(root + "/exists.txt", "x");
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, openError(root + "/missing.txt", O_RDONLY));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, openError(root + "/nodir/missing.txt", O_RDONLY));
  EXPECT_EQ(ERROR_FILE_EXISTS, openError(root + "/exists.txt", O_CREAT | O_EXCL | O_WRONLY));
  EXPECT_EQ(ERROR_FILE_EXISTS, GetLastError());

  ASSERT_EQ(0, ::mkdir((root + "/d").c_str(), 0700));
  EXPECT_EQ(ERROR_ALREADY_EXISTS,
            platform::set_last_error_from_errno(::mkdir((root + "/d").c_str(), 0700) ? errno : 0,
                                                ErrnoContext::Directory));
}

TEST(LastError, AccessDenied) {
  // Root ignores permission bits; a directory opened for writing is refused for everyone.
  EXPECT_EQ(ERROR_ACCESS_DENIED, openError(vault_test::root(), O_WRONLY));
  EXPECT_EQ(ERROR_ACCESS_DENIED, platform::win_error_from_errno(EACCES));
  EXPECT_EQ(ERROR_ACCESS_DENIED, platform::win_error_from_errno(EPERM));
}

// A FUSE or network file system whose server is gone, or that no longer
// knows a handle, fails with a link error: a network number, which its
// callers take for an error of the moment (a log is read again at the next
// opening), never ERROR_IO_DEVICE, which reads as damage of the medium.
TEST(LastError, LinkErrorsOfAFileSystemAreNetworkErrorsNotDamage) {
  const struct {
    int err;
    DWORD win;
  } cases[] = {
      {ENOTCONN, ERROR_NETNAME_DELETED},    // a FUSE server killed
      {ESTALE, ERROR_NETNAME_DELETED},      // a handle an NFS server no longer knows
      {ECONNRESET, ERROR_NETNAME_DELETED},  // CIFS, NFS over TCP
      {ECONNABORTED, ERROR_NETNAME_DELETED},
      {ENETRESET, ERROR_NETNAME_DELETED},
      {ENOLINK, ERROR_NETNAME_DELETED},
      {ECOMM, ERROR_NETNAME_DELETED},
      {EHOSTDOWN, ERROR_REM_NOT_LIST},
      {EHOSTUNREACH, ERROR_REM_NOT_LIST},
      {ENETDOWN, ERROR_REM_NOT_LIST},
      {ENETUNREACH, ERROR_REM_NOT_LIST},
      {ECONNREFUSED, ERROR_REM_NOT_LIST},
      {ETIMEDOUT, ERROR_TIMEOUT},
      // The medium's own errors stay damage.
      {EIO, ERROR_IO_DEVICE},
      {EBADMSG, ERROR_IO_DEVICE},
      {EUCLEAN, ERROR_IO_DEVICE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.win, platform::win_error_from_errno(c.err)) << c.err;
    EXPECT_NE(nullptr, platform::win_error_text(c.win)) << c.err;
  }
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_SHARING_VIOLATION);
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
}

TEST(LastError, TextsForNumbersWeProduce) {
  for (DWORD e : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                  ERROR_DISK_FULL, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, ERROR_ALREADY_EXISTS}) {
    ASSERT_NE(nullptr, platform::win_error_text(e)) << e;
  }
  EXPECT_STREQ("The system cannot find the file specified.", platform::win_error_text(2));
  EXPECT_EQ(nullptr, platform::win_error_text(0xDEAD));
  for (int err : {ENOENT, ENOTDIR, EACCES, EEXIST, ENOTEMPTY, ENOSPC, EMFILE, EBADF, EINVAL, ENAMETOOLONG,
                  EBUSY, EROFS, ENOMEM, EXDEV, ETIMEDOUT, ELOOP, EPIPE, EAGAIN, EIO, E2BIG}) {
    EXPECT_NE(nullptr, platform::win_error_text(platform::win_error_from_errno(err))) << err;
  }
}

}  // namespace
