#pragma once
// FileServicesError: a failed OS call of the file services, with the file's
// name, the OS error code and the system's text for it. Module 1, message
// 4099; the error number is the OS error code.

#include <cstdarg>
#include <string>

#include "foundation/error.h"
#include "platform/win_types.h"

class FileServicesError : public VaultUtilities::Error {
 public:
  // The message is printf-formatted (cut at 8,191 characters).
  FileServicesError(const std::string& fileName, unsigned long osError, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  FileServicesError(const std::string& fileName, unsigned long osError, const std::string& message);
  FileServicesError(const std::string& fileName, unsigned long osError);
  // Wide names keep the low 8 bits of each character.
  FileServicesError(const std::wstring& fileName, unsigned long osError, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  FileServicesError(const std::wstring& fileName, unsigned long osError, const std::string& message);
  FileServicesError(const std::wstring& fileName, unsigned long osError);
  FileServicesError(const FileServicesError&) = default;
  FileServicesError& operator=(const FileServicesError&) = default;
  ~FileServicesError() override = default;

  DWORD getLastError() const { return osError_; }
  std::string getFileName() const { return fileName_; }

  // What FormatMessageA gives for `code` from the system table: the text
  // with its trailing line break, empty for a code without text.
  static std::string systemText(DWORD code);

 private:
  FileServicesError(const std::string& fileName, DWORD osError, const std::string* message);
  static FileServicesError formatted(const std::string& fileName, unsigned long osError, const char* format,
                                     va_list args);

  std::string fileName_;
  DWORD osError_;
};
