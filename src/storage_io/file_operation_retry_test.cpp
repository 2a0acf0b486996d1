/*
 * Checks the retry rules on three levels: the bounds of their settings, a handler fed directly
 * with error codes, and whole FileServices calls whose failures an error-test plug-in injects. The
 * fixture swaps the process-wide sleep function and event-log sink for recorders, so the rules'
 * waits and reports become lists to compare instead of real delays and real events. Settings are
 * process-wide as well, so a test writes them before it makes the rules or services that depend on
 * them. The last test covers the plug-in being absent.
 */
#include "storage_io/file_operation_retry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "platform/last_error.h"
#include "storage_io/file_operation_retry_handler.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_provider.h"
#include "storage_io/system_event_report.h"
#include "tests/support/vault_test_environment.h"

namespace {

using VaultStorageApi::FileOperationRetryHandler;
using VaultStorageApi::RetryHandlerContext;

// Records the waits of the retry rules instead of sleeping.
class RetryTest : public ::testing::Test {
 protected:
  // A static list rather than a fixture member, because the sleep lambda captures nothing and must
  // reach it without an object. The entries are milliseconds, while the rules' settings are in
  // seconds.
  static std::vector<DWORD>& sleeps() {
    static std::vector<DWORD> taken;
    return taken;
  }

  void SetUp() override {
    // Starts from the system source and replaces its sleep alone, so the rest of the clock behaves
    // as usual.
    os_time::Source source = os_time::systemSource();
    source.sleep = [](DWORD milliseconds) { sleeps().push_back(milliseconds); };
    savedClock = os_time::setSource(source);
    // The sink captures this fixture, so TearDown has to put the old one back: a report arriving
    // after the fixture is gone would write into a destroyed vector.
    savedSink = VaultStorageApi::setSystemEventSink(
        [this](const VaultUtilities::Error& error) { events.push_back(error.what()); });
    // The tests' drive C: lies under drives/c of the test root, so C:\Data exists for file calls
    // once this directory is made.
    vault_test::make_dirs(vault_test::root() + "/drives/c/Data");
  }
  void TearDown() override {
    os_time::setSource(savedClock);
    VaultStorageApi::setSystemEventSink(savedSink);
  }

  os_time::Source savedClock;
  VaultStorageApi::SystemEventSink savedSink;
  std::vector<std::string> events;
};

// Values outside a setting's range are pulled to its nearest bound, not refused: 9 retries become
// 5, 30 seconds become 20, and a spread of 0 becomes 1.
TEST_F(RetryTest, SettingsAreBounded) {
  sys_setconfignum("NumRetriesOnAccessDenied", 9);
  sys_setconfignum("AccessDeniedWaitSeconds", 30);
  sys_setconfignum("FileRetryWaitError", 0);
  VaultStorageApi::FileAccessDeniedRetry capped("CreateFile");
  EXPECT_EQ(5u, capped.getNumRetries());
  EXPECT_EQ(20u, capped.getWaitSeconds());
  EXPECT_EQ(1u, capped.getRandomWaitSpread());
  EXPECT_EQ("Access Denied", capped.getErrorName());

  // A value inside the range is taken as it is. A new rule object is made for this check, after
  // the setting has changed.
  sys_setconfignum("AccessDeniedWaitSeconds", 15);
  EXPECT_EQ(15u, VaultStorageApi::FileAccessDeniedRetry("CreateFile").getWaitSeconds());

  // Defaults of the four rules.
  sys_setconfignum("FileRetryWaitError", 3);
  VaultStorageApi::FileSharingViolationRetry sharing("x");
  EXPECT_EQ(16u, sharing.getNumRetries());
  EXPECT_EQ(5u, sharing.getWaitSeconds());
  EXPECT_EQ(3u, sharing.getRandomWaitSpread());
  VaultStorageApi::FileAlreadyExistsRetry exists("x");
  EXPECT_EQ(3u, exists.getNumRetries());
  EXPECT_EQ(3u, exists.getWaitSeconds());
  // The directory rule has a far higher bound than the access-denied rule: 500 is cut to 100 here,
  // where the other stops at 5.
  sys_setconfignum("NumRetriesOnDirectoryNotEmpty", 500);
  VaultStorageApi::DirectoryNotEmptyRetry notEmpty("x");
  EXPECT_EQ(100u, notEmpty.getNumRetries());
  EXPECT_EQ("Directory Not Empty", notEmpty.getErrorName());
}

// Drives one context through a whole run. With two retries allowed, the first two failures wait
// and return true, and the third finds the retries used up and returns false.
TEST_F(RetryTest, RuleCountsAttemptsAndGivesUp) {
  sys_setconfignum("NumRetriesOnSharingViolation", 2);
  FileOperationRetryHandler handler("DeleteFile");
  RetryHandlerContext context;
  context.arguments = {"C:\\Data\\a.dat"};

  testing::internal::CaptureStdout();
  EXPECT_TRUE(handler.retryOnError(ERROR_SHARING_VIOLATION, context));
  EXPECT_TRUE(handler.retryOnError(ERROR_SHARING_VIOLATION, context));
  EXPECT_FALSE(handler.retryOnError(ERROR_SHARING_VIOLATION, context));
  const std::string log = testing::internal::GetCapturedStdout();
  // Giving up sets the count back to zero, so the same context can begin a new run.
  EXPECT_EQ(0u, context.retryCount);
  ASSERT_EQ(2u, sleeps().size());
  // The bounds allow the 5 seconds of the rule plus a random extra of up to 2 seconds, which fits
  // a spread of 3 counted from zero.
  for (DWORD wait : sleeps()) {
    EXPECT_GE(wait, 5000u);
    EXPECT_LE(wait, 7000u);
  }
  for (const char* line : {"Could not perform a file 'DeleteFile' operation:", "\tArg 1:  C:\\Data\\a.dat",
                           "Error: 'Sharing Violation'. Retrying 2 times, waiting 5 seconds between retries.",
                           "Could not 'DeleteFile' file (All 'Sharing Violation' retries exhausted.)"}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
  }
  // The argument list comes twice: after the first failure and at the end.
  EXPECT_NE(log.find("Arg 1:"), log.rfind("Arg 1:"));

  // No rule for file-not-found: no retry, no line.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(handler.retryOnError(ERROR_FILE_NOT_FOUND, context));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// The base rule allows no retries, so its very first failure already counts as exhausted: both the
// announcement and the closing line are logged, and nothing sleeps.
TEST_F(RetryTest, BaseRuleNeverRetries) {
  VaultStorageApi::FileOperationRetry rule("Probe");
  rule.readRetrySettings();
  RetryHandlerContext context;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(rule.retry(context));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Error: '<default>'. No retry will be performed.")) << log;
  EXPECT_NE(std::string::npos, log.find("Could not 'Probe' file (All '<default>' retries exhausted.)")) << log;
  EXPECT_TRUE(sleeps().empty());
}

// The observer stands between the handler and the rule. It receives the rule's decision as a
// function and may call it or answer by itself, and its answer is what retryOnError returns.
TEST_F(RetryTest, ObserverDecides) {
  FileOperationRetryHandler handler("MoveFileEx");
  RetryHandlerContext context;
  int asked = 0;
  context.observer = [&asked](boost::function<bool()>) {
    ++asked;
    return true;
  };
  EXPECT_TRUE(handler.retryOnError(ERROR_ALREADY_EXISTS, context));
  EXPECT_EQ(1, asked);
  EXPECT_EQ(0u, context.retryCount);  // the rule was never asked
  EXPECT_TRUE(sleeps().empty());

  // Calling the passed function runs the rule as if there were no observer: the count goes to 1
  // and one wait is recorded.
  context.observer = [](boost::function<bool()> decide) { return decide(); };
  EXPECT_TRUE(handler.retryOnError(ERROR_ALREADY_EXISTS, context));
  EXPECT_EQ(1u, context.retryCount);
  EXPECT_EQ(1u, sleeps().size());
}

// The retry rules against the error-test plug-in: which errors retry, how
// often, what the caller gets and what is reported.
TEST_F(RetryTest, ErrorInjectionTable) {
  // The library settings and retry limits come before the first file call, because the handlers
  // are made once per process and operation and are only read afterwards.
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", vault_test::standin_dir().c_str());
  sys_setconfignum("NumRetriesOnSharingViolation", 2);
  sys_setconfignum("FileRetryWaitError", 1);  // waits exactly as set
  // The constructor switches the whole process to the error-test mode, so the calls below reach
  // the plug-in whatever their path.
  FileServices services(VaultStorageApi::FileServicesModeErrorTest);
  vault_test::write_file(vault_test::root() + "/drives/c/Data/t.dat", "t");
  vault_test::make_dirs(vault_test::root() + "/drives/c/Data/Dir");

  struct Case {
    // As the rows show, an entry is an operation name, "=" and an error code. An ending such as x2
    // limits it to that many failures; without it, every attempt of the row fails.
    const char* failures;
    std::function<bool()> call;  // true when the call succeeded
    bool succeeds;
    // Compared only when the call is meant to fail, so rows that succeed just hold 0.
    DWORD error;
    // One entry for each retry, in milliseconds; empty when no rule covers the error or the
    // operation is not retried.
    std::vector<DWORD> waits;
    const char* report;  // the event-log text's start, or null for none
  };
  const auto deleteFile = [&] { return services.__DeleteFile("C:\\Data\\t.dat") != FALSE; };
  // With two sharing retries, CopyFile=32x2 fails twice, waits 5000 twice and succeeds on the
  // third attempt, while 32x3 uses up both retries and fails. Errors 2 and 3 have no rule, so
  // those rows report without waiting. WriteFile=5 neither waits nor reports, although error 5 has
  // a rule.
  const Case cases[] = {
      {"DeleteFile=32", deleteFile, false, 32, {5000, 5000},
       "Could not Delete File (File: C:\\Data\\t.dat ; Error: The process cannot access"},
      {"DeleteFile=5", deleteFile, false, 5, {10000, 10000, 10000, 10000, 10000},
       "Could not Delete File (File: C:\\Data\\t.dat ; Error: Access is denied."},
      {"CopyFile=32x2",
       [&] { return services.__CopyFile("C:\\Data\\t.dat", "C:\\Data\\c.dat", FALSE) != FALSE; }, true, 0,
       {5000, 5000}, nullptr},
      {"CopyFile=32x3;",
       [&] { return services.__CopyFile("C:\\Data\\t.dat", "C:\\Data\\c.dat", FALSE) != FALSE; }, false, 32,
       {5000, 5000}, "Could not Copy File to C:\\Data\\c.dat (File: C:\\Data\\t.dat ; Error: "},
      {"MoveFileEx=183", [&] { return services.__MoveFileEx("C:\\Data\\t.dat", "C:\\Data\\m.dat", 0) != FALSE; },
       false, 183, {3000, 3000, 3000}, "Could not Move File(Ex) to C:\\Data\\m.dat (File: C:\\Data\\t.dat"},
      {"CreateFile=5x1",
       [&] {
         // The single injected failure costs one wait of 10 seconds. The handle made by the second
         // attempt must still carry its recreation information, and it is closed only after both
         // checks have passed.
         FileServicesHandle handle = services.__CreateFile("C:\\Data\\t.dat", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                           OPEN_EXISTING, 0, FileServicesHandle());
         return static_cast<void*>(handle) != INVALID_HANDLE_VALUE && handle.hasRecreationInfo() &&
                services.__CloseHandle(handle);
       },
       true, 0, {10000}, nullptr},
      {"RemoveDirectory=145", [&] { return services.__RemoveDirectory("C:\\Data\\Dir") != FALSE; }, false, 145,
       {3000, 3000, 3000}, "Could not Remove Directory (File: C:\\Data\\Dir ; Error: The directory is not empty."},
      {"RemoveDirectory=3", [&] { return services.__RemoveDirectory("C:\\Data\\Dir") != FALSE; }, false, 3, {},
       "Could not Remove Directory (File: C:\\Data\\Dir ; Error: The system cannot find the path specified."},
      {"GetFileAttributes=2",
       [&] { return services.__GetFileAttributes("C:\\Data\\t.dat") != INVALID_FILE_ATTRIBUTES; }, false, 2, {},
       "Could not Get File Attributes (File: C:\\Data\\t.dat"},
      {"GetFileAttributesEx=183",
       [&] {
         WIN32_FILE_ATTRIBUTE_DATA data;
         return services.__GetFileAttributesEx("C:\\Data\\t.dat", GetFileExInfoStandard, &data) != FALSE;
       },
       false, 183, {3000, 3000, 3000}, "Could not Get File Attributes(Ex) (File: C:\\Data\\t.dat"},
      {"SetFileAttributes=32x1",
       [&] { return services.__SetFileAttributes("C:\\Data\\t.dat", FILE_ATTRIBUTE_NORMAL) != FALSE; }, true, 0,
       {5000}, nullptr},
      {"WriteFile=5",
       [&] {
         FileServicesHandle handle = services.__CreateFile("C:\\Data\\w.dat", GENERIC_WRITE, 0, nullptr,
                                                           CREATE_ALWAYS, 0, FileServicesHandle());
         DWORD written = 0;
         const BOOL ok = services.__WriteFile(handle, "x", 1, &written, nullptr);
         // Closing the file can change the last error, so the write's error is saved here and set
         // again for the loop below to read.
         const DWORD error = GetLastError();
         services.__CloseHandle(handle);
         SetLastError(error);
         return ok != FALSE;
       },
       false, 5, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    sys_setconfigstr("ErrorTestFailures", c.failures);
    // The recorders are emptied for each row, as they would otherwise still hold the waits and
    // reports of the row before.
    sleeps().clear();
    events.clear();
    testing::internal::CaptureStdout();
    const bool succeeded = c.call();
    // Read straight after the call, since fetching the captured output can itself change the last
    // error.
    const DWORD error = GetLastError();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.succeeds, succeeded);
    if (!c.succeeds) {
      EXPECT_EQ(c.error, error);
    }
    EXPECT_EQ(c.waits, sleeps());
    if (c.report) {
      // An assertion rather than an expectation, because the next line reads events[0] and needs
      // it to exist.
      ASSERT_EQ(1u, events.size());
      EXPECT_EQ(0u, events[0].find(c.report)) << events[0];
      EXPECT_NE(std::string::npos, log.find(c.report)) << log;
    } else {
      EXPECT_TRUE(events.empty()) << events[0];
    }
    // The first-failure block comes exactly when a rule was asked.
    const bool ruled = !c.waits.empty();
    EXPECT_EQ(ruled, log.find("Could not perform a file '") != std::string::npos) << log;
  }
}

TEST_F(RetryTest, MissingErrorTestPluginFailsInModeFour) {
  vault_test::make_dirs(vault_test::root() + "/empty");
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", (vault_test::root() + "/empty").c_str());
  FileServices services(VaultStorageApi::FileServicesModeErrorTest);
  // The second attempt shows that a failed load is not mistaken for a loaded provider: it raises
  // the same error again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      services.__PathFileExists("C:\\Data");
      FAIL() << "no error";
    } catch (const VaultUtilities::Error& error) {
      EXPECT_STREQ("Could not load pool DLL: 'Wobrisk.dll', err=126", error.what());
      EXPECT_TRUE(error.matches(1, 4099));
    }
  }
  // Outside mode 4 the error-test kind falls back to the local provider.
  FileServices automatic(VaultStorageApi::FileServicesModeAuto);
  EXPECT_EQ(1, FileServiceProviders::getProviderApi(4)->getMode());
}

}  // namespace
