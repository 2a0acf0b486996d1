#pragma once
// For the life of the object the system's sleeps return at once, so retry
// rules that wait seconds between attempts run at full speed in a test.

#include "foundation/os_time.h"

namespace vault_test {

class SkippedSleeps {
 public:
  SkippedSleeps() {
    os_time::Source source = os_time::systemSource();
    source.sleep = [](DWORD) {};
    saved_ = os_time::setSource(source);
  }
  ~SkippedSleeps() { os_time::setSource(saved_); }
  SkippedSleeps(const SkippedSleeps&) = delete;
  SkippedSleeps& operator=(const SkippedSleeps&) = delete;

 private:
  os_time::Source saved_;
};

}  // namespace vault_test
