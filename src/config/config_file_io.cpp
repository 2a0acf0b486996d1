#include "config/config_file_io.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/logical_names.h"
#include "platform/atomic_file.h"
#include "platform/creation_mode.h"
#include "platform/file_types.h"
#include "platform/last_error.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_error.h"

namespace ConfigFileIo {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const char*)>& hookSlot() {
  static std::function<void(const char*)> hook;
  return hook;
}

void step(const char* name) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex());
    hook = hookSlot();
  }
  if (hook) hook(name);
}

}  // namespace

std::string translate(const std::string& path) {
  std::vector<char> buffer(MAX_PATH + 1, '\0');
  sys_trans(buffer.data(), path.c_str());
  return buffer.data();
}

std::string readAll(const std::string& path, DWORD access, DWORD shareMode, DWORD disposition, DWORD flags,
                    bool* openFailed) {
  if (openFailed) *openFailed = true;
  const std::string name = translate(path);
  FileServices files;
  // A configuration file this open creates may come to hold a password.
  const platform::ScopedCreationMode ownerOnly(0600);
  FileServicesHandle handle =
      files.__CreateFile(name.c_str(), access, shareMode, nullptr, disposition, flags, FileServicesHandle());
  if (static_cast<void*>(handle) == INVALID_HANDLE_VALUE) {
    throw FileServicesError(path, GetLastError(), "Could not open file");
  }
  if (openFailed) *openFailed = false;
  std::string content;
  std::vector<char> block(kBlockSize);
  for (;;) {
    DWORD read = 0;
    if (!files.__ReadFile(handle, block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) {
      const DWORD error = GetLastError();
      files.__CloseHandle(handle);
      throw FileServicesError(path, error, "Could not read file");
    }
    if (read == 0) break;
    content.append(block.data(), read);
  }
  files.__CloseHandle(handle);
  return content;
}

void Replacement::setStepHook(const std::function<void(const char* step)>& hook) {
  std::lock_guard<std::mutex> lock(hookMutex());
  hookSlot() = hook;
}

Replacement::Replacement(const std::string& path, unsigned newFileMode)
    : target_(translate(path)), temporary_(platform::temporary_beside(target_)) {
  mode_t mode = static_cast<mode_t>(newFileMode);
  long group = -1;
  platform::file_mode_of(target_.c_str(), mode, group);  // the mode and group of the file replaced
  create(mode, group);
}

Replacement::Replacement(const std::string& path, unsigned mode, long group)
    : target_(translate(path)), temporary_(platform::temporary_beside(target_)) {
  create(static_cast<mode_t>(mode), group);
}

void Replacement::create(mode_t mode, long group) {
  const platform::ScopedCreationMode kept(mode, group);
  // Private to this save: savers of one file at the same moment never write
  // into each other's temporary, and the last rename wins whole.
  handle_ = FileServices().__CreateFile(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  if (static_cast<void*>(handle_) == INVALID_HANDLE_VALUE) {
    throw FileServicesError(temporary_, GetLastError(), "Could not create file");
  }
  open_ = true;
}

Replacement::~Replacement() {
  if (!open_) return;
  FileServices files;
  files.__CloseHandle(handle_);
  files.__DeleteFile(temporary_.c_str());
}

// Saves killed (or cut by a power loss) after their temporary's name was
// flushed leave it behind; the next save of the file removes those whose
// writer is gone. Best effort: a save that succeeded stays a success.
void Replacement::removeDeadTemporaries() {
  FileServices files;
  const std::string pattern = temporary_.substr(0, temporary_.rfind(".tmp.") + 5) + "*";
  const std::string folder = temporary_.substr(0, temporary_.find_last_of("\\/") + 1);
  WIN32_FIND_DATAA found;
  FileServicesHandle search = files.__FindFirstFile(pattern.c_str(), &found);
  if (static_cast<void*>(search) == INVALID_HANDLE_VALUE) return;
  do {
    if (platform::left_by_dead_writer(found.cFileName)) files.__DeleteFile((folder + found.cFileName).c_str());
  } while (files.__FindNextFile(search, &found));
  files.__FindClose(search);
}

void Replacement::write(const std::string& text) {
  pending_ += text;
  if (pending_.size() >= kBlockSize) writeBlock();
}

void Replacement::writeBlock() {
  FileServices files;
  std::size_t done = 0;
  while (done < pending_.size()) {
    step("write");
    const DWORD size = static_cast<DWORD>(std::min(kBlockSize, pending_.size() - done));
    DWORD written = 0;
    if (!files.__WriteFile(handle_, pending_.data() + done, size, &written, nullptr)) {
      throw FileServicesError(temporary_, GetLastError(), "Could not write file");
    }
    // A short write is the disk filling up.
    if (written != size) throw FileServicesError(temporary_, ERROR_DISK_FULL, "Could not write file");
    done += size;
  }
  pending_.clear();
}

void Replacement::commit() {
  writeBlock();
  FileServices files;
  step("flush");
  if (!files.__FlushFileBuffers(handle_)) {
    throw FileServicesError(temporary_, GetLastError(), "Could not flush file");
  }
  files.__CloseHandle(handle_);
  open_ = false;
  step("rename");
  // No copy allowed: a rename within the directory is atomic, a copy is not.
  if (!files.__MoveFileEx(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    files.__DeleteFile(temporary_.c_str());
    throw FileServicesError(target_, error, "Could not replace file with " + temporary_);
  }
  step("done");
  removeDeadTemporaries();
}

}  // namespace ConfigFileIo
