#pragma once
// FolderMark: a live holder's mark on a folder under a 32-bit key, so that
// another process (or thread) can tell work still under way from what a
// holder that is gone left behind. A mark is one byte of the vault's own
// lock file "$VAULT_ROOT/run/folder-marks" (chosen by the folder's identity
// and the key), locked as an open-file-description read lock, which the
// kernel drops when the holder closes it or ends however it ends (killed,
// or the machine cut), so no mark outlives its holder and no process id is
// judged. Only the vault's accounts can open that file (shared_access.h:
// it and its folder are writable by root, their maker and VAULT_IPC_GROUP
// alone, and are refused where another may write them), so no other
// account can hold a mark, as it could on a folder it may read. Marks of
// one process are seen by its other descriptions too.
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
  // set when the folder cannot be found or the mark cannot be had (the
  // lock file or its folder one that another account may write, or not the
  // vault's to open): ERROR_PATH_NOT_FOUND or ERROR_FILE_NOT_FOUND for a
  // folder that does not exist.
  bool hold(const std::string& folder, std::uint32_t key);
  // Whether a holder holds `key` on `folder`: true also when that cannot be
  // told (the folder or the probe failing), so that a caller never takes a
  // live holder's work for a leftover.
  static bool held(const std::string& folder, std::uint32_t key);
  // Why this thread's last hold failed where the lock file or its folder
  // was refused, or the mark could not be had: the file or folder, who may
  // reach it and the way out. Empty otherwise.
  static std::string reason();

 private:
  void release();
  int fd_ = -1;
};

}  // namespace platform
