#pragma once
// The vault protocol client's errors. `what()` is the kind, a short stable
// text a caller may compare or show; `reason()` carries the details, by
// default the socket layer's last error decoded.

#include <stdexcept>
#include <string>
#include <utility>

namespace DIVA {
namespace DIVAClient {

class DIVACommError : public std::runtime_error {
 public:
  // The kind becomes the decoded socket error.
  DIVACommError();
  explicit DIVACommError(const char* kind);
  explicit DIVACommError(const std::string& kind);
  // Nothing is decoded.
  DIVACommError(const char* kind, const std::string& reason);
  DIVACommError(const DIVACommError&) = default;
  DIVACommError& operator=(const DIVACommError&) = default;
  ~DIVACommError() override;

  const char* what() const noexcept override { return kind_.c_str(); }
  const std::string& reason() const { return reason_; }
  int errorCode() const { return errorCode_; }

 protected:
  // Takes the socket layer's last error: the reason becomes "DIVA
  // Communication Error (<n>) : <text>", or empty when there is none.
  void DecodeError();
  // The system's text for an error number; "Internal error." when it has
  // none, "" for 0.
  static std::string DecodeError(int error);

 private:
  int errorCode_ = 0;
  std::string kind_;
  std::string reason_;
};

// A failure the system raises as a plain std::exception with a text: what
// a caller catches as std::exception and as nothing narrower.
class TextException : public std::exception {
 public:
  explicit TextException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A connection could not be authorised or authenticated.
class DIVACommAuthroizeError : public DIVACommError {
 public:
  explicit DIVACommAuthroizeError(const std::string& kind);
  DIVACommAuthroizeError(const DIVACommAuthroizeError&) = default;
  DIVACommAuthroizeError& operator=(const DIVACommAuthroizeError&) = default;
  ~DIVACommAuthroizeError() override;
};

}  // namespace DIVAClient
}  // namespace DIVA
