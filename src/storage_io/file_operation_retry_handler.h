#pragma once
// The retry rules of one kind of file operation ("CreateFile", ...), by OS
// error code, and the state of one call's attempts. Made once per process
// and operation; afterwards only read, by any number of threads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "storage_io/file_operation_retry.h"
#include "storage_io/file_services_if.h"

namespace VaultStorageApi {

class RetryHandlerContext {
 public:
  ApiObserver observer;             // the provider's observer when the call started; may be empty
  std::uint32_t retryCount = 0;     // failed attempts handled so far
  std::vector<std::string> arguments;  // the operation's file names, source first

  // Logs "\tArg %d:  %s" for each argument under message `id` of module 1.
  void logArguments(int id) const;
};

class FileOperationRetryHandler {
 public:
  // Registers the four file rules for 32, 5, 183 and 145.
  explicit FileOperationRetryHandler(const std::string& operationName);
  virtual ~FileOperationRetryHandler();

  // True when the caller shall try again (after the wait), false to give up.
  bool retryOnError(unsigned long error, RetryHandlerContext& context);
  // After success: the success line when there was a failure before.
  void logRetrySuccess(const RetryHandlerContext& context);

  // Registers `rule` for `error`, replacing an earlier one.
  void addRetry(std::uint32_t error, const boost::shared_ptr<FileOperationRetry>& rule) { retries[error] = rule; }
  // The rule for `error`, or null.
  boost::shared_ptr<FileOperationRetry> findRetry(std::uint32_t error) const;
  const std::string& getOperationName() const { return operationName; }

 protected:
  FileOperationRetryHandler();
  // A handler of its own rules only: every other error is not retried.
  struct WithoutDefaultRules {};
  FileOperationRetryHandler(const std::string& operationName, WithoutDefaultRules);
  void addDefaultRetries();

 private:
  std::map<std::uint32_t, boost::shared_ptr<FileOperationRetry>> retries;
  std::string operationName;
};

// Logs `text` as message `id` of `module`. A call that comes back here from
// inside its own logging on this thread (the log file's own write failed)
// goes to the event log instead, so a failing log cannot recurse.
void nonRecursiveLogShow(int module, int id, const char* text);

}  // namespace VaultStorageApi
