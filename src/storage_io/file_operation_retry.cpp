/*
 * Decides after a failed file operation whether the caller tries again, and does the waiting
 * itself. Each concrete rule passes its defaults, limits and setting names to configure, which
 * reads the settings at once, so a later change does not reach an existing rule. The count of
 * failures lives in the caller's RetryHandlerContext, so retry leaves the rule itself unchanged.
 */
#include "storage_io/file_operation_retry.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "foundation/error.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "storage_io/file_operation_retry_handler.h"

namespace VaultStorageApi {

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kTrace = 16385;

void logLine(int id, const std::string& text) { nonRecursiveLogShow(kModule, id, text.c_str()); }

// The largest 32-bit value: no setting can exceed it, so the limit checks never apply.
constexpr std::uint32_t kNoCap = 0xFFFFFFFFu;

}  // namespace

FileOperationRetry::FileOperationRetry(const std::string& name) : operationName(name) {}

FileOperationRetry::~FileOperationRetry() = default;

void FileOperationRetry::readRetrySettings() {
  // A rule that was not configured keeps zero retries, so its retry gives up at the first failure.
  if (retriesSettingName.empty() || waitSettingName.empty()) return;
  static std::once_flag seeded;
  // Seeds once per process; seeding again for each new rule within the same second would repeat
  // the same waits.
  std::call_once(seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });

  unsigned value = 0;
  sys_getconfignum(retriesSettingName.c_str(), &value, defaultRetries);
  numRetries = value;
  if (numRetries > maxRetries) {
    numRetries = maxRetries;
    logLine(kTrace, VaultUtilities::formatMessage("limiting the '%s' number of retries to %d.", errorName.c_str(),
                                                  static_cast<int>(maxRetries)));
  }

  sys_getconfignum(waitSettingName.c_str(), &value, defaultWaitSeconds);
  std::uint32_t bounded = value;
  // For example, an access denied wait set to 45 becomes 20, and the change is logged below.
  if (bounded > maxWaitSeconds) {
    bounded = maxWaitSeconds;
  } else if (bounded < minWaitSeconds) {
    bounded = minWaitSeconds;
  }
  waitSeconds = bounded;
  if (bounded != value) {
    logLine(kTrace, VaultUtilities::formatMessage("limiting the '%s' wait time to %d seconds.", errorName.c_str(),
                                                  static_cast<int>(bounded)));
  }

  sys_getconfignum("FileRetryWaitError", &value, randomWaitSpread);
  // retry divides by the spread, so zero must not get through; 1 gives no extra wait.
  randomWaitSpread = value == 0 ? 1 : value;
}

bool FileOperationRetry::retry(RetryHandlerContext& context) {
  // A count of zero marks the first failure, which gets the full report with arguments; later ones
  // get one trace line.
  if (context.retryCount == 0) {
    logLine(kInformation,
            VaultUtilities::formatMessage("Could not perform a file '%s' operation:", operationName.c_str()));
    context.logArguments(kInformation);
    if (numRetries != 0) {
      logLine(kInformation,
              VaultUtilities::formatMessage("Error: '%s'. Retrying %u times, waiting %u seconds between retries.",
                                            errorName.c_str(), numRetries, waitSeconds));
    } else {
      logLine(kInformation, VaultUtilities::formatMessage("Error: '%s'. No retry will be performed.", errorName.c_str()));
    }
  } else {
    logLine(kTrace, VaultUtilities::formatMessage(
                        "The file operation '%s' is still pending (file is still inaccessible)...", operationName.c_str()));
  }

  // Counted before the comparison: with 3 retries the first three calls wait and return true, and
  // the fourth returns false, which makes four attempts in all.
  ++context.retryCount;
  if (numRetries != 0 && context.retryCount <= numRetries) {
    // A wait of 5 with a spread of 3 sleeps 5 to 7 seconds, so that callers failing together do
    // not all come back together.
    const unsigned extra = static_cast<unsigned>(std::rand()) % randomWaitSpread;
    sys_sleep(static_cast<int>(waitSeconds + extra));
    return true;
  }

  logLine(kWarning, VaultUtilities::formatMessage("Could not '%s' file (All '%s' retries exhausted.)",
                                                  operationName.c_str(), errorName.c_str()));
  context.logArguments(kWarning);
  // Lets the same context serve a new operation, and keeps logRetrySuccess silent after giving up.
  context.retryCount = 0;
  return false;
}

void FileOperationRetry::configure(std::uint32_t retries, std::uint32_t retriesCap, std::uint32_t wait,
                                   std::uint32_t waitMin, std::uint32_t waitMax, const char* retriesName,
                                   const char* waitName, const char* name) {
  defaultRetries = retries;
  maxRetries = retriesCap;
  defaultWaitSeconds = wait;
  minWaitSeconds = waitMin;
  maxWaitSeconds = waitMax;
  retriesSettingName = retriesName;
  waitSettingName = waitName;
  errorName = name;
  readRetrySettings();
}

FileSharingViolationRetry::FileSharingViolationRetry(const std::string& name) : FileOperationRetry(name) {
  // 16 retries of 5 to 7 seconds, at a spread of 3, hold the caller for 80 to 112 seconds.
  configure(16, kNoCap, 5, 0, kNoCap, "NumRetriesOnSharingViolation", "SharingViolationWaitSeconds",
            "Sharing Violation");
}

FileAccessDeniedRetry::FileAccessDeniedRetry(const std::string& name) : FileOperationRetry(name) {
  // Default and limit are both 5, so the setting can lower the number of retries but not raise it.
  configure(5, 5, 10, 0, 20, "NumRetriesOnAccessDenied", "AccessDeniedWaitSeconds", "Access Denied");
}

FileAlreadyExistsRetry::FileAlreadyExistsRetry(const std::string& name) : FileOperationRetry(name) {
  configure(3, 100, 3, 0, 60, "NumRetriesOnFileAlreadyExists", "FileAlreadyExistsWaitSeconds",
            "File Already Exists");
}

DirectoryNotEmptyRetry::DirectoryNotEmptyRetry(const std::string& name) : FileOperationRetry(name) {
  configure(3, 100, 3, 0, 60, "NumRetriesOnDirectoryNotEmpty", "DirectoryNotEmptyWaitSeconds",
            "Directory Not Empty");
}

}  // namespace VaultStorageApi
