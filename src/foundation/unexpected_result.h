#pragma once
// The unexpected int result of a system call, thrown where a call gave a
// value the caller has no answer for (a wait result, a socket status).

#include <exception>

class unexpected_result : public std::exception {
 public:
  explicit unexpected_result(int result) : result_(result) {}

  int result() const { return result_; }

 private:
  int result_;
};
