/*
 * Drives the change notification calls with real files in a watched folder under the test root.
 * Changes are made first and then looked for, often with a wait of no length, which works because
 * the events are already queued when the wait reads them. Waits and re-arms move the handle's
 * state on, so their order between the changes is part of what is tested.
 */
#include "platform/change_notification.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/last_error.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"
#include "tests/support/vault_test_environment.h"

namespace {

class ChangeNotification : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = vault_test::root() + "/drives/c/watched";
    vault_test::make_dirs(folder + "/sub");
    vault_test::write_file(folder + "/data.locks", "old");
  }
  bool signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
  // Makes the file when it is missing, which is a name change as well as a write. The text reaches
  // the file by fclose at the latest, so the write event is queued on return.
  void append(const std::string& name, const char* text) {
    std::FILE* f = std::fopen((folder + "/" + name).c_str(), "a");
    ASSERT_NE(nullptr, f);
    std::fputs(text, f);
    std::fclose(f);
  }

  std::string folder;
};

TEST_F(ChangeNotification, SignalledFromTheFirstChangeUntilRearmed) {
  // The folder was made in lower case, so this also shows that the path is found when its case
  // differs.
  HANDLE handle =
      FindFirstChangeNotificationA("C:\\WATCHED", FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  EXPECT_FALSE(signalled(handle));
  append("data.locks", "x");
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 10000));
  EXPECT_TRUE(signalled(handle));  // a wait takes nothing from it
  ASSERT_TRUE(FindNextChangeNotification(handle));
  EXPECT_FALSE(signalled(handle));

  append("sub/deeper", "x");  // subfolders are not watched
  EXPECT_FALSE(signalled(handle));
  // The filter has no bit of its own for a rename; it counts as a file name change.
  ASSERT_EQ(0, std::rename((folder + "/data.locks").c_str(), (folder + "/renamed").c_str()));
  EXPECT_TRUE(signalled(handle));
  EXPECT_TRUE(FindCloseChangeNotification(handle));
  EXPECT_FALSE(FindNextChangeNotification(handle));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(ChangeNotification, AChangeAfterTheSignalSignalsAgainWhenRearmed) {
  HANDLE handle = FindFirstChangeNotificationA("C:\\watched", FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  append("data.locks", "1");
  ASSERT_TRUE(signalled(handle));
  append("data.locks", "2");  // seen while already signalled
  // This wait matters: it reads the second write while the handle is signalled, so the change is
  // kept. The first re-arm below turns it into a signal, and the second finds none left.
  ASSERT_TRUE(signalled(handle));
  ASSERT_TRUE(FindNextChangeNotification(handle));
  EXPECT_TRUE(signalled(handle));
  ASSERT_TRUE(FindNextChangeNotification(handle));
  EXPECT_FALSE(signalled(handle));
  CloseHandle(handle);
}

TEST_F(ChangeNotification, FilterChoosesTheKindsOfChange) {
  HANDLE names = FindFirstChangeNotificationA("C:\\watched", FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(INVALID_HANDLE_VALUE, names);
  append("data.locks", "x");  // a write is no name change
  EXPECT_FALSE(signalled(names));
  vault_test::make_dirs(folder + "/newfolder");  // a folder name is not a file name
  EXPECT_FALSE(signalled(names));
  append("created", "x");
  EXPECT_TRUE(signalled(names));
  CloseHandle(names);
}

TEST_F(ChangeNotification, WaitsBesideOtherObjectsForAWriteOfAnotherProcess) {
  HANDLE handle = FindFirstChangeNotificationA("C:\\watched", FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[] = {event, handle};
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, FALSE, 20));
  vault_test::ForkedChild writer([&](vault_test::ForkedChild&) {
    append("data.locks", "from the child");
    return 0;
  });
  // The child has ended before the wait below, so its write is already queued. The answer there is
  // index 1, the handle's place in the array, as the event at index 0 is never set.
  EXPECT_EQ(0, writer.wait());
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 10000));
  CloseHandle(event);
  CloseHandle(handle);
}

TEST_F(ChangeNotification, RefusesWhatItCannotWatch) {
  // The first two paths differ in their parent: the drive's root is there for the one, while
  // C:\missing is absent for the other, which changes the error.
  struct Case {
    const char* path;
    BOOL subtree;
    DWORD filter;
    DWORD error;
  } cases[] = {
      {"C:\\missing", FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE, ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\deeper", FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE, ERROR_PATH_NOT_FOUND},
      {"C:\\watched\\data.locks", FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE, ERROR_DIRECTORY},
      {"C:\\watched", TRUE, FILE_NOTIFY_CHANGE_LAST_WRITE, ERROR_NOT_SUPPORTED},
      {"C:\\watched", FALSE, 0, ERROR_INVALID_PARAMETER},
      {"C:\\watched", FALSE, 0x100, ERROR_INVALID_PARAMETER},  // security changes: not offered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstChangeNotificationA(c.path, c.subtree, c.filter)) << c.path;
    EXPECT_EQ(c.error, GetLastError()) << c.path;
  }
}

}  // namespace
