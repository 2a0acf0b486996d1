#pragma once
// Error: the simple message exception, a text and the message id it is
// logged under. Objects of this family live on the stack and in exception
// storage only: allocating one with new is refused.

#include <cstddef>
#include <exception>
#include <string>

class Error : public std::exception {
 public:
  // The text as given (null: empty); the message id is 4099 (error).
  explicit Error(const char* text);
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override = default;

  const char* what() const noexcept override { return text_.c_str(); }

  unsigned getErrVal() const { return errVal; }
  void setErrVal(unsigned value) { errVal = value; }

  // Logs what() as the argument of message errVal of module 54 ("POOL").
  void log() const;

 private:
  // Reaching this ends the process: the family is never on the heap.
  static void* operator new(std::size_t);
  static void* operator new[](std::size_t);

  std::string text_;
  unsigned errVal;
};
