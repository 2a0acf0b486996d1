#pragma once
// A failure of the local security policy calls: a text and a Windows error code.

#include <string>

#include "foundation/unexpected_result.h"
#include "platform/win_types.h"

class lsa_error : public unexpected_result {
 public:
  // The code is the calling thread's last system error.
  explicit lsa_error(const std::string& text);
  lsa_error(const std::string& text, DWORD code);

  const char* what() const noexcept override { return text_.c_str(); }
  DWORD code() const { return static_cast<DWORD>(result()); }

 private:
  std::string text_;
};
