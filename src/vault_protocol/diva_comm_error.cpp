/*
 * Builds the client's errors, either from a caller's own reason or by capturing the socket layer's
 * last error at construction, so an error must be built before another socket call replaces that
 * value.
 */
#include "vault_protocol/diva_comm_error.h"

#include "platform/last_error.h"
#include "platform/winsock.h"

namespace DIVA {
namespace DIVAClient {

namespace {
const char kBaseText[] = "DIVA Communication Error";
}  // namespace

DIVACommError::DIVACommError() : std::runtime_error(kBaseText) {
  DecodeError();
  kind_ = reason_;
}

DIVACommError::DIVACommError(const char* kind) : DIVACommError(std::string(kind ? kind : "")) {}

DIVACommError::DIVACommError(const std::string& kind) : std::runtime_error(kBaseText), kind_(kind) { DecodeError(); }

// errorCode_ stays 0 here, even when a socket error is pending.
DIVACommError::DIVACommError(const char* kind, const std::string& reason)
    : std::runtime_error(kBaseText), kind_(kind ? kind : ""), reason_(reason) {}

DIVACommError::~DIVACommError() = default;

void DIVACommError::DecodeError() {
  errorCode_ = WSAGetLastError();
  if (errorCode_ == 0) {
    reason_.clear();
    return;
  }
  // The base class is named because the virtual what() would return kind_, which is still empty in
  // the default constructor.
  reason_ = std::string(std::runtime_error::what()) + " (" + std::to_string(errorCode_) +
            ") : " + DecodeError(errorCode_);
}

std::string DIVACommError::DecodeError(int error) {
  if (error == 0) return std::string();
  const char* text = platform::win_error_text(static_cast<DWORD>(error));
  return text ? text : "Internal error.";
}

DIVACommAuthroizeError::DIVACommAuthroizeError(const std::string& kind) : DIVACommError(kind) {}

DIVACommAuthroizeError::~DIVACommAuthroizeError() = default;

}  // namespace DIVAClient
}  // namespace DIVA
