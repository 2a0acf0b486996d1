#pragma once
// The POSIX mode of the files this thread creates with CreateFileA, for
// files that must never be open to other accounts (configuration holding a
// password): set for a scope, it applies to whatever provider's CreateFileA
// runs on the thread within it. A file made so gets exactly the mode (not
// narrowed by the umask) and the group, and is owner-only until both are
// set, so that no other account can open it meanwhile and read later what
// is written into it.

#include <sys/types.h>

namespace platform {

class ScopedCreationMode {
 public:
  // `group` -1 keeps the creator's group.
  explicit ScopedCreationMode(mode_t mode, long group = -1);
  ~ScopedCreationMode();
  ScopedCreationMode(const ScopedCreationMode&) = delete;
  ScopedCreationMode& operator=(const ScopedCreationMode&) = delete;

 private:
  mode_t savedMode_;
  long savedGroup_;
  bool savedSet_;
};

// The mode bits (07777) and group of the file at `file_name` (a Windows
// path); false with errno set when there is none.
bool file_mode_of(const char* file_name, mode_t& mode, long& group);

}  // namespace platform
