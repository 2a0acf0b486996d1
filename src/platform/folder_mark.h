#pragma once
// FolderMark: a live holder's mark on a folder under a 32-bit key, so that
// another process (or thread) can tell work still under way from what a
// holder that is gone left behind. The folder is opened and one byte at
// the key's offset is locked as an open-file-description read lock, which
// the kernel drops when the holder closes it or ends however it ends
// (killed, or the machine cut), so no mark outlives its holder and no
// process id is judged. Marks of one process are seen by its other
// descriptions too.
//
// A mark is used by one thread at a time; probes may run anywhere.

#include <cstdint>
#include <string>

namespace platform {

class FolderMark {
 public:
  FolderMark() = default;
  // Lets go of the mark.
  ~FolderMark();
  FolderMark(FolderMark&& other) noexcept;
  FolderMark& operator=(FolderMark&& other) noexcept;
  FolderMark(const FolderMark&) = delete;
  FolderMark& operator=(const FolderMark&) = delete;

  // Holds `key` on the folder at the Windows path `folder` (one mark an
  // object; a second hold lets go of the first). False with the last error
  // set when the folder cannot be opened or marked.
  bool hold(const std::string& folder, std::uint32_t key);
  // Whether a holder holds `key` on `folder`: true also when that cannot be
  // told (the folder or the probe failing), so that a caller never takes a
  // live holder's work for a leftover.
  static bool held(const std::string& folder, std::uint32_t key);

 private:
  void release();
  int fd_ = -1;
};

}  // namespace platform
