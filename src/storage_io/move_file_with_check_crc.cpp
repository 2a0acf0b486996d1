/*
 * Renames a file and, when the rename reports certain errors, decides from the files themselves
 * whether the move took effect anyway. doOnce is one attempt: the first saves the source's header
 * and size, then the rename runs, and applyCheckCRCLogic decides whether its error deserves a look
 * at the target. checkFailedMove then picks the comparison by file type, index or other. Later
 * attempts on the same object reuse the saved source data, so an object serves one source and
 * target pair.
 */
#include "storage_io/move_file_with_check_crc.h"

#include <cstring>
#include <exception>

#include "foundation/log_call.h"
#include "foundation/settings.h"
#include "foundation/simple_error.h"
#include "platform/coding.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "storage_io/file_base.h"
#include "storage_io/file_error.h"
#include "storage_io/index_file_base.h"
#include "storage_io/index_file_header.h"
#include "storage_io/volume_helpers.h"

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4096;
constexpr int kError = 4099;

// The Win32 codes for file not found (2), access denied (5) and already exists (183). Other errors
// fail the attempt without a look at the target.
bool movedLikeError(DWORD error) { return error == 2 || error == 5 || error == 183; }

}  // namespace

MoveFileWithCheckCRC::MoveFileWithCheckCRC(const std::string& source, const std::string& target, DWORD moveFlags,
                                           int checkFlag)
    : source_(source), target_(target), moveFlags_(moveFlags), checkFlag_(checkFlag) {}

MoveFileWithCheckCRC::~MoveFileWithCheckCRC() = default;

bool MoveFileWithCheckCRC::isFileExists(const std::string& path) { return qo_FileExists(nullptr, path.c_str()); }

// Returns the number of bytes read, which is below FileHeaderSize for a short file and 0 for a
// missing one. A missing file does not set headerRead_, and applyCheckCRCLogic refuses the
// comparison while that is 0.
unsigned MoveFileWithCheckCRC::readFileHeader(const std::string& path, unsigned char* buffer) {
  if (!isFileExists(path)) return 0;
  try {
    FileBase file;
    file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    const unsigned count = file.read(buffer, FileHeaderSize);
    headerRead_ = 1;
    file.close(true);
    return count;
  } catch (...) {
    throw Error("Fail to read header of the source file");
  }
}

// Returns 1 whenever it returns at all. An exception from opening or verifying passes up to
// doOnce, which restores the rename's error and reports 0.
int MoveFileWithCheckCRC::verifyFileCRC(const std::string& path) {
  IndexFileBase file;
  file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_NONE);
  file.verifyWithoutFileName(true);
  return 1;
}

int MoveFileWithCheckCRC::moveFileEx(const std::string& from, const std::string& to, DWORD flags) {
  return MoveFileExA(from.c_str(), to.c_str(), flags);
}

DWORD MoveFileWithCheckCRC::getLastError() { return GetLastError(); }

void MoveFileWithCheckCRC::setLastError(DWORD error) { SetLastError(error); }

unsigned MoveFileWithCheckCRC::sys_getconfignum(const char* name, unsigned defaultValue) {
  unsigned value = defaultValue;
  ::sys_getconfignum(name, &value, defaultValue);
  return value;
}

int MoveFileWithCheckCRC::log_show(logopt* options, int module, int id, const std::string& text) {
  // Callers retry doOnce in loops; one line per distinct outcome is enough.
  if (text == lastLoggedText_) return 1;
  // Just the last text is remembered, so the sequence A, A, B, A logs three lines.
  lastLoggedText_ = text;
  return ::log_show(options, module, id, text);
}

std::int64_t MoveFileWithCheckCRC::getFileSize(const std::string& path) {
  try {
    FileBase file;
    file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    return static_cast<std::int64_t>(file.getPhysicalSize());
  } catch (const std::exception&) {
    // -1 cannot be a real size. processNonIndexFile tests for it, since two unreadable files would
    // otherwise agree at -1.
    return -1;
  }
}

std::uint32_t MoveFileWithCheckCRC::getFullFileCRC(const std::string& path) { return FileBase::getFullFileCRC(path); }

bool MoveFileWithCheckCRC::isIndexFile(const unsigned char* buffer, std::uint32_t length) {
  // The length is tested first, so a file shorter than a full header counts as non-index even if
  // it starts with the signature.
  return length == FileHeaderSize && coding::get_le32(buffer) == IndexFileHeader::SIGNATURE;
}

std::uint32_t MoveFileWithCheckCRC::getHeaderCRC(const unsigned char* buffer, std::uint32_t length) {
  return isIndexFile(buffer, length) ? coding::get_le32(buffer + IndexFileHeader::CRC_OFFSET) : 0;
}

bool MoveFileWithCheckCRC::applyCheckCRCLogic(DWORD error) {
  if (checkFlag_ == 0) return false;
  if (!movedLikeError(error) || headerRead_ == 0) return false;
  // The default of 1 keeps the comparison on unless the setting is explicitly 0.
  if (sys_getconfignum("RenameSuccessIfCRCMatch", 1) != 0) return true;
  log_show(nullptr, kModule, kInformation, "Rename with checking CRC logic is disabled in registry");
  setLastError(error);
  return false;
}

// Returns nonzero when the file was moved or counts as moved, and 0 otherwise. No exception leaves
// it, so a caller can loop on the result and the last error.
int MoveFileWithCheckCRC::doOnce() {
  DWORD error = 0;
  bool errorTaken = false;
  try {
    ++attempts_;
    // Taken before the first rename, because a rename that took effect despite its error leaves no
    // source to read later. Further attempts compare against these saved values.
    if (attempts_ == 1) {
      sourceHeaderLength_ = readFileHeader(source_, sourceHeader_);
      if (sourceHeaderLength_ > 0) sourceSize_ = getFileSize(source_);
    }
    if (moveFileEx(source_, target_, moveFlags_)) return 1;
    error = getLastError();
    errorTaken = true;
    if (!applyCheckCRCLogic(error)) {
      setLastError(error);
      return 0;
    }
  } catch (...) {
    // Without errorTaken, an exception raised before the rename would set the last error to 0,
    // which reads as success.
    if (errorTaken) setLastError(error);
    return 0;
  }
  try {
    return checkFailedMove(error);
  } catch (...) {
    setLastError(error);
    return 0;
  }
}

// Four situations are told apart. With a target present its content decides; with the source alone
// the rename is tried once more; with neither file the original error stands. The type of the
// source comes from its saved header, so it is known even when the source is gone.
int MoveFileWithCheckCRC::checkFailedMove(DWORD error) {
  const bool sourceExists = isFileExists(source_);
  if (isFileExists(target_)) {
    unsigned char targetHeader[FileHeaderSize] = {};
    const std::uint32_t targetLength = readFileHeader(target_, targetHeader);
    const bool sourceIsIndex = isIndexFile(sourceHeader_, sourceHeaderLength_);
    const bool targetIsIndex = isIndexFile(targetHeader, targetLength);
    bool moved = false;
    if (sourceIsIndex && targetIsIndex) {
      moved = processIndexFile(targetHeader, targetLength, error);
    } else if (!sourceIsIndex && !targetIsIndex) {
      moved = processNonIndexFile(targetHeader, targetLength, sourceExists, error);
    } else {
      moved = processDifferentTypeFile(error);
    }
    return moved ? 1 : 0;
  }
  if (sourceExists) {
    log_show(nullptr, kModule, kInformation, "Rename operation get error, source file exist, retry");
    // The result of this second rename is returned as it is, with no further comparison in this
    // attempt.
    return moveFileEx(source_, target_, moveFlags_);
  }
  log_show(nullptr, kModule, kError, "None of rename source and target file exist.");
  setLastError(error);
  return 0;
}

// Passes the target through verifyFileCRC first, then compares the CRC stored in its header with
// the one in the saved source header. The source's data is not read, so this also works once the
// source has gone.
bool MoveFileWithCheckCRC::processIndexFile(const unsigned char* targetHeader, std::uint32_t targetLength,
                                            DWORD error) {
  if (verifyFileCRC(target_) == 0) {
    log_show(nullptr, kModule, kInformation, target_ + " already exists and file CRC integration check fail");
    setLastError(error);
    return false;
  }
  if (getHeaderCRC(sourceHeader_, sourceHeaderLength_) == getHeaderCRC(targetHeader, targetLength)) {
    log_show(nullptr, kModule, kInformation, target_ + " already exists and CRC check match");
    // The rename left an error behind; clearing it makes the last error agree with the reported
    // success.
    setLastError(0);
    return true;
  }
  log_show(nullptr, kModule, kInformation, target_ + " already exists and two files CRC not match");
  setLastError(error);
  return false;
}

bool MoveFileWithCheckCRC::processNonIndexFile(const unsigned char* targetHeader, std::uint32_t targetLength,
                                               bool sourceExists, DWORD error) {
  // Equal first blocks alone would count a half-done or failed move as done
  // and let the caller drop the source: the sizes must agree too, and while
  // the source is still there its whole content.
  const std::int64_t targetSize = getFileSize(target_);
  // With the source gone, the size saved at the first attempt stands in for it: 5000 bytes saved
  // against a target of 3000 means the move is not counted as done.
  const std::int64_t sourceSize = sourceExists ? getFileSize(source_) : sourceSize_;
  if (targetLength != sourceHeaderLength_ || targetSize < 0 || targetSize != sourceSize) {
    log_show(nullptr, kModule, kError, "The target file is not the same size of the source file " + target_);
    setLastError(error);
    return false;
  }
  // The lengths are equal here, so targetLength covers both headers. The full CRCs, which read
  // both files whole, are computed only when the headers match and the source still exists.
  const bool same = std::memcmp(sourceHeader_, targetHeader, targetLength) == 0 &&
                    (!sourceExists || getFullFileCRC(source_) == getFullFileCRC(target_));
  if (same) {
    log_show(nullptr, kModule, kError,
             "The first header of the source and target file is the same, consider the rename success " + target_);
    setLastError(0);
    return true;
  }
  // Also reached when the headers agree but the full CRCs differ.
  log_show(nullptr, kModule, kError, "The header of the source and target file is not the same " + target_);
  setLastError(error);
  return false;
}

// An index file and a non-index file cannot be the same content, so neither sizes nor CRCs are
// consulted and the rename's error is kept.
bool MoveFileWithCheckCRC::processDifferentTypeFile(DWORD error) {
  log_show(nullptr, kModule, kError, "One of the source or target file is index file and another is non-index file");
  setLastError(error);
  return false;
}
