// Each store that replaces or appends to a file, with the machine's power cut
// after every step of one change: afterwards the store opens and holds the
// old content or the new, never an empty or a partial file, and a change it
// acknowledged is there. And a flush that fails fails the change.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "config/config_file.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "platform/atomic_file.h"
#include "platform/event_log.h"
#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/power_loss.h"
#include "platform/registry.h"
#include "tests/support/config_file_testing.h"
#include "tests/support/file_contents.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

namespace power_loss = platform::power_loss;

// Runs `change` with the power going out after 0, 1, 2, ... steps, then
// `check(acknowledged)` on what survived and `restore` to start again, until
// the change completes before its power goes.
void atEveryStep(const std::function<bool()>& change, const std::function<void(bool)>& check,
                 const std::function<void()>& restore) {
  // The loop has no end condition of its own: the change decides when it is over, by completing
  // with steps to spare.
  for (int steps = 0;; ++steps) {
    SCOPED_TRACE("power lost after step " + std::to_string(steps));
    power_loss::start(steps);
    const bool acknowledged = change();
    // The comparison must be strict, and it must come before cut(). With a change of three steps,
    // rounds 0 to 3 lose power during it or right after its last step, and round 4 sees 3 < 4 and
    // is the last.
    const bool finished = power_loss::steps_taken() < steps;
    power_loss::cut();
    // The check also runs in the last round, where the change ran to its end before the cut.
    check(acknowledged);
    if (finished) {
      // A change that takes no counted step already finishes in round 1, since 0 < 1. Reaching
      // round 2 therefore proves that the cuts fell inside the store's own work.
      EXPECT_GE(steps, 2) << "the change made no step through the file calls";
      return;
    }
    restore();
    // A change that never completes would loop forever; this gives up once round 100 has failed to
    // finish.
    ASSERT_LT(steps, 100);
  }
}

class PowerLossStoresTest : public ::testing::Test {
 protected:
  // The destructor also runs after a failed assertion, so a cut or failure still armed doesn't
  // reach the next test.
  ~PowerLossStoresTest() override { power_loss::reset(); }
  vault_test::SkippedSleeps sleeps_;  // the file layer retries without waiting
};

// Failures come back as text in angle brackets, which equals neither stored value, so a caller's
// single comparison also catches a lost key, an error or a wrong number of values.
std::string readValue(const char* path, const char* name) {
  platform::registry_drop_cache();  // what this process remembers is not what the disk holds
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char data[64] = {};
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  DWORD values = 0;
  // Counting the values shows whether an interrupted write left a second one beside V. The count
  // starts at 0, so a call that leaves it untouched also ends in an error text.
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
  if (values != 1) return "<" + std::to_string(values) + " values>";
  // The value is binary, so its length comes from size and not from a terminator.
  return std::string(data, size);
}

// The first failing code is returned. Only creating the key and setting the value decide it; the
// result of closing the key is ignored, so a write counts as acknowledged once the set succeeds.
LONG writeValue(const char* path, const char* name, const std::string& data) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return rc;
}

TEST_F(PowerLossStoresTest, RegistryValueWrite) {
  const char* kKey = "SOFTWARE\\Durable";
  ASSERT_EQ(ERROR_SUCCESS, writeValue(kKey, "V", "old value"));
  atEveryStep([&] { return writeValue(kKey, "V", "new value") == ERROR_SUCCESS; },
              [&](bool acknowledged) {
                const std::string now = readValue(kKey, "V");
                // Without an acknowledgement both values are right, because the cut can fall after
                // the new value reached the disk but before the call returned.
                if (acknowledged) {
                  EXPECT_EQ("new value", now);
                }
                EXPECT_TRUE(now == "old value" || now == "new value") << now;
              },
              [&] { ASSERT_EQ(ERROR_SUCCESS, writeValue(kKey, "V", "old value")); });
}

TEST_F(PowerLossStoresTest, RegistryFlushFailuresFailTheWriteAndReadErrorsAreReadErrors) {
  const char* kKey = "SOFTWARE\\Durable";
  ASSERT_EQ(ERROR_SUCCESS, writeValue(kKey, "V", "old value"));
  // One failure is armed at a time and is used up by the next write, so the read after it runs
  // undisturbed.
  power_loss::fail_file_syncs(EIO, 1);
  EXPECT_NE(ERROR_SUCCESS, writeValue(kKey, "V", "new value"));
  EXPECT_EQ("old value", readValue(kKey, "V"));
  // The failure now hits the flush of the folder instead of the file's, and the old value must
  // still be what a reader finds.
  power_loss::fail_folder_syncs(EIO, 1);
  EXPECT_NE(ERROR_SUCCESS, writeValue(kKey, "V", "new value"));
  EXPECT_EQ("old value", readValue(kKey, "V"));

  power_loss::fail_reads(EIO, 1);
  const std::string failed = readValue(kKey, "V");
  // A device error must not pass for damaged content: the store may be whole, as the successful
  // read below shows.
  EXPECT_NE("<error " + std::to_string(ERROR_REGISTRY_CORRUPT) + ">", failed);
  EXPECT_NE(std::string::npos, failed.find("<error")) << failed;
  EXPECT_EQ("old value", readValue(kKey, "V"));
}

TEST_F(PowerLossStoresTest, MoveFileWithWriteThrough) {
  const std::string dir = vault_test::root() + "/drives/c/mv";
  vault_test::make_dirs(dir);
  // Both files are written again, since a completed move uses up the source.
  auto restore = [&] {
    vault_test::write_file(dir + "/from", "new");
    vault_test::write_file(dir + "/to", "old");
  };
  restore();
  atEveryStep(
      [] { return MoveFileExA("C:\\mv\\from", "C:\\mv\\to", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0; },
      [&](bool acknowledged) {
        const std::string to = vault_test::file_contents(dir + "/to");
        if (acknowledged) {
          EXPECT_EQ("new", to);
        }
        if (to == "old") {
          EXPECT_EQ("new", vault_test::file_contents(dir + "/from"));  // not moved: the source is kept
        } else {
          // Any content but the old must be the whole new one, so an empty or cut-off target fails
          // here.
          EXPECT_EQ("new", to);
        }
      },
      restore);

  restore();
  power_loss::fail_folder_syncs(EIO, 1);
  EXPECT_FALSE(MoveFileExA("C:\\mv\\from", "C:\\mv\\to", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  // A move reported as failed must be undone in full: the target has its old content and the
  // source is back under its name.
  EXPECT_EQ("old", vault_test::file_contents(dir + "/to"));
  EXPECT_EQ("new", vault_test::file_contents(dir + "/from"));
}

TEST_F(PowerLossStoresTest, ConfigurationFileSave) {
  config_testing::setUpConfigFiles();
  const std::string posix = config_testing::confDir() + "/VaultDB.cfg";
  auto restore = [&] { vault_test::write_file(posix, "DBName=old\r\n"); };
  restore();
  // A new ConfigFile loads the file in each round, so the answer comes from disk and not from the
  // object that saved it.
  auto dbName = [&] {
    ConfigFile file;
    if (!file.init("QO_CONF:\\VaultDB.cfg")) return std::string("<unreadable>");
    return file.getConfigStr("DBName");
  };
  atEveryStep(
      [] {
        ConfigFile file;
        file.setConfigStr("DBName", "new");
        // A save can fail by returning false or by throwing; both count as not acknowledged.
        try {
          return file.save("QO_CONF:\\VaultDB.cfg");
        } catch (const std::exception&) {
          return false;
        }
      },
      [&](bool acknowledged) {
        const std::string now = dbName();
        if (acknowledged) {
          EXPECT_EQ("new", now);
        }
        EXPECT_TRUE(now == "old" || now == "new") << now;
      },
      [&] {
        restore();
        // A temporary whose name was flushed outlives the power; it is hidden and names its writer.
        DIR* dir = ::opendir(config_testing::confDir().c_str());
        ASSERT_NE(nullptr, dir);
        while (struct dirent* e = ::readdir(dir)) {
          const std::string name = e->d_name;
          // Visible files and the two folder entries are passed over. Whatever hidden name is left
          // must carry this process's id, and it is removed so that the next round starts without
          // it.
          if (name[0] != '.' || name == "." || name == "..") continue;
          EXPECT_EQ(::getpid(), platform::temporary_writer(name)) << name;
          ::unlink((config_testing::confDir() + "/" + name).c_str());
        }
        ::closedir(dir);
      });
}

TEST_F(PowerLossStoresTest, EventLogEntry) {
  auto report = [] {
    HANDLE handle = RegisterEventSourceA(nullptr, "durable");
    if (!handle) return false;
    const char* strings[] = {"an entry"};
    const BOOL ok = ReportEventA(handle, EVENTLOG_ERROR_TYPE, 0, 7, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(handle);
    return ok != 0;
  };
  ASSERT_TRUE(report());
  // One entry is already in the log from the call above. Nothing is restored between rounds, so
  // the check moves this count on: if an entry survives a round that began with 1, the next round
  // expects 2 or 3.
  std::size_t before = 1;
  atEveryStep(
      report,
      [&](bool acknowledged) {
        std::size_t malformed = 0;
        const std::size_t now = platform::read_event_file(platform::event_log_file(), &malformed).size();
        // An entry cut off halfway would be counted here, even where the number of whole entries
        // looks right.
        EXPECT_EQ(0u, malformed);
        if (acknowledged) {
          EXPECT_EQ(before + 1, now);
        }
        EXPECT_TRUE(now == before || now == before + 1) << now;
        before = now;
      },
      [] {});
}

TEST_F(PowerLossStoresTest, BatchLogLine) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/logs");
  batutil_LogOpen("C:\\logs", "durable", 0, 0);
  std::string posix;
  ASSERT_TRUE(platform::to_posix_path(batutil_GetLogName(), posix));
  // Anything still buffered from opening the log must be in the file before its content is taken
  // as the old lines.
  batutil_FlushLog();
  const std::string old = vault_test::file_contents(posix);
  atEveryStep(
      [] {
        log_show(1, 4097, "%s", "a whole line");
        batutil_FlushLog();
        // Neither logging call's result is used, so there is no acknowledgement to test and the
        // check ignores its argument.
        return true;
      },
      [&](bool) {
        const std::string now = vault_test::file_contents(posix);
        ASSERT_EQ(0u, now.rfind(old, 0)) << "the old lines are kept";
        const std::string added = now.substr(old.size());
        // Either nothing was added or the message is there with its line end, and the added text
        // also ends with a line end. A line cut off after "a whole" fails.
        EXPECT_TRUE(added.empty() || (added.find("QOLT-I-0001 a whole line\r\n") != std::string::npos &&
                                      added.size() >= 2 && added.compare(added.size() - 2, 2, "\r\n") == 0))
            << added;
      },
      [&] { vault_test::write_file(posix, old); });
  batutil_HouseKeep();
}

// A file made and flushed through the file calls is there after a power
// loss, whole: its flush covers its name as well.
TEST_F(PowerLossStoresTest, ANewFileFlushedOnceIsDurable) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/made");
  const std::string posix = vault_test::root() + "/drives/c/made/new.dat";
  atEveryStep(
      [] {
        HANDLE h =
            CreateFileA("C:\\made\\new.dat", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        // The flush is what acknowledges the change; a write without it promises nothing.
        const bool ok = WriteFile(h, "content", 7, &written, nullptr) && FlushFileBuffers(h);
        platform::file_close(h);
        return ok;
      },
      [&](bool acknowledged) {
        const bool there = ::access(posix.c_str(), F_OK) == 0;
        if (acknowledged) {
          EXPECT_TRUE(there);
        }
        if (there) {
          const std::string now = vault_test::file_contents(posix);
          // Before the flush is acknowledged the file may be missing or empty, but a part such as
          // "cont" is never right.
          EXPECT_TRUE(now.empty() || now == "content") << now;
          if (acknowledged) {
            EXPECT_EQ("content", now);
          }
        }
      },
      [&] { ::unlink(posix.c_str()); });
}

}  // namespace
