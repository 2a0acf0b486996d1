#pragma once
// Retry rules for file operations that fail with an error that often clears
// by itself (a sharing violation, a denied access, an existing name, a
// directory not yet empty). A rule reads its retry count and wait from the
// settings once, when it is made, and decides one failed attempt at a time.
// The wait goes through sys_sleep, whose clock tests replace (os_time.h).

#include <cstdint>
#include <string>

namespace VaultStorageApi {

class RetryHandlerContext;

class FileOperationRetry {
 public:
  explicit FileOperationRetry(const std::string& operationName);
  virtual ~FileOperationRetry();

  // Reads and bounds the settings; nothing without setting names.
  void readRetrySettings();
  // One decision after a failed attempt: true when the caller shall try
  // again (the wait has passed), false when it shall give up.
  bool retry(RetryHandlerContext& context);

  std::uint32_t getNumRetries() const { return numRetries; }
  std::uint32_t getWaitSeconds() const { return waitSeconds; }
  std::uint32_t getRandomWaitSpread() const { return randomWaitSpread; }
  const std::string& getErrorName() const { return errorName; }

 protected:
  // What a rule's constructor does: sets its defaults, bounds and names,
  // then reads the settings.
  void configure(std::uint32_t defaultRetries, std::uint32_t maxRetries, std::uint32_t defaultWaitSeconds,
                 std::uint32_t minWaitSeconds, std::uint32_t maxWaitSeconds, const char* retriesSettingName,
                 const char* waitSettingName, const char* errorName);

  std::uint32_t numRetries = 0;
  std::uint32_t waitSeconds = 0;
  std::uint32_t maxRetries = 0xFFFFFFFFu;
  std::uint32_t defaultRetries = 0;
  std::uint32_t maxWaitSeconds = 0xFFFFFFFFu;
  std::uint32_t minWaitSeconds = 0;
  std::uint32_t defaultWaitSeconds = 0;
  std::uint32_t randomWaitSpread = 3;
  std::string retriesSettingName;
  std::string waitSettingName;
  std::string errorName = "<default>";
  std::string operationName;
};

// 32, ERROR_SHARING_VIOLATION.
class FileSharingViolationRetry : public FileOperationRetry {
 public:
  explicit FileSharingViolationRetry(const std::string& operationName);
};

// 5, ERROR_ACCESS_DENIED.
class FileAccessDeniedRetry : public FileOperationRetry {
 public:
  explicit FileAccessDeniedRetry(const std::string& operationName);
};

// 183, ERROR_ALREADY_EXISTS.
class FileAlreadyExistsRetry : public FileOperationRetry {
 public:
  explicit FileAlreadyExistsRetry(const std::string& operationName);
};

// 145, ERROR_DIR_NOT_EMPTY.
class DirectoryNotEmptyRetry : public FileOperationRetry {
 public:
  explicit DirectoryNotEmptyRetry(const std::string& operationName);
};

}  // namespace VaultStorageApi
