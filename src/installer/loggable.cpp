#include "installer/loggable.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "logging/log_show.h"
#include "platform/creation_mode.h"
#include "storage_io/file_services.h"

namespace Corvell {
namespace {

constexpr int kFoundationModule = 1;
constexpr int kTraceMessage = 16385;
constexpr std::size_t kMessageBuffer = 8192;
// The log tells what the installer did and found: its group may read it,
// other accounts not. A log that is there already keeps its mode.
constexpr mode_t kLogFileMode = 0640;

// Closes the log file on every way out; the line is already written or lost.
struct OpenLog {
  FileServices files;
  FileServicesHandle handle;
  ~OpenLog() {
    if (handle) files.__CloseHandle(handle);
  }
};

}  // namespace

Loggable& logger() {
  static Loggable log;
  return log;
}

void Loggable::setPath(const std::string& path) {
  path_ = path;
  broken_ = false;
}

void Loggable::printMessage(const char* format, ...) {
  char text[kMessageBuffer];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) text[0] = '\0';
  printLog(text);
}

void Loggable::printLog(const std::string& message) {
  if (path_.empty() || broken_) {
    log_show(nullptr, kFoundationModule, kTraceMessage, message);
    return;
  }
  try {
    appendLine(log_formatTimeAndThreadId(LogDateTimeDefault, true) + "Corvell: " + message + "\r\n");
  } catch (...) {
    broken_ = true;
    throw;
  }
}

void Loggable::appendLine(const std::string& line) {
  OpenLog log;
  const platform::ScopedCreationMode groupReadable(kLogFileMode);
  // Appends land at the end whoever else writes the file; other writers
  // (the installer, a second process of this library) may hold it too.
  log.handle = log.files.__CreateFile(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  if (!log.handle || log.handle == INVALID_HANDLE_VALUE) {
    log.handle = nullptr;
    throw std::runtime_error("Could not open log file");
  }
  LARGE_INTEGER none;
  none.QuadPart = 0;
  if (!log.files.__SetFilePointerEx(log.handle, none, nullptr, FILE_END)) {
    throw std::runtime_error("Could not seek log file");
  }
  DWORD written = 0;
  if (!log.files.__WriteFile(log.handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
      written != line.size()) {
    throw std::runtime_error("Could not write to the log file");
  }
  const BOOL closed = log.files.__CloseHandle(log.handle);
  log.handle = nullptr;
  if (!closed) throw std::runtime_error("Could not write to the log file");
}

}  // namespace Corvell
