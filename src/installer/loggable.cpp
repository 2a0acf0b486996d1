#include "installer/loggable.h"

#include <sys/types.h>

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "foundation/printable_text.h"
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

// One printf conversion of `spec` (flags, width and precision resolved).
template <typename T>
std::string formatted(const std::string& spec, T value) {
  const int length = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(&text[0], text.size() + 1, spec.c_str(), value);
  return text;
}

// The conversion `spec` + `length` + `conversion` of the next argument.
// Texts and characters come from outside (names, paths, settings, errors):
// they are shown escaped, so that none can write a line of its own.
std::string conversionText(const std::string& spec, const std::string& length, char conversion, va_list* args) {
  const std::string whole = spec + length + conversion;
  switch (conversion) {
    case 'd':
    case 'i':
      if (length == "l") return formatted(whole, va_arg(*args, long));
      if (length == "ll" || length == "q") return formatted(whole, va_arg(*args, long long));
      if (length == "j") return formatted(whole, va_arg(*args, std::intmax_t));
      if (length == "z") return formatted(whole, va_arg(*args, std::make_signed_t<std::size_t>));
      if (length == "t") return formatted(whole, va_arg(*args, std::ptrdiff_t));
      return formatted(whole, va_arg(*args, int));
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      if (length == "l") return formatted(whole, va_arg(*args, unsigned long));
      if (length == "ll" || length == "q") return formatted(whole, va_arg(*args, unsigned long long));
      if (length == "j") return formatted(whole, va_arg(*args, std::uintmax_t));
      if (length == "z") return formatted(whole, va_arg(*args, std::size_t));
      if (length == "t") return formatted(whole, va_arg(*args, std::make_unsigned_t<std::ptrdiff_t>));
      return formatted(whole, va_arg(*args, unsigned));
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == "L") return formatted(whole, va_arg(*args, long double));
      return formatted(whole, va_arg(*args, double));
    case 'p':
      return formatted(whole, va_arg(*args, void*));
    case 'c':
      if (length == "l") return VaultUtilities::printableText(formatted(whole, va_arg(*args, std::wint_t)));
      return VaultUtilities::printableText(formatted(whole, va_arg(*args, int)));
    case 's':
      if (length == "l") return VaultUtilities::printableText(formatted(whole, va_arg(*args, const wchar_t*)));
      return VaultUtilities::printableText(formatted(whole, va_arg(*args, const char*)));
    case 'n':
      va_arg(*args, void*);  // writes nothing back here
      return std::string();
    default:
      return whole;  // not a conversion: shown as written
  }
}

// printf's text of `format`, each text argument escaped; the format's own
// text (tabs included) stays as written.
std::string formatShown(const char* format, va_list* args) {
  std::string text;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      text += *p++;
      continue;
    }
    ++p;
    if (*p == '%') {
      text += *p++;
      continue;
    }
    std::string spec = "%";
    while (*p && std::strchr("-+ #0'", *p)) spec += *p++;
    if (*p == '*') {
      spec += std::to_string(va_arg(*args, int));  // a negative width is the '-' flag and its size
      ++p;
    }
    while (std::isdigit(static_cast<unsigned char>(*p))) spec += *p++;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        const int precision = va_arg(*args, int);
        if (precision >= 0) spec += "." + std::to_string(precision);  // a negative one is none
        ++p;
      } else {
        spec += '.';
        while (std::isdigit(static_cast<unsigned char>(*p))) spec += *p++;
      }
    }
    std::string length;
    while (*p && std::strchr("hlLqjzt", *p)) length += *p++;
    if (!*p) {
      text += spec + length;
      break;
    }
    text += conversionText(spec, length, *p++, args);
  }
  return text;
}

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
  va_list args;
  va_start(args, format);
  std::string text = formatShown(format, &args);
  va_end(args);
  if (text.size() >= kMessageBuffer) text.resize(kMessageBuffer - 1);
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
  // (the installer, a second process of this library) may hold it too. A
  // link in the log's place is refused: its target would get the lines.
  log.handle = log.files.__CreateFile(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      FileServicesHandle());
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
