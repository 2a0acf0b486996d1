/*
 * Carries out file operations on the local disk through the Win32 ANSI calls, with rule-driven
 * retries. A public operation passes its one-attempt os method, its failure value and its
 * process-wide handler to runRetried, which loops until the attempt succeeds or the handler
 * declines. The failing error travels back as the thread's last error, so it is saved before and
 * restored after work that could overwrite it. Creating a file adds a step: the raw handle is
 * wrapped before it is returned.
 */
#include "storage_io/local_file_services.h"

#include <string>
#include <vector>

#include "platform/file_api.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "storage_io/file_operation_retry_handler.h"
#include "storage_io/file_services_error.h"
#include "storage_io/system_event_report.h"

namespace VaultStorageApi {

namespace {

// The process-wide handler of each retried operation, made on its first call.
#define VAULT_RETRY_HANDLER(function, name)         \
  FileOperationRetryHandler& function() {           \
    static FileOperationRetryHandler handler(name); \
    return handler;                                 \
  }
// A handler is a function-local static: it is constructed once even when several threads make the
// first call together, and all LocalFileServices objects then share it.
VAULT_RETRY_HANDLER(removeDirectoryHandler, "RemoveDirectory")
VAULT_RETRY_HANDLER(copyFileHandler, "CopyFile")
VAULT_RETRY_HANDLER(createFileHandler, "CreateFile")
VAULT_RETRY_HANDLER(deleteFileHandler, "DeleteFile")
VAULT_RETRY_HANDLER(getFileAttributesHandler, "GetFileAttributes")
VAULT_RETRY_HANDLER(getFileAttributesExHandler, "GetFileAttributesEx")
VAULT_RETRY_HANDLER(moveFileExHandler, "MoveFileEx")
VAULT_RETRY_HANDLER(setFileAttributesHandler, "SetFileAttributes")
#undef VAULT_RETRY_HANDLER

std::string text(const char* name) { return name ? name : ""; }

// Runs `attempt` until it succeeds or no rule retries its error; then
// reports the failure under `reportName` with `message` and restores the
// failing error as the last error.
template <class Result, class Attempt>
Result runRetried(FileOperationRetryHandler& handler, const ApiObserver& observer,
                  std::vector<std::string> arguments, Result failure, Attempt attempt, const std::string& reportName,
                  const std::string& message) {
  // Made once outside the loop, so all attempts of this call are judged with the same context,
  // while the handler is shared with other calls.
  RetryHandlerContext context;
  context.observer = observer;
  context.arguments = std::move(arguments);
  for (;;) {
    const Result result = attempt();
    // Read straight after the attempt, before the handler or the reporting can make a call that
    // replaces it.
    const DWORD error = GetLastError();
    // Success is whatever differs from the failure value, so the caller has to pass the value its
    // Win32 call really uses: FALSE, INVALID_HANDLE_VALUE or INVALID_FILE_ATTRIBUTES.
    if (result != failure) {
      handler.logRetrySuccess(context);
      return result;
    }
    // The loop has no count or delay of its own. A handler that keeps answering true keeps it
    // running.
    if (handler.retryOnError(error, context)) continue;
    const FileServicesError report(reportName, error, message);
    reportSystemEvent(report);
    nonRecursiveLogShow(1, 4099, report.what());
    // Reporting may have changed the last error, and the caller learns the cause from
    // GetLastError, so this has to come after the reports.
    SetLastError(error);
    return result;
  }
}

}  // namespace

LocalFileServices::LocalFileServices() = default;
LocalFileServices::~LocalFileServices() = default;

int LocalFileServices::getMode() { return 1; }

BOOL LocalFileServices::__RemoveDirectory(const char* path) {
  return runRetried<BOOL>(
      removeDirectoryHandler(), getApiObserver(), {text(path)}, FALSE, [&] { return osRemoveDirectory(path); },
      text(path), "Could not Remove Directory");
}

BOOL LocalFileServices::__CopyFile(const char* existing, const char* newName, BOOL failIfExists) {
  // A null name becomes an empty string among the handler's arguments and "(null)" in the message,
  // while the Win32 call still receives the null pointer.
  return runRetried<BOOL>(
      copyFileHandler(), getApiObserver(), {text(existing), text(newName)}, FALSE,
      [&] { return osCopyFile(existing, newName, failIfExists); }, text(existing),
      "Could not Copy File to " + std::string(newName ? newName : "(null)"));
}

FileServicesHandle LocalFileServices::__CreateFile(const char* name, DWORD access, DWORD shareMode,
                                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                                   FileServicesHandle templateFile) {
  HANDLE templateHandle = static_cast<void*>(templateFile);
  // CreateFileA signals failure with INVALID_HANDLE_VALUE, not null, so a test against null would
  // take a failure for a success.
  HANDLE handle = runRetried<HANDLE>(
      createFileHandler(), getApiObserver(), {text(name)}, INVALID_HANDLE_VALUE,
      [&] { return osCreateFile(name, access, shareMode, security, disposition, flags, templateHandle); },
      text(name), "Could not Create File");
  // Kept across the wrapping below, which could otherwise hide why the create failed. A failed
  // create is wrapped as well, so handle may be INVALID_HANDLE_VALUE here.
  const DWORD error = GetLastError();
  FileServicesHandle made =
      makeCreatedHandle(handle, name, access, shareMode, security, disposition, flags, templateHandle);
  SetLastError(error);
  return made;
}

BOOL LocalFileServices::__DeleteFile(const char* path) {
  return runRetried<BOOL>(
      deleteFileHandler(), getApiObserver(), {text(path)}, FALSE, [&] { return osDeleteFile(path); }, text(path),
      "Could not Delete File");
}

DWORD LocalFileServices::__GetFileAttributes(const char* path) {
  // A path that does not exist also yields INVALID_FILE_ATTRIBUTES, so a mere existence probe goes
  // through the retry rules and is reported when none of them retries it.
  return runRetried<DWORD>(
      getFileAttributesHandler(), getApiObserver(), {text(path)}, INVALID_FILE_ATTRIBUTES,
      [&] { return osGetFileAttributes(path); }, text(path), "Could not Get File Attributes");
}

BOOL LocalFileServices::__GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) {
  return runRetried<BOOL>(
      getFileAttributesExHandler(), getApiObserver(), {text(path)}, FALSE,
      [&] { return osGetFileAttributesEx(path, level, information); }, text(path),
      "Could not Get File Attributes(Ex)");
}

BOOL LocalFileServices::__MoveFileEx(const char* existing, const char* newName, DWORD flags) {
  // A null newName is left out, so the handler sees one argument instead of an empty second one.
  // Win32 accepts null together with MOVEFILE_DELAY_UNTIL_REBOOT, meaning the file is deleted at
  // the next restart.
  std::vector<std::string> arguments{text(existing)};
  if (newName) arguments.push_back(newName);
  return runRetried<BOOL>(
      moveFileExHandler(), getApiObserver(), std::move(arguments), FALSE,
      [&] { return osMoveFileEx(existing, newName, flags); }, text(existing),
      "Could not Move File(Ex) to " + std::string(newName ? newName : "(null)"));
}

BOOL LocalFileServices::__SetFileAttributes(const char* path, DWORD attributes) {
  return runRetried<BOOL>(
      setFileAttributesHandler(), getApiObserver(), {text(path)}, FALSE,
      [&] { return osSetFileAttributes(path, attributes); }, text(path), "Could not Set File Attributes");
}

// The os methods make one attempt and neither retry nor report. The lambdas reach them by virtual
// dispatch, so an override runs inside the same retry loop. It has to set the last error when it
// fails, because runRetried reads it right afterwards.
BOOL LocalFileServices::osRemoveDirectory(const char* path) { return RemoveDirectoryA(path); }

BOOL LocalFileServices::osCopyFile(const char* existing, const char* newName, BOOL failIfExists) {
  return CopyFileA(existing, newName, failIfExists);
}

HANDLE LocalFileServices::osCreateFile(const char* name, DWORD access, DWORD shareMode,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                       HANDLE templateFile) {
  return CreateFileA(name, access, shareMode, security, disposition, flags, templateFile);
}

BOOL LocalFileServices::osDeleteFile(const char* path) { return DeleteFileA(path); }

DWORD LocalFileServices::osGetFileAttributes(const char* path) { return GetFileAttributesA(path); }

BOOL LocalFileServices::osGetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) {
  return GetFileAttributesExA(path, level, information);
}

BOOL LocalFileServices::osMoveFileEx(const char* existing, const char* newName, DWORD flags) {
  return MoveFileExA(existing, newName, flags);
}

BOOL LocalFileServices::osSetFileAttributes(const char* path, DWORD attributes) {
  return SetFileAttributesA(path, attributes);
}

}  // namespace VaultStorageApi
