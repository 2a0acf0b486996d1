#pragma once
// Loggable: the installation log every export writes to. Until the
// installer names a file (SetInstallationLogFile), and after the file
// failed once, lines go to the process's batch log as trace messages.
// Each line is appended with one write and the file closed again, so the
// installer can read or move it between calls.

#include <string>

namespace Corvell {

class Loggable {
 public:
  Loggable() = default;
  Loggable(const Loggable&) = delete;
  Loggable& operator=(const Loggable&) = delete;

  // One line: "Dec09 14:03:27.512 [1234] Corvell: <message>" and CR LF.
  // `message` is written as it stands: outside text in it is the caller's
  // to escape (printableText).
  // Raises std::runtime_error "Could not open log file", "Could not seek
  // log file" or "Could not write to the log file", once: the log then
  // stays in fallback until a new path is set.
  void printLog(const std::string& message);
  // printf formatting, cut at 8191 characters. The arguments are outside
  // text: each %s and %c is shown with control characters as "\xHH" (see
  // VaultUtilities::printableText); the format itself stays as written.
  void printMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // A new log file; clears the broken state.
  void setPath(const std::string& path);
  const std::string& path() const { return path_; }
  bool broken() const { return broken_; }

 private:
  void appendLine(const std::string& line);

  std::string path_;
  bool broken_ = false;
};

// The process's installation log.
Loggable& logger();

}  // namespace Corvell
