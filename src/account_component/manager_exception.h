#pragma once
// ManagerException: Tolvern's own failure, a text (the what() text) and the
// HRESULT the failing operation returns.

#include <exception>
#include <string>
#include <utility>

#include "platform/win_types.h"

namespace Tolvern {

class ManagerException : public std::exception {
 public:
  ManagerException(std::string text, HRESULT code) : text_(std::move(text)), code_(code) {}

  const char* what() const noexcept override { return text_.c_str(); }
  HRESULT code() const { return code_; }

 private:
  std::string text_;
  HRESULT code_;
};

}  // namespace Tolvern
