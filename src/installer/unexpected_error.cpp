/*
 * Composes an error's what() string once, at construction: each constructor sets text and code
 * first, because build() reads both, and build() then appends the result to g_DLLErrors.
 */
#include "installer/unexpected_error.h"

#include <system_error>

#include "installer/dll_error.h"
#include "platform/last_error.h"

namespace Corvell {

unexpected_error::unexpected_error(const std::string& text, std::uint32_t code) : text_(text), code_(code) { build(); }

unexpected_error::unexpected_error(std::uint32_t code) : code_(code == 0 ? kInvalidData : code) { build(); }

unexpected_error::unexpected_error(const std::exception& cause) : text_(cause.what()), code_(kInvalidData) { build(); }

std::uint32_t unexpected_error::causeOf(const std::exception& error) {
  const std::system_error* system = dynamic_cast<const std::system_error*>(&error);
  if (!system || system->code().value() == 0) return 0;
  const std::error_category& category = system->code().category();
  // Other categories, such as iostream's, number their errors on their own, so translating their
  // values as errno would give an unrelated code.
  if (category != std::generic_category() && category != std::system_category()) return 0;
  return platform::win_error_from_errno(system->code().value());
}

std::uint32_t unexpected_error::code() const { return code_ == 0 ? kUnexpected : code_; }

void unexpected_error::build() {
  if (const char* message = platform::win_error_text(code())) {
    systemMessage_ = message;
    while (!systemMessage_.empty() && (systemMessage_.back() == '\r' || systemMessage_.back() == '\n')) {
      systemMessage_.pop_back();
    }
  }
  full_ = text_;
  // Text "Open failed", message "Access denied." and code 5 give "Open failed (Access denied.),
  // error code: 5"; with neither text nor message only "error code: 5" remains.
  if (!systemMessage_.empty()) full_ += text_.empty() ? systemMessage_ : " (" + systemMessage_ + ")";
  if (!full_.empty()) full_ += ", ";
  // The signed cast prints codes with the high bit set as negative numbers: 0x8000FFFF becomes
  // -2147418113.
  full_ += "error code: " + std::to_string(static_cast<std::int32_t>(code()));
  g_DLLErrors.append(full_);
}

}  // namespace Corvell
