#pragma once
// unexpected_error: the installer library's failure that carries a Windows
// or COM code. Building one puts its text into the error list, so an export
// that catches it only has to answer code().

#include <cstdint>
#include <exception>
#include <string>

namespace Corvell {

class unexpected_error : public std::exception {
 public:
  // A code of 0 answers E_UNEXPECTED from code().
  unexpected_error(const std::string& text, std::uint32_t code);
  // No text; a code of 0 becomes 13 (ERROR_INVALID_DATA).
  explicit unexpected_error(std::uint32_t code);
  // The exception's text, code 13.
  explicit unexpected_error(const std::exception& cause);

  const char* what() const noexcept override { return full_.c_str(); }
  std::uint32_t code() const;
  const std::string& text() const { return text_; }
  // The system's message for the code, without its line end; empty when it has none.
  const std::string& systemMessage() const { return systemMessage_; }

  // The Windows code of a failure's own cause: a std::system_error's error
  // number; 0 (no system cause) for any other failure, whatever error an
  // earlier call left behind.
  static std::uint32_t causeOf(const std::exception& error);

  static constexpr std::uint32_t kUnexpected = 0x8000FFFFu;
  static constexpr std::uint32_t kInvalidData = 13;

 private:
  void build();

  std::string text_;
  std::uint32_t code_;
  std::string systemMessage_;
  std::string full_;
};

}  // namespace Corvell
