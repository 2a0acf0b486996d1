/*
 * Checks the log classes mainly through the files they leave on disk, then the manager's use of
 * its operation log. The code under test gets a Windows path, and the test reads the same file
 * back through its host path. Time stamps are folded to a fixed mark so that contents can be
 * compared as whole strings. Failed writes and flushes are injected, waits are replaced by a
 * counter, and the sharing tests fork children that stop at a handshake until the parent releases
 * them.
 */
#include "account_component/log_base.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <stdexcept>
#include <string>

#include "account_component/audit_log.h"
#include "account_component/manager.h"
#include "foundation/os_time.h"
#include "platform/error_info.h"
#include "platform/file_api.h"
#include "platform/file_system.h"
#include "storage_io/os_file.h"
#include "tests/support/com_error_info.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace Tolvern;

// The two spellings must lead to the same file: C:\logs is drives/c/logs under the test root. A
// log written through one is read back through the other.
std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/logs/" + name; }
std::string windows(const std::string& name) { return "C:\\logs\\" + name; }

// The text with each stamp ("%2d-%s-%04d %02d:%02d:%02d ", 21 characters)
// that starts a line or the text put as "<T>".
std::string unstamped(const std::string& text) {
  // A 9 stands for a digit, an A for an upper-case letter, and other characters for themselves. "
  // 5-JAN-2024 09:03:07 " fits: the day is padded with a space, which is why position 0 also takes
  // a blank.
  static const char kShape[] = "99-AAA-9999 99:99:99 ";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // The length test comes first so that text[at + i] stays inside the string. A tail shorter
    // than 21 characters is copied as it stands.
    bool stamp = (at == 0 || text[at - 1] == '\n') && at + 21 <= text.size();
    for (std::size_t i = 0; stamp && i < 21; ++i) {
      // isdigit and isupper are undefined for negative values, which a plain char can hold for
      // bytes above 127.
      const unsigned char c = static_cast<unsigned char>(text[at + i]);
      const char s = kShape[i];
      stamp = s == '9' ? (std::isdigit(c) || (i == 0 && c == ' ')) : s == 'A' ? std::isupper(c) != 0 : c == s;
    }
    if (stamp) {
      out += "<T>";
      at += 21;
    } else {
      out += text[at++];
    }
  }
  return out;
}

class LogBaseTest : public ::testing::Test {
 protected:
  // An empty name gives the directory itself, so the logs directory exists before a test opens a
  // file in it.
  void SetUp() override { vault_test::make_dirs(posix("")); }
};

TEST_F(LogBaseTest, HeadersGoToNewFilesOnly) {
  {
    LogBase log(windows("op.log"));
    log.open();
    log.writeEntry("first", 0);
    log.close();
    // The file has content by now, so this second open must add no header; the expected text below
    // has one header and both entries.
    log.open();
    log.writeEntry("second", 0);
  }  // the destructor closes
  const std::string notice = "Tolvern account manager log. Lines may be read while they are written.";
  EXPECT_EQ("<T> " + notice + "\r\nTolvern Version 1.0 (build 1)\r\n<T> first\r\n<T> second\r\n",
            unstamped(vault_test::file_contents(posix("op.log"))));

  AuditLog audit(windows("audit.csv"));
  // The quotes inside the name test doubling, and the empty last field must still appear as "".
  // Two rounds of open and close show that the column titles are written once.
  for (const char* name : {"Ann \"The\" Bee", "Cy"}) {
    audit.open();
    audit.writeEntry(AuditLog::fieldText({"req-1", name, ""}).c_str(), 0);
    audit.close();
  }
  // Unlike the operation log, the audit file has no stamp before the notice and no line break
  // after it, so the version text follows directly.
  EXPECT_EQ(notice +
                "Tolvern Version 1.0 (build 1)\r\n"
                "\"TimeStamp\", \"RequestId\", \"VaultAddress\", \"CustomerShortName\", \"AccountName\", "
                "\"UserName\", \"LocationCode\", \"CustomerEmailAddress\"\r\n"
                "<T>, \"req-1\", \"Ann \"\"The\"\" Bee\", \"\"\r\n<T>, \"req-1\", \"Cy\", \"\"\r\n",
            unstamped(vault_test::file_contents(posix("audit.csv"))));
}

TEST_F(LogBaseTest, LoggingModesDecideWhatIsOpenedAndWritten) {
  // Mode 0 makes the file and writes lines of flag 0, mode 1 makes the file but drops those lines,
  // and mode 2 opens nothing. In mode 2 the write calls therefore reach a closed log and must pass
  // without an exception.
  struct Case {
    std::uint16_t mode;
    bool created;
    bool lines;
  } cases[] = {{0, true, true}, {1, true, false}, {2, false, false}};
  for (const Case& c : cases) {
    const std::string name = "mode" + std::to_string(c.mode) + ".log";
    LogBase log(windows(name), c.mode);
    log.open();
    EXPECT_EQ(c.mode != 2, log.isOpen());
    log.writeEntry("flag 0", 0);
    log.writeRaw(nullptr, 0);
    log.close();
    const std::string text = vault_test::file_contents(posix(name));
    EXPECT_EQ(c.created, GetFileAttributesA(windows(name).c_str()) != INVALID_FILE_ATTRIBUTES) << c.mode;
    EXPECT_EQ(c.lines, text.find("flag 0") != std::string::npos) << c.mode;
    if (c.mode == 1) {
      EXPECT_EQ("", text) << "no header: its lines carry flag 0";
    }
  }
  // Reuses the empty file the loop left for mode 1, now with a line whose flag is 1, which that
  // mode lets through.
  LogBase one(windows("mode1.log"), 1);
  one.open();
  one.writeEntry("flag 1", 1);
  one.close();
  EXPECT_NE(std::string::npos, vault_test::file_contents(posix("mode1.log")).find("flag 1"));
}

TEST_F(LogBaseTest, AFailedWriteOrFlushRaisesTheLogText) {
  {
    LogBase made(windows("fail.log"));
    made.open();  // the header: later opens write nothing before the caller's lines
  }
  // Set only after the file has its header. On a new file the open itself would write and fail,
  // and the test would not reach the caller's line.
  vault_test::injectFileFailures("WriteFile=112");
  LogBase log(windows("fail.log"));
  log.open();
  try {
    log.writeEntry("lost", 0);
    FAIL() << "the write failed";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    // rfind with position 0 looks at the start alone, so this is a prefix test.
    EXPECT_EQ(0u, text.rfind("Failed to write to the log file due to ", 0)) << text;
    EXPECT_EQ(". ", text.substr(text.size() - 2)) << text;
  }
  log.close();
  // Now the write has to succeed and the error has to surface at close, where the flush takes
  // place.
  vault_test::injectFileFailures("FlushFileBuffers=112");
  LogBase flushed(windows("fail.log"));
  flushed.open();
  flushed.writeEntry("kept in the cache of the system", 0);
  EXPECT_THROW(flushed.close(), std::runtime_error);
  EXPECT_FALSE(flushed.isOpen()) << "the handle goes whatever the flush did";
  vault_test::injectFileFailures("");
}

// Sleeps skipped; the log's own retry waits (500 ms, where the file
// layer's retries wait seconds) counted.
int g_waits = 0;
struct CountedSleeps {
  CountedSleeps() {
    os_time::Source source = os_time::systemSource();
    // The comparison adds 1 for a wait of 500 ms and 0 for other lengths, so the file layer's
    // waits are skipped without being counted.
    source.sleep = [](DWORD milliseconds) { g_waits += milliseconds == 500; };
    // setSource hands back the source it replaces. The destructor restores it even when an ASSERT
    // leaves the test early.
    saved = os_time::setSource(source);
  }
  ~CountedSleeps() { os_time::setSource(saved); }
  os_time::Source saved;
};

// The retry budget belongs to the log object, not to one open: the first open uses up 20 waits,
// and later opens of the same object try once without waiting.
TEST_F(LogBaseTest, AFileHeldByAnotherProcessIsWaitedForTwentyTimesOverTheObjectsLife) {
  CountedSleeps sleeps;
  g_waits = 0;
  LogBase log(windows("held.log"));
  {
    // Another process holds the file without write sharing.
    vault_test::ForkedChild holder([](vault_test::ForkedChild& self) {
      // Sharing for reading alone makes the system refuse other openers that want write access,
      // for as long as this handle lives.
      HANDLE h = CreateFileA(windows("held.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return 1;
      // Ready is reported after the file is open, so the parent's first attempt is sure to meet
      // the lock.
      self.ready_and_wait();
      platform::file_close(h);
      return 0;
    });
    ASSERT_TRUE(holder.await_ready());
    EXPECT_THROW(log.open(), FileLockException);
    EXPECT_EQ(20, g_waits);
    EXPECT_THROW(log.open(), FileLockException) << "the budget is spent: one attempt";
    EXPECT_EQ(20, g_waits);
    holder.go();
    EXPECT_EQ(0, holder.wait());
  }
  // One attempt is enough once the holder has exited, so the spent budget does not matter and the
  // count stays at 20.
  log.open();
  EXPECT_TRUE(log.isOpen()) << "once freed, the next open succeeds";
  EXPECT_EQ(20, g_waits);
}

TEST_F(LogBaseTest, ProcessesAppendingToOneFileLoseNoLineAndAKilledOneCutsNone) {
  // `lines` lines, or lines until killed for -1.
  const auto writer = [](const char* tag, int lines) {
    // Captures by value, because the returned lambda outlives the call that made it.
    return [tag, lines](vault_test::ForkedChild& self) {
      LogBase log(windows("shared.log"));
      log.open();
      // Waiting with the log already open means that the three processes hold the file together
      // before the first line is written.
      self.ready_and_wait();
      for (int i = 0; lines < 0 || i < lines; ++i) {
        log.writeEntry((std::string(tag) + " line " + std::to_string(i)).c_str(), 0);
      }
      log.close();
      return 0;
    };
  };
  {
    // The first makes the file and its header before the second opens it.
    vault_test::ForkedChild a(writer("A", 1000));
    ASSERT_TRUE(a.await_ready());
    vault_test::ForkedChild b(writer("B", 1000));
    ASSERT_TRUE(b.await_ready());
    vault_test::ForkedChild c(writer("C", -1));
    ASSERT_TRUE(c.await_ready());
    a.go();
    b.go();
    c.go();
    // C is killed after A and B have finished, so it is released to write alongside them and has
    // no end of its own.
    EXPECT_EQ(0, a.wait());
    EXPECT_EQ(0, b.wait());
    c.kill();  // mid-way through its lines
    EXPECT_EQ(-1, c.wait());
  }
  const std::string text = unstamped(vault_test::file_contents(posix("shared.log")));
  const std::regex line("<T> ([ABC]) line ([0-9]+)");
  int next[3] = {0, 0, 0};
  int headers = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // A write cut off by the kill shows in one of two ways: text without a final line break stops
    // here, and a fragment joined to another line fails the pattern and raises the header count.
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(std::string::npos, end) << "a line cut short";
    const std::string one = text.substr(at, end - at);
    std::smatch m;
    if (std::regex_match(one, m, line)) {
      int& expected = next[m[1].str()[0] - 'A'];
      EXPECT_EQ(expected, std::stoi(m[2])) << one;
      ++expected;
    } else {
      ++headers;  // the first process made the file and wrote its header
    }
    at = end + 2;
  }
  EXPECT_EQ(1000, next[0]);
  EXPECT_EQ(1000, next[1]);
  EXPECT_LT(0, next[2]) << "the killed writer's lines up to its end are whole";
  // The notice and the version line are the two that do not match the pattern.
  EXPECT_EQ(2, headers);
}

std::string description() { return vault_test::errorDescription(); }

TEST_F(LogBaseTest, TheManagersNamesAndModeReachItsNextOperation) {
  CManager* manager = new CManager;
  platform::ScopedBstr name(windows("first.log"));
  ASSERT_EQ(S_OK, manager->put_LogFileName(name.get()));
  platform::ScopedBstr request("R-7");
  ASSERT_EQ(S_OK, manager->put_ReqestId(request.get()));
  EXPECT_EQ(S_OK, manager->runOperation("Detected one R-7", "Request failed R-7.", [] {}));
  EXPECT_EQ(static_cast<HRESULT>(0x80040017),
            manager->runOperation("Detected two R-7", "Request failed R-7.", [] { throw std::runtime_error("boom"); }));
  EXPECT_EQ("boom", description());
  const std::string first = vault_test::file_contents(posix("first.log"));
  // Cutting at the first detection line drops the header. The failed operation must leave its
  // detection, the error text and the failure line, in that order.
  EXPECT_EQ("<T> Detected one R-7\r\n<T> Detected two R-7\r\n<T> boom\r\n<T> Request failed R-7.\r\n",
            unstamped(first).substr(unstamped(first).find("<T> Detected")));

  // Mode 2 is kept by the log made for the next name.
  ASSERT_EQ(S_OK, manager->put_LoggingMode(2));
  platform::ScopedBstr second(windows("second.log"));
  ASSERT_EQ(S_OK, manager->put_LogFileName(second.get()));
  BSTR got = nullptr;
  ASSERT_EQ(S_OK, manager->get_LogFileName(&got));
  EXPECT_EQ(windows("second.log"), platform::utf8_from_bstr(got));
  SysFreeString(got);
  // With mode 2 the log stays closed through the whole operation, which must still succeed.
  EXPECT_EQ(S_OK, manager->runOperation("Detected three", "failed", [] {}));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(windows("second.log").c_str()));
  USHORT mode = 0;
  ASSERT_EQ(S_OK, manager->get_LoggingMode(&mode));
  EXPECT_EQ(2, mode);

  // A null name fails the next open: the operation fails without lines.
  ASSERT_EQ(S_OK, manager->put_LoggingMode(0));
  // The mode had to go back to 0 first: mode 2 opens nothing, so the empty name could not have
  // failed there.
  ASSERT_EQ(S_OK, manager->put_LogFileName(nullptr));
  bool ran = false;
  EXPECT_NE(S_OK, manager->runOperation("Detected four", "failed", [&] { ran = true; }));
  // The log is opened before the body runs, so a failed open keeps the operation from touching
  // anything.
  EXPECT_FALSE(ran);
  EXPECT_NE("<none>", description());
  EXPECT_EQ(E_POINTER, manager->get_ReqestId(nullptr));
  EXPECT_EQ(S_OK, manager->put_AuditFileName(nullptr));
  ASSERT_EQ(S_OK, manager->get_AuditFileName(&got));
  EXPECT_EQ("", platform::utf8_from_bstr(got));
  SysFreeString(got);
  manager->Release();
}

}  // namespace
