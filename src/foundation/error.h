#pragma once
// VaultUtilities::Error: the exception every layer throws by value and
// catches by reference. It names a catalog message (module number, message
// id), carries a text or an error number, and keeps full copies of the
// errors that caused it.

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <list>
#include <string>

struct logopt;

namespace VaultUtilities {

class Error : public std::exception {
 public:
  // An empty error: module 0, id 0, number 0, no text.
  Error();
  // A numbered error; what() is "Error Number=%d" with the number as signed.
  Error(int module, unsigned id, unsigned number);
  // A text error with the text as it stands.
  Error(int module, unsigned id, const std::string& text);
  // A text error printf-formatted as formatMessage does (cut at 8,191 characters).
  Error(int module, unsigned id, const char* format, ...) __attribute__((format(printf, 4, 5)));
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override = default;

  // The text of a text error, else the number text.
  const char* what() const noexcept override;

  int getModuleId() const { return moduleId; }
  unsigned getErrorId() const { return errorId; }
  void setErrorId(unsigned id) { errorId = id; }
  unsigned getErrorNumber() const { return errorNumber; }
  bool isStringError() const { return stringError; }
  std::string getErrorMessage() const { return message; }
  std::list<Error>& getCausingErrors() { return causingErrors; }
  const std::list<Error>& getCausingErrors() const { return causingErrors; }

  // True for id 0, a text error with an empty text, or a number error with number 0.
  bool empty() const;

  // Appends a copy of `cause`.
  void addChildError(const Error& cause);
  // Appends a text error of module 0, id 0 with the exception's text, taken literally.
  void addChildError(const std::exception& cause);

  // True when the error is of this module and message id.
  bool matches(int module, unsigned id) const;

  // Logs what() and then each direct cause's what(), all under this error's
  // module and id; nothing for an empty error. Never raises.
  void logShow(logopt* options) const;

 protected:
  // For derived errors that carry a text and a number both.
  void setErrorNumber(unsigned number) { errorNumber = number; }

 private:
  std::int32_t moduleId = 0;
  std::uint32_t errorId = 0;
  bool stringError = false;
  std::uint32_t errorNumber = 0;
  std::string numberText;
  std::string message;
  std::list<Error> causingErrors;
};

// printf formatting through an 8,192-byte buffer: longer output is cut to
// its first 8,191 characters without notice.
std::string formatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatMessageV(const char* format, va_list args);

// Throws the text error of module 0, id 4457 ("internal error") with the
// text "*** file : line ***" when the condition does not hold.
void sanityCheck(bool condition, const char* file, unsigned line);

}  // namespace VaultUtilities
