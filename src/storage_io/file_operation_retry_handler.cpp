/*
 * Finds the retry rule for an error number and lets it decide, through the context's observer when
 * there is one. An error without a rule is not retried. The retry code logs through
 * nonRecursiveLogShow, which switches to the system event log when logging is already under way.
 */
#include "storage_io/file_operation_retry_handler.h"

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/recursion.h"
#include "platform/process.h"
#include "platform/win_types.h"
#include "storage_io/system_event_report.h"

namespace VaultStorageApi {

namespace {
constexpr int kModule = 1;
constexpr int kTrace = 16385;
}  // namespace

void RetryHandlerContext::logArguments(int id) const {
  int number = 1;
  for (const std::string& argument : arguments) {
    nonRecursiveLogShow(kModule, id, VaultUtilities::formatMessage("\tArg %d:  %s", number++, argument.c_str()).c_str());
  }
}

FileOperationRetryHandler::FileOperationRetryHandler(const std::string& name) : operationName(name) {
  addDefaultRetries();
}

// Starts with no name and no rules, so every error is refused until a rule is added.
FileOperationRetryHandler::FileOperationRetryHandler() = default;

FileOperationRetryHandler::FileOperationRetryHandler(const std::string& name, WithoutDefaultRules)
    : operationName(name) {}

FileOperationRetryHandler::~FileOperationRetryHandler() = default;

// Each rule copies operationName when it is made, so the name must be set before this runs.
void FileOperationRetryHandler::addDefaultRetries() {
  addRetry(ERROR_SHARING_VIOLATION, boost::shared_ptr<FileOperationRetry>(new FileSharingViolationRetry(operationName)));
  addRetry(ERROR_ACCESS_DENIED, boost::shared_ptr<FileOperationRetry>(new FileAccessDeniedRetry(operationName)));
  addRetry(ERROR_ALREADY_EXISTS, boost::shared_ptr<FileOperationRetry>(new FileAlreadyExistsRetry(operationName)));
  addRetry(ERROR_DIR_NOT_EMPTY, boost::shared_ptr<FileOperationRetry>(new DirectoryNotEmptyRetry(operationName)));
}

boost::shared_ptr<FileOperationRetry> FileOperationRetryHandler::findRetry(std::uint32_t error) const {
  auto found = retries.find(error);
  return found == retries.end() ? boost::shared_ptr<FileOperationRetry>() : found->second;
}

bool FileOperationRetryHandler::retryOnError(unsigned long error, RetryHandlerContext& context) {
  boost::shared_ptr<FileOperationRetry> rule = findRetry(static_cast<std::uint32_t>(error));
  if (!rule) return false;
  if (context.observer.empty()) return rule->retry(context);
  RetryHandlerContext* target = &context;
  // The observer's return value is the decision. The rule is captured as a shared pointer and
  // stays alive, but the context is a raw pointer, so the function must not be called after this
  // context is gone.
  return context.observer([rule, target]() { return rule->retry(*target); });
}

void FileOperationRetryHandler::logRetrySuccess(const RetryHandlerContext& context) {
  // Zero means that the first attempt succeeded, or that a rule gave up and reset the count.
  if (context.retryCount == 0) return;
  nonRecursiveLogShow(
      kModule, kTrace,
      VaultUtilities::formatMessage("File '%s' operation successfully completed.", operationName.c_str()).c_str());
}

void nonRecursiveLogShow(int module, int id, const char* text) {
  // Reached again from inside logging: the event log takes the line.
  Recursion guard("VaultStorageApi::nonRecursiveLogShow");
  const std::string line = text ? text : "";
  if (guard.nestedLevel() == 0) {
    log_show(nullptr, module, id, line);
    return;
  }
  // Only 4098 and 4099 keep their number; a trace line with 16385 is reported as 4097.
  const unsigned eventId = (id == 4099 || id == 4098) ? static_cast<unsigned>(id) : 4097u;
  VaultUtilities::Error report(module, eventId, "[%d,%d] %s", static_cast<int>(GetCurrentProcessId()),
                               static_cast<int>(GetCurrentThreadId()), line.c_str());
  reportSystemEvent(report);
}

}  // namespace VaultStorageApi
