#include "formats/cat_dir_indx.h"

#include <exception>
#include <stdexcept>

#include "foundation/error.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "storage_io/file_commands.h"
#include "storage_io/file_services.h"
#include "storage_io/path_helpers.h"

VCatDirIndx::~VCatDirIndx() {
  try {
    // Deleted next: nothing of it needs to reach the disk.
    if (!path_.empty()) {
      Discard();
      sys_delete(path_.c_str());
    } else if (IsOpened()) {
      VBinaryStream::Close();
    }
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in VCatDirIndx::~VCatDirIndx: %s", error.what());
  } catch (...) {
    log_show(nullptr, 1, 4099, std::string("Unknown error in VCatDirIndx::~VCatDirIndx"));
  }
}

void VCatDirIndx::Open(const char* path, AccessMode mode) {
  path_ = path ? path : "";
  FileCommands::deleteFile(path_);
  if (mode != READ) {
    // O_EXCL semantics: fails on any name already there, a link included,
    // e.g. the file of a writer that still has it open.
    FileServices services;
    FileServicesHandle made = services.__CreateFile(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                    FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    if (static_cast<void*>(made) == nullptr || static_cast<void*>(made) == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      path_.clear();  // not ours: never deleted by this object
      throw VaultUtilities::Error(55, 4145, "%s (error %u)", path ? path : "", static_cast<unsigned>(code));
    }
    services.__CloseHandle(made);
  }
  VBinaryStream::Open(path_.c_str(), mode);
}

void VCatDirIndx1::AddEntry() {
  WriteInt32(entry.next);
  WriteString(entry.path);
  WriteInt32(entry.position);
}

bool VCatDirIndx1::ReadEntry(bool consume) {
  entry.Reset();
  try {
    ReadInt32(entry.next);
    if (consume) {
      MoveCurFilePos(-4);
      WriteInt32(0);
    }
    entry.path = ReadString();
    ReadInt32(entry.position);
    ReadInt32(entry.count);
    return true;
  } catch (const VaultUtilities::Error& error) {
    if (AtEndOfStream()) return false;
    throw std::runtime_error(error.what());
  }
}
