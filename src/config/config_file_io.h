#pragma once
// How the configuration files meet the disk: a file is read whole, and saved
// whole or not at all. A save writes a temporary of its own beside the path
// (platform::temporary_beside), flushes it to disk and renames it over the
// path with write-through, so a crash, a kill or a full disk in the middle
// leaves the old file or the new one, never a mix; the old file is never
// deleted first and never rewritten in place. Paths may begin with a
// logical name ("QO_CONF:\VaultDB.cfg"); all I/O goes through FileServices.

#include <functional>
#include <string>

#include "platform/win_types.h"
#include "storage_io/file_services_handle.h"

namespace ConfigFileIo {

// The path with its logical name translated.
std::string translate(const std::string& path);

// Opens `path` as CreateFile would and returns its whole content (a file
// the open creates is owner-only). Raises
// FileServicesError for an open or read failure; `openFailed` tells which
// (true: the file could not be opened).
std::string readAll(const std::string& path, DWORD access, DWORD shareMode, DWORD disposition, DWORD flags,
                    bool* openFailed = nullptr);

// One save of one file. The constructor creates the temporary file; write
// buffers and writes; commit flushes and renames. Without a commit the
// destructor closes and deletes the temporary file and the target stays as
// it was. Every failure raises FileServicesError.
class Replacement {
 public:
  // The temporary gets the mode and group of the file it replaces, so a
  // file holding a password stays as closed as it was; when there is no
  // file yet, `newFileMode` (owner-only unless the caller says otherwise).
  explicit Replacement(const std::string& path, unsigned newFileMode = 0600);
  // The temporary gets exactly `mode` and `group` (-1: the creator's),
  // whatever the file replaced had: for files whose access is fixed.
  Replacement(const std::string& path, unsigned mode, long group);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  void write(const std::string& text);
  void commit();

  const std::string& temporaryPath() const { return temporary_; }

  // Test seam: called before each step of a save ("write" before each
  // block written, "flush", "rename", "done" after the rename). Tests kill
  // the process or fail from here; an empty function removes the hook.
  static void setStepHook(const std::function<void(const char* step)>& hook);

 private:
  void create(mode_t mode, long group);
  void writeBlock();
  void removeDeadTemporaries();

  std::string target_;
  std::string temporary_;
  std::string pending_;
  FileServicesHandle handle_;
  bool open_ = false;
};

}  // namespace ConfigFileIo
