#pragma once
// Recursion: a per-thread nesting counter keyed by a function name, so code
// reached again from inside itself (logging that logs) can tell.
//
// The outermost guard of a name alive on a thread has level 0, a guard made
// while it lives level 1, and so on. Copies carry the name and level and do
// not touch the count, neither when made nor when they end.

#include <boost/thread/tss.hpp>

#include <cstdint>
#include <map>
#include <string>

class Recursion {
 public:
  explicit Recursion(const std::string& functionName);
  ~Recursion();
  Recursion(const Recursion& other);
  Recursion& operator=(const Recursion& other);

  std::uint16_t nestedLevel() const { return nestedLevel_; }

 private:
  using Counts = std::map<std::string, std::uint16_t>;
  // One map per thread, made on its first guard and deleted when it ends.
  static boost::thread_specific_ptr<Counts> nestedFunctions_;

  void release();

  std::uint16_t nestedLevel_ = 0;
  std::string name_;
  bool counted_ = true;  // false for copies
};
