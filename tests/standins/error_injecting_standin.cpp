// The error-test file-services plug-in ("Wobrisk.dll"): the local provider,
// except that chosen operations fail with chosen errors. The setting
// "ErrorTestFailures" names them, read at every call:
//
//   DeleteFile=32x2;CreateFile=5
//
// fails the first two attempts of each DeleteFile with error 32 and every
// CreateFile with error 5. Failures of the retried operations go through
// the shared library's retry rules and reports like real ones.
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "foundation/settings.h"
#include "platform/last_error.h"
#include "storage_io/local_file_services.h"

namespace {

struct Failure {
  DWORD error = 0;
  long attempts = -1;  // how many attempts fail; -1 every one
};

class ErrorInjectingFileServices : public VaultStorageApi::LocalFileServices {
 public:
  int getMode() override { return 4; }

  BOOL __ReadFile(FileServicesHandle& handle, void* buffer, DWORD toRead, DWORD* read,
                  LPOVERLAPPED overlapped) override {
    return fails("ReadFile") ? FALSE : LocalFileServices::__ReadFile(handle, buffer, toRead, read, overlapped);
  }
  BOOL __WriteFile(FileServicesHandle& handle, const void* buffer, DWORD toWrite, DWORD* written,
                   LPOVERLAPPED overlapped) override {
    return fails("WriteFile") ? FALSE : LocalFileServices::__WriteFile(handle, buffer, toWrite, written, overlapped);
  }
  BOOL __FlushFileBuffers(FileServicesHandle& handle) override {
    return fails("FlushFileBuffers") ? FALSE : LocalFileServices::__FlushFileBuffers(handle);
  }
  BOOL __SetEndOfFile(FileServicesHandle& handle) override {
    return fails("SetEndOfFile") ? FALSE : LocalFileServices::__SetEndOfFile(handle);
  }
  BOOL __CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) override {
    return fails("CreateDirectory") ? FALSE : LocalFileServices::__CreateDirectory(path, security);
  }

 protected:
  BOOL osRemoveDirectory(const char* path) override {
    return fails("RemoveDirectory") ? FALSE : LocalFileServices::osRemoveDirectory(path);
  }
  BOOL osCopyFile(const char* existing, const char* newName, BOOL failIfExists) override {
    return fails("CopyFile") ? FALSE : LocalFileServices::osCopyFile(existing, newName, failIfExists);
  }
  HANDLE osCreateFile(const char* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition, DWORD flags, HANDLE templateFile) override {
    return fails("CreateFile")
               ? INVALID_HANDLE_VALUE
               : LocalFileServices::osCreateFile(name, access, share, security, disposition, flags, templateFile);
  }
  BOOL osDeleteFile(const char* path) override {
    return fails("DeleteFile") ? FALSE : LocalFileServices::osDeleteFile(path);
  }
  DWORD osGetFileAttributes(const char* path) override {
    return fails("GetFileAttributes") ? INVALID_FILE_ATTRIBUTES : LocalFileServices::osGetFileAttributes(path);
  }
  BOOL osGetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) override {
    return fails("GetFileAttributesEx") ? FALSE : LocalFileServices::osGetFileAttributesEx(path, level, information);
  }
  BOOL osMoveFileEx(const char* existing, const char* newName, DWORD flags) override {
    return fails("MoveFileEx") ? FALSE : LocalFileServices::osMoveFileEx(existing, newName, flags);
  }
  BOOL osSetFileAttributes(const char* path, DWORD attributes) override {
    return fails("SetFileAttributes") ? FALSE : LocalFileServices::osSetFileAttributes(path, attributes);
  }

 private:
  // Whether this attempt of `operation` fails; sets the last error when it does.
  bool fails(const std::string& operation) {
    std::string rules;
    sys_getconfigstr("ErrorTestFailures", rules, "");
    std::lock_guard<std::mutex> lock(mutex_);
    if (rules != rules_) {
      rules_ = rules;
      failures_ = parse(rules);
      attempts_.clear();
    }
    auto found = failures_.find(operation);
    if (found == failures_.end()) return false;
    const long attempt = ++attempts_[operation];
    if (found->second.attempts >= 0 && attempt > found->second.attempts) return false;
    SetLastError(found->second.error);
    return true;
  }

  static std::map<std::string, Failure> parse(const std::string& rules) {
    std::map<std::string, Failure> parsed;
    std::istringstream in(rules);
    std::string rule;
    while (std::getline(in, rule, ';')) {
      const std::string::size_type equals = rule.find('=');
      if (equals == std::string::npos) continue;
      Failure failure;
      const std::string value = rule.substr(equals + 1);
      failure.error = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
      const std::string::size_type times = value.find('x');
      if (times != std::string::npos) failure.attempts = std::strtol(value.c_str() + times + 1, nullptr, 10);
      parsed[rule.substr(0, equals)] = failure;
    }
    return parsed;
  }

  std::mutex mutex_;
  std::string rules_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, long> attempts_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VaultStorageApi::FileServicesIf* createFileServices() {
  return new ErrorInjectingFileServices();
}
