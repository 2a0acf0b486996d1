/*
 * Builds errors whose text is settled at construction, so that what() only hands out a pointer to
 * a stored string and can stay noexcept. Formatting runs through formatMessageV and its stack
 * buffer, causes are kept as copies, and logShow writes the error with its causes under one code.
 */
#include "foundation/error.h"

#include <cstdio>

#include "foundation/log_call.h"

namespace VaultUtilities {

namespace {
constexpr std::size_t kFormatBuffer = 8192;
constexpr unsigned kInternalErrorId = 4457;
}  // namespace

std::string formatMessageV(const char* format, va_list args) {
  char buffer[kFormatBuffer];
  // vsnprintf returns the length the full text would have had and ends the buffer with a NUL even
  // when it cuts, so only a negative result means failure, which yields an empty text.
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  return n < 0 ? std::string() : std::string(buffer);
}

std::string formatMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatMessageV(format, args);
  va_end(args);
  return text;
}

Error::Error() = default;

Error::Error(int module, unsigned id, unsigned number)
    : moduleId(module), errorId(id), errorNumber(number), numberText(formatMessage("Error Number=%d", static_cast<int>(number))) {}

Error::Error(int module, unsigned id, const std::string& text)
    : moduleId(module), errorId(id), stringError(true), message(text) {}

Error::Error(int module, unsigned id, const char* format, ...) : moduleId(module), errorId(id), stringError(true) {
  va_list args;
  va_start(args, format);
  message = formatMessageV(format, args);
  va_end(args);
}

const char* Error::what() const noexcept { return stringError ? message.c_str() : numberText.c_str(); }

bool Error::empty() const {
  if (errorId == 0) return true;
  return stringError ? message.empty() : errorNumber == 0;
}

void Error::addChildError(const Error& cause) { causingErrors.push_back(cause); }

void Error::addChildError(const std::exception& cause) {
  // The std::string wrapper selects the text constructor; a bare const char* would select the
  // format constructor and read percent signs in the text as conversions.
  causingErrors.push_back(Error(0, 0, std::string(cause.what())));
}

bool Error::matches(int module, unsigned id) const { return moduleId == module && errorId == id; }

void Error::logShow(logopt* options) const {
  if (empty()) return;
  try {
    const int id = static_cast<int>(errorId);
    log_show(options, moduleId, id, std::string(what()));
    // Causes are not tested with empty(), so one with id 0, as made from a std::exception, is
    // logged too.
    for (const Error& cause : causingErrors) log_show(options, moduleId, id, std::string(cause.what()));
  } catch (...) {
    // Logging never raises to its caller.
  }
}

void sanityCheck(bool condition, const char* file, unsigned line) {
  if (condition) return;
  throw Error(0, kInternalErrorId, "*** " + std::string(file ? file : "") + " : " + std::to_string(line) + " ***");
}

}  // namespace VaultUtilities
