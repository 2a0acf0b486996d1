#pragma once
// Pelmark::PelmarkException: a failure that Pelmark raises to its host that
// is neither a pool error nor an interrupt (those pass as themselves).

#include <exception>
#include <string>

namespace Pelmark {

class PelmarkException : public std::exception {
 public:
  explicit PelmarkException(const char* text) : text_(text ? text : "") {}
  ~PelmarkException() override;

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace Pelmark
