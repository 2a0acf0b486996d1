#pragma once
// GenericError: the error base of the packet and connection layer, a message
// and an int code. Thrown and caught by value or reference; copyable.

#include <string>

class GenericError {
 public:
  GenericError(const std::string& message, int code) : m_message(message), m_code(code) {}
  virtual ~GenericError() = default;

  // Lets a derived error report itself; the base reports nothing.
  virtual void report() {}

  const std::string& message() const { return m_message; }
  int code() const { return m_code; }

 private:
  std::string m_message;
  int m_code;
};
