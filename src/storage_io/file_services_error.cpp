/*
 * Builds the text of a failed file operation from an optional message, the file name and the
 * system's wording for the OS error. The public constructors narrow wide names where needed and
 * lead to one private constructor, which composes the text before the base class is built. The
 * printf-style ones first build a plain error and then replace it with the formatted one.
 */
#include "storage_io/file_services_error.h"

#include <cstdarg>

#include "platform/last_error.h"

namespace {

constexpr int kModule = 1;
constexpr unsigned kMessageId = 4099;
constexpr std::size_t kSystemTextMax = 260;

std::string narrow(const std::wstring& wide) {
  std::string name;
  name.reserve(wide.size());
  // Only the low byte survives: 0x0141 becomes 0x41, the letter A.
  for (wchar_t c : wide) name.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
  return name;
}

std::string composeText(const std::string& fileName, DWORD osError, const std::string* message) {
  const std::string system = FileServicesError::systemText(osError);
  // An empty message still takes this form; only a null pointer selects the shorter one.
  if (message) return *message + " (File: " + fileName + " ; Error: " + system + ")";
  return "File: " + fileName + " ; Error: " + system;
}

}  // namespace

std::string FileServicesError::systemText(DWORD code) {
  const char* text = platform::win_error_text(code);
  if (!text) return std::string();
  std::string full = std::string(text) + "\r\n";
  // The cut to 259 characters comes after the line break is added, so a long text loses its line
  // break first.
  if (full.size() > kSystemTextMax - 1) full.resize(kSystemTextMax - 1);
  return full;
}

FileServicesError::FileServicesError(const std::string& fileName, DWORD osError, const std::string* message)
    : VaultUtilities::Error(kModule, kMessageId, composeText(fileName, osError, message)),
      fileName_(fileName),
      osError_(osError) {
  setErrorNumber(osError);
}

FileServicesError::FileServicesError(const std::string& fileName, unsigned long osError, const std::string& message)
    : FileServicesError(fileName, static_cast<DWORD>(osError), &message) {}

// The cast to DWORD selects the private constructor. With an unsigned long, nullptr would match
// the printf-style overload better, and that one delegates back here.
FileServicesError::FileServicesError(const std::string& fileName, unsigned long osError)
    : FileServicesError(fileName, static_cast<DWORD>(osError), nullptr) {}

FileServicesError::FileServicesError(const std::wstring& fileName, unsigned long osError, const std::string& message)
    : FileServicesError(narrow(fileName), static_cast<DWORD>(osError), &message) {}

FileServicesError::FileServicesError(const std::wstring& fileName, unsigned long osError)
    : FileServicesError(narrow(fileName), static_cast<DWORD>(osError), nullptr) {}

FileServicesError FileServicesError::formatted(const std::string& fileName, unsigned long osError, const char* format,
                                               va_list args) {
  // A null format counts as an empty message.
  return FileServicesError(fileName, osError, format ? VaultUtilities::formatMessageV(format, args) : std::string());
}

FileServicesError::FileServicesError(const std::string& fileName, unsigned long osError, const char* format, ...)
    : FileServicesError(fileName, osError) {
  va_list args;
  va_start(args, format);
  *this = formatted(fileName, osError, format, args);
  va_end(args);
}

FileServicesError::FileServicesError(const std::wstring& fileName, unsigned long osError, const char* format, ...)
    : FileServicesError(fileName, osError) {
  va_list args;
  va_start(args, format);
  *this = formatted(narrow(fileName), osError, format, args);
  va_end(args);
}
