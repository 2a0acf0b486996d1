/*
 * Carries its own copy of the message, so what() outlives the caller's formatted temporary, and
 * turns a null message into an empty string.
 */
#pragma once
// Raised when the logger plug-in cannot be bound.

#include <exception>
#include <string>

class LoggerException : public std::exception {
 public:
  explicit LoggerException(const char* message) : message_(message ? message : "") {}
  LoggerException(const LoggerException&) = default;
  LoggerException& operator=(const LoggerException&) = default;
  ~LoggerException() override = default;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
