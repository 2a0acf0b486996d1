// The error-test file-services plug-in ("Wobrisk.dll"): the local provider,
// except that chosen operations fail with chosen errors. The setting
// "ErrorTestFailures" names them, read at every call:
//
//   DeleteFile=32x2;CreateFile=5
//
// fails the first two attempts of each DeleteFile with error 32 and every
// CreateFile with error 5. Failures of the retried operations go through
// the shared library's retry rules and reports like real ones.
//
// A rule may also let the first n calls pass ("+n") and aim at a path
// pattern ("@pattern", last; '*' and '?' as in fnmatch, backslashes plain, any letter case,
// checked against each path of the call, or the handle's file name):
//
//   MoveFileEx=112x1+2@*\c.*
//
// lets two moves of a path ending in "\c.<ext>" through and fails the third
// with error 112; calls on other paths are neither failed nor counted.
//
// A ReadFile rule may aim at one byte of the file ("^offset", before the
// pattern), as a bad block does: only reads that cover it fail or count.
//
//   ReadFile=23^4096@*synch.dat
//
// An error written "e" and a number is that errno, given the Windows
// number the platform's file calls map it to: a failure as the system
// reports it (a FUSE mount whose server is gone: ENOTCONN).
//
//   PathFileExists=e107@*t.log
//
// "kill" in place of the error ends the process with SIGKILL at that call,
// before it is made: a crash at a chosen step of a writer.
//
//   MoveFileEx=kill@*synch.dat.new
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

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
  long good = 0;       // how many matching calls pass first
  std::string pattern;  // empty: every call
  bool kill = false;     // end the process instead of failing
  long long at = -1;     // ReadFile: the byte a read must cover; -1 any
};

class ErrorInjectingFileServices : public VaultStorageApi::LocalFileServices {
 public:
  int getMode() override { return 4; }

  BOOL __ReadFile(FileServicesHandle& handle, void* buffer, DWORD toRead, DWORD* read,
                  LPOVERLAPPED overlapped) override {
    LARGE_INTEGER position{};
    if (overlapped) {
      position.QuadPart =
          static_cast<long long>(overlapped->Offset) | (static_cast<long long>(overlapped->OffsetHigh) << 32);
    } else if (!LocalFileServices::__SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
      position.QuadPart = -1;
    }
    const Range range{position.QuadPart, static_cast<long long>(toRead)};
    return fails("ReadFile", handle.fileName().c_str(), nullptr, &range)
               ? FALSE
               : LocalFileServices::__ReadFile(handle, buffer, toRead, read, overlapped);
  }
  BOOL __WriteFile(FileServicesHandle& handle, const void* buffer, DWORD toWrite, DWORD* written,
                   LPOVERLAPPED overlapped) override {
    return fails("WriteFile", handle.fileName().c_str()) ? FALSE : LocalFileServices::__WriteFile(handle, buffer, toWrite, written, overlapped);
  }
  BOOL __FlushFileBuffers(FileServicesHandle& handle) override {
    return fails("FlushFileBuffers", handle.fileName().c_str()) ? FALSE : LocalFileServices::__FlushFileBuffers(handle);
  }
  BOOL __SetEndOfFile(FileServicesHandle& handle) override {
    return fails("SetEndOfFile", handle.fileName().c_str()) ? FALSE : LocalFileServices::__SetEndOfFile(handle);
  }
  // A name that cannot be looked at, as a damaged inode's (EBADMSG) is.
  BOOL __PathFileExists(const char* path) override {
    return fails("PathFileExists", path) ? FALSE : LocalFileServices::__PathFileExists(path);
  }
  BOOL __CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) override {
    return fails("CreateDirectory", path) ? FALSE : LocalFileServices::__CreateDirectory(path, security);
  }

 protected:
  BOOL osRemoveDirectory(const char* path) override {
    return fails("RemoveDirectory", path) ? FALSE : LocalFileServices::osRemoveDirectory(path);
  }
  BOOL osCopyFile(const char* existing, const char* newName, BOOL failIfExists) override {
    return fails("CopyFile", existing, newName) ? FALSE : LocalFileServices::osCopyFile(existing, newName, failIfExists);
  }
  HANDLE osCreateFile(const char* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition, DWORD flags, HANDLE templateFile) override {
    return fails("CreateFile", name)
               ? INVALID_HANDLE_VALUE
               : LocalFileServices::osCreateFile(name, access, share, security, disposition, flags, templateFile);
  }
  BOOL osDeleteFile(const char* path) override {
    return fails("DeleteFile", path) ? FALSE : LocalFileServices::osDeleteFile(path);
  }
  DWORD osGetFileAttributes(const char* path) override {
    return fails("GetFileAttributes", path) ? INVALID_FILE_ATTRIBUTES : LocalFileServices::osGetFileAttributes(path);
  }
  BOOL osGetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, void* information) override {
    return fails("GetFileAttributesEx", path) ? FALSE : LocalFileServices::osGetFileAttributesEx(path, level, information);
  }
  BOOL osMoveFileEx(const char* existing, const char* newName, DWORD flags) override {
    return fails("MoveFileEx", existing, newName) ? FALSE : LocalFileServices::osMoveFileEx(existing, newName, flags);
  }
  BOOL osSetFileAttributes(const char* path, DWORD attributes) override {
    return fails("SetFileAttributes", path) ? FALSE : LocalFileServices::osSetFileAttributes(path, attributes);
  }

 private:
  struct Range {
    long long from;
    long long length;
  };

  // Whether this attempt of `operation` fails; sets the last error when it does.
  bool fails(const std::string& operation, const char* path = nullptr, const char* otherPath = nullptr,
             const Range* range = nullptr) {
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
    if (!matches(found->second.pattern, path) && !matches(found->second.pattern, otherPath)) return false;
    const long long at = found->second.at;
    if (at >= 0 && (!range || range->from < 0 || at < range->from || at >= range->from + range->length)) return false;
    const long attempt = ++attempts_[operation] - found->second.good;
    if (attempt <= 0) return false;
    if (found->second.attempts >= 0 && attempt > found->second.attempts) return false;
    if (found->second.kill) ::kill(::getpid(), SIGKILL);
    SetLastError(found->second.error);
    return true;
  }

  static bool matches(const std::string& pattern, const char* path) {
    if (pattern.empty()) return true;
    return path && ::fnmatch(pattern.c_str(), path, FNM_CASEFOLD | FNM_NOESCAPE) == 0;
  }

  static std::map<std::string, Failure> parse(const std::string& rules) {
    std::map<std::string, Failure> parsed;
    std::istringstream in(rules);
    std::string rule;
    while (std::getline(in, rule, ';')) {
      const std::string::size_type equals = rule.find('=');
      if (equals == std::string::npos) continue;
      Failure failure;
      std::string value = rule.substr(equals + 1);
      const std::string::size_type at = value.find('@');
      if (at != std::string::npos) {
        failure.pattern = value.substr(at + 1);
        value.erase(at);
      }
      const std::string::size_type caret = value.find('^');
      if (caret != std::string::npos) {
        failure.at = std::strtoll(value.c_str() + caret + 1, nullptr, 10);
        value.erase(caret);
      }
      const std::string::size_type plus = value.find('+');
      if (plus != std::string::npos) failure.good = std::strtol(value.c_str() + plus + 1, nullptr, 10);
      failure.error =
          value.compare(0, 1, "e") == 0
              ? platform::win_error_from_errno(static_cast<int>(std::strtol(value.c_str() + 1, nullptr, 10)))
              : static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
      failure.kill = value.compare(0, 4, "kill") == 0;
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
