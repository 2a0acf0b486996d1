/*
 * Reads and writes typed values (bytes, little-endian integers, strings, dates, raw blocks) over
 * either a caller's memory buffer or an OsFile, with memoryMode() choosing the branch. In file
 * mode two buffers stand between caller and file: written bytes collect in pending_, and reads are
 * served from ahead_. The file's own position can therefore differ from the stream's, so the
 * functions here write out pending bytes before reading or asking for a size, and drop the
 * read-ahead before a write or a real seek. lastMove_ records the direction of the last transfer,
 * so that Trigger can reposition the file when reading turns to writing or back. File failures
 * mostly pass through raise, which wraps them in an Error naming the stream.
 */
#include "storage_io/binary_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "foundation/checked_cast.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "platform/coding.h"
#include "platform/last_error.h"
#include "storage_io/file_error.h"
#include "storage_io/media_calls.h"
#include "storage_io/os_file.h"

namespace {

constexpr int kModule = 55;
constexpr unsigned kOpenFailed = 4099;
constexpr unsigned kWarning = 4098;
constexpr unsigned kSeekError = 4150;
constexpr unsigned kReadError = 4151;
constexpr unsigned kWriteError = 4152;
constexpr unsigned kCloseError = 4148;
constexpr unsigned kInvalidOperation = 4352;
constexpr unsigned kFileNotFound = 4166;
constexpr unsigned kInputOpenError = 4144;
constexpr unsigned kOutputOpenError = 4145;
// Stands in for name_ in errors about a memory buffer, which has no path.
const char kBufferName[] = "BinStream Buffer";
// Read-ahead sizes: the first fill after a jump, and the most a run of
// sequential fills grows to.
constexpr std::size_t kAheadFirst = 4 * 1024;
constexpr std::size_t kAheadMost = 64 * 1024;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// The error a failed open gives: the C library's number for a missing file
// is 2 whatever errno holds after the file services' own calls.
int openErrorNumber(bool missing) { return missing ? ENOENT : errno; }

}  // namespace

VBinaryStream::VBinaryStream() = default;

// Close can throw when the last bytes cannot be written, and an exception leaving a destructor
// would end the process, so failures are only logged here. Callers who must know whether the data
// arrived call Close themselves first.
VBinaryStream::~VBinaryStream() {
  try {
    Close();
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in VBinaryStream::~VBinaryStream: %s", error.what());
  } catch (...) {
    log_show(nullptr, 1, 4099, std::string("Unknown error in VBinaryStream::~VBinaryStream"));
  }
}

// Always throws, which is why value-returning callers such as bytesLeft have no return after it.
// With osCause set, the cause is added as a child error: the Windows error if GetLastError gives
// one, otherwise the text for errno. Checks on the stream's own data pass false, since no system
// call failed there.
void VBinaryStream::raise(unsigned id, const std::string& argument, bool osCause) const {
  VaultUtilities::Error error(kModule, id, argument);
  if (osCause) {
    const DWORD code = GetLastError();
    if (code != 0) {
      const char* text = platform::win_error_text(code);
      error.addChildError(
          VaultUtilities::Error(kModule, 4101, text ? std::string(text) : std::to_string(code)));
    } else {
      error.addChildError(VaultUtilities::Error(kModule, 4096, std::string(std::strerror(errno))));
    }
  }
  throw error;
}

// Guards file operations: with no open file it raises the caller's own error id, so a read reports
// a read error and a write a write error.
OsFile& VBinaryStream::file(unsigned failureId) {
  if (!file_) raise(failureId, name_, false);
  return *file_;
}

// ---- Opening and closing ----

void VBinaryStream::Open(unsigned char* buffer, unsigned length, AccessMode mode) {
  // The buffer is used in place and stays the caller's: it must outlive the stream's use of it,
  // and Close merely forgets the pointers. available_ counts down the bytes left both for reading
  // and for writing.
  bufferStart_ = current_ = buffer;
  bufferLength_ = static_cast<std::int32_t>(length);
  available_ = length;
  openMode_ = currentMode_ = mode;
}

void VBinaryStream::Open(const char* path, AccessMode mode, bool detailedErrors) {
  if (!path || !*path) {
    throw VaultUtilities::Error(kModule, kOpenFailed,
                                std::string("Failed to open file. Invalid file name (empty or nullptr)."));
  }
  try {
    openFile(path, mode, detailedErrors);
  } catch (const VaultUtilities::Error&) {
    // A failed open leaves the stream closed, even if another file was open on it before the call.
    Close();
    throw;
  }
}

void VBinaryStream::openFile(const std::string& path, AccessMode mode, bool detailedErrors) {
  currentMode_ = READ;
  openMode_ = mode;
  std::string translated;
  sys_trans(translated, path);
  // Builds the error for the caller to throw: a formatted message under kWarning when details are
  // wanted, otherwise the plain id with the path as its argument.
  const auto fail = [&](unsigned plainId, const std::string& detail) -> VaultUtilities::Error {
    return detailedErrors ? VaultUtilities::Error(kModule, kWarning, detail) : VaultUtilities::Error(kModule, plainId, path);
  };
  boost::shared_ptr<OsFile> opened;
  if (mode == READ) {
    try {
      opened.reset(new OsFile(translated, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, true));
    } catch (const std::exception& error) {
      const bool missing = dynamic_cast<const FileNotExistException*>(&error) != nullptr;
      const int number = openErrorNumber(missing);
      throw fail(missing ? kFileNotFound : kInputOpenError,
                 VaultUtilities::formatMessage("Failed to open '%s' for read.(%d)", path.c_str(), number));
    }
  } else if (mode == WRITE) {
    currentMode_ = WRITE;
    log_show(1, 16387, "Accessing file'%s' for write.", path.c_str());
    try {
      // OPEN_ALWAYS creates a missing file but does not truncate an existing one, so old bytes
      // past the last one written remain. The share mode of 0 keeps other handles out while the
      // file is open.
      opened.reset(new OsFile(translated, kReadWrite, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, true));
    } catch (const std::exception&) {
      throw fail(kOutputOpenError,
                 VaultUtilities::formatMessage("Failed to open '%s' for write. (%d)", path.c_str(), errno));
    }
  } else if (mode == UPDATE) {
    currentMode_ = UPDATE;
    try {
      opened.reset(new OsFile(translated, kReadWrite, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, true));
    } catch (const std::exception& error) {
      // Not there (or not openable): make it, folders first, unless it exists.
      const bool missing = dynamic_cast<const FileNotExistException*>(&error) != nullptr;
      // The message is built before the device calls below, so it carries the error number of the
      // first open attempt rather than one they leave behind.
      const std::string failed =
          VaultUtilities::formatMessage("Failed to open '%s' for update. (%d)", path.c_str(), openErrorNumber(missing));
      std::unique_ptr<MediaDevice, int (*)(MediaDevice*)> device(dev_assign_to_disk(path.c_str()), dev_dassgn);
      if (!device) throw fail(kOutputOpenError, failed);
      char found[513] = {};
      // A hit means the file exists and the open failed for some other reason, so creating it
      // would not help and the open is refused.
      if (void* search = dev_fsearch(device.get(), nullptr, translated.c_str(), found)) {
        dev_fsearch(device.get(), search, nullptr, nullptr);
        throw fail(kOutputOpenError, VaultUtilities::formatMessage("Failed to open '%s' for update.", path.c_str()));
      }
      if (dev_dcreate(device.get(), path.c_str(), 0, nullptr, nullptr, 8) < 0) {
        throw VaultUtilities::Error(kModule, kOutputOpenError, path);
      }
      device.reset();
      try {
        opened.reset(new OsFile(translated, kReadWrite, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, true));
      } catch (const std::exception&) {
        throw fail(kOutputOpenError, failed);
      }
    }
  }
  if (opened) {
    // Pending bytes belong to the file that was open before, so they must go out while file_ still
    // refers to it. The read-ahead is likewise emptied, or the new file would be read from the old
    // one's bytes.
    writePending();
    file_ = opened;
    pendingSize_ = 0;
    aheadLength_ = aheadUsed_ = 0;
  }
  lastMove_ = LM_NEUTRAL;
  name_ = path;
}

void VBinaryStream::Close() {
  bufferStart_ = nullptr;
  current_ = nullptr;
  if (!file_) return;
  try {
    // The current mode decides, not the opening one: a stream rewound to READ skips the flush, its
    // pending bytes having gone out in RewindStream.
    if (currentMode_ != READ) {
      writePending();
      Flush();
    }
  } catch (...) {
    // A stream that could not be made durable is closed all the same.
    pendingSize_ = 0;
    aheadLength_ = aheadUsed_ = 0;
    file_.reset();
    throw;
  }
  pendingSize_ = 0;
  aheadLength_ = aheadUsed_ = 0;
  try {
    file_.reset();
  } catch (const std::exception&) {
    raise(kCloseError, name_, false);
  }
}

void VBinaryStream::StartWriteBack() {
  OsFile& f = file(kWriteError);
  // Bytes still in pending_ are unknown to the file, so they have to be handed over before
  // write-back can cover them.
  writePending();
  f.startWriteBack();
}

// Closes without writing what is pending, unlike Close. file_ is emptied before the discard call,
// so the stream has no file even when that call throws.
void VBinaryStream::Discard() {
  bufferStart_ = nullptr;
  current_ = nullptr;
  pendingSize_ = 0;
  aheadLength_ = aheadUsed_ = 0;
  if (!file_) return;
  boost::shared_ptr<OsFile> file = std::move(file_);
  file_.reset();
  try {
    file->discard();
  } catch (const std::exception&) {
    raise(kCloseError, name_, false);
  }
}

// ---- Positions ----

void VBinaryStream::writePending() {
  if (pendingSize_ == 0 || !file_) return;
  try {
    file_->writeAll(pending_.data(), static_cast<unsigned>(pendingSize_));
  } catch (const std::exception&) {
    // The bytes are given up on failure. Keeping them would make each later call that writes
    // pending bytes, Close included, try the same write again.
    pendingSize_ = 0;
    raise(kWriteError, name_, true);
  }
  pendingSize_ = 0;
}

// Brings the file back to where the stream stands. With 4096 bytes read ahead from offset 0 and 10
// of them used, the file is at 4096 and is sought back to 10. When all were used the two positions
// already agree and no seek is made.
void VBinaryStream::dropReadAhead() {
  if (aheadLength_ == 0) return;
  const std::size_t left = aheadLeft();
  const std::uint64_t at = aheadStart_ + aheadUsed_;
  aheadLength_ = aheadUsed_ = 0;
  if (left == 0 || !file_) return;
  try {
    file_->seek(static_cast<std::int64_t>(at), FILE_BEGIN);
  } catch (const std::exception&) {
    raise(kSeekError, name_, true);
  }
}

void VBinaryStream::GetCurFilePos(std::int64_t& position) {
  if (memoryMode()) {
    position = bufferLength_ - static_cast<std::int64_t>(available_);
    return;
  }
  OsFile& f = file(kReadError);
  // While a read-ahead is held the file stands at its end, so the position comes from the bytes
  // used. Otherwise pending bytes are written first, so that tell64 counts them.
  if (aheadLength_ != 0) {
    position = static_cast<std::int64_t>(aheadStart_ + aheadUsed_);
    return;
  }
  writePending();
  try {
    position = f.tell64();
  } catch (const std::exception&) {
    raise(kReadError, name_, true);
  }
}

void VBinaryStream::SetCurFilePos(std::int64_t position) {
  OsFile& f = file(kWriteError);
  // A target inside the read-ahead costs no file call: with aheadStart_ 8192 and 4096 bytes held,
  // position 9000 just sets aheadUsed_ to 808. The end itself, 12288, is accepted too, because the
  // file stands exactly there.
  if (aheadLength_ != 0 && position >= 0 && static_cast<std::uint64_t>(position) >= aheadStart_ &&
      static_cast<std::uint64_t>(position) - aheadStart_ <= aheadLength_) {
    // Within the read-ahead: the file already holds there what it holds.
    aheadUsed_ = static_cast<std::size_t>(static_cast<std::uint64_t>(position) - aheadStart_);
    lastMove_ = LM_NEUTRAL;
    return;
  }
  dropReadAhead();
  writePending();
  try {
    f.seek(position, FILE_BEGIN);
  } catch (const std::exception&) {
    raise(kWriteError, name_, true);
  }
  lastMove_ = LM_NEUTRAL;
}

void VBinaryStream::MoveCurFilePos(std::int32_t distance) {
  OsFile& f = file(kSeekError);
  // A relative seek starts from the file's own position, so both buffers must be settled first or
  // the distance would be counted from the wrong place.
  dropReadAhead();
  writePending();
  f.seek(static_cast<std::int64_t>(distance), FILE_CURRENT);
  lastMove_ = LM_NEUTRAL;
}

void VBinaryStream::MoveCurFilePosBEG() {
  OsFile& f = file(kSeekError);
  dropReadAhead();
  writePending();
  f.seek(static_cast<std::int64_t>(0), FILE_BEGIN);
  lastMove_ = LM_NEUTRAL;
}

void VBinaryStream::MoveCurFilePosEND() {
  OsFile& f = file(kSeekError);
  dropReadAhead();
  writePending();
  f.seek(static_cast<std::int64_t>(0), FILE_END);
  lastMove_ = LM_NEUTRAL;
}

void VBinaryStream::RewindStream(AccessMode mode) {
  // A stream opened for UPDATE may be rewound to READ or WRITE, one opened for READ or WRITE only
  // to its own mode. UPDATE as the argument is refused for every stream.
  const bool allowed = (mode == READ && openMode_ != WRITE) || (mode == WRITE && openMode_ != READ);
  if (!allowed) throw VaultUtilities::Error(kModule, kInvalidOperation, 0u);
  currentMode_ = mode;
  if (memoryMode()) {
    current_ = bufferStart_;
    // The whole buffer becomes available again, not just the part written so far.
    available_ = static_cast<std::uint32_t>(bufferLength_);
  } else {
    if (!file_) throw VaultUtilities::Error(kModule, kInvalidOperation, 0u);
    dropReadAhead();
    writePending();
    try {
      file_->seek(static_cast<std::int64_t>(0), FILE_BEGIN);
    } catch (const std::exception&) {
      raise(kSeekError, name_, true);
    }
  }
  lastMove_ = LM_NEUTRAL;
}

int VBinaryStream::AtEndOfStream() {
  if (memoryMode()) return available_ == 0 ? 1 : 0;
  if (!file_) return 0;
  // Unused read-ahead bytes prove there is more, which saves asking the file for its size.
  if (aheadLeft() != 0) return 0;
  return bytesLeft() == 0 ? 1 : 0;
}

// Pending bytes are written first so that size and position both include them. A position beyond
// the end gives 0 rather than a wrapped unsigned value: size 100 and position 120 leave nothing.
// ReadString2 relies on this count to reject lengths the stream cannot hold.
std::uint64_t VBinaryStream::bytesLeft() {
  if (memoryMode()) return available_;
  OsFile& f = file(kReadError);
  writePending();
  try {
    const std::int64_t size = f.getSize().QuadPart;
    const std::int64_t position =
        aheadLength_ != 0 ? static_cast<std::int64_t>(aheadStart_ + aheadUsed_) : f.tell64();
    return size > position ? static_cast<std::uint64_t>(size - position) : 0;
  } catch (const std::exception&) {
    raise(kReadError, name_, true);
  }
}

std::uint32_t VBinaryStream::GetStreamSize() {
  OsFile& f = file(kReadError);
  writePending();
  std::int64_t size = 0;
  try {
    size = f.getSize().QuadPart;
  } catch (const std::exception&) {
    raise(kReadError, name_, true);
  }
  return CHECKED_CAST(std::uint32_t, size);
}

// Only steps back one byte. The argument is ignored, so the next read returns what the buffer or
// file holds there, not the value passed in.
void VBinaryStream::UngetByte(unsigned char) {
  if (memoryMode()) {
    // Before the buffer is nowhere to go.
    if (current_ == bufferStart_) raise(kReadError, kBufferName, false);
    --current_;
    ++available_;
    return;
  }
  OsFile& f = file(kReadError);
  if (aheadUsed_ != 0) {
    --aheadUsed_;
    return;
  }
  // Reached with a read-ahead only when none of it is used, as after SetCurFilePos to its first
  // byte. The file then has to return to that start before going one byte further back.
  dropReadAhead();
  writePending();
  try {
    f.seek(static_cast<std::int64_t>(-1), FILE_CURRENT);
  } catch (const std::exception&) {
    raise(kReadError, name_, true);
  }
}

// On a change of direction, writes what is pending and seeks by 0 from the current position before
// the other kind of transfer begins. It does not drop the read-ahead; makeWriteRoom and
// WriteRawData do that before calling it.
void VBinaryStream::Trigger(LM move) {
  const bool turning = (move == LM_READ && lastMove_ == LM_WRITE) || (move == LM_WRITE && lastMove_ == LM_READ);
  if (turning && file_) {
    writePending();
    file_->seek(static_cast<std::int64_t>(0), FILE_CURRENT);
  }
  lastMove_ = move;
}

void VBinaryStream::Flush() {
  OsFile& f = file(kWriteError);
  writePending();
  try {
    f.flush();
  } catch (const std::exception&) {
    raise(kWriteError, name_, true);
  }
  lastMove_ = LM_NEUTRAL;
}

// ---- Transfers ----

void VBinaryStream::needRead(std::uint32_t k) const {
  if (available_ < k) raise(kReadError, kBufferName, false);
}

void VBinaryStream::needWrite(std::uint32_t k) const {
  if (available_ < k) raise(kWriteError, kBufferName, false);
}

void VBinaryStream::readData(void* data, std::uint32_t n) {
  if (n == 0) return;
  if (memoryMode()) {
    needRead(n);
    std::memcpy(data, current_, n);
    current_ += n;
    available_ -= n;
    return;
  }
  file(kReadError);
  // The bytes asked for may be among those still pending, so they must reach the file before it is
  // read.
  writePending();
  Trigger(LM_READ);
  readAhead(static_cast<unsigned char*>(data), n);
}

// Serves n bytes from the read-ahead, refilling it when it runs out. If 6 bytes remain of a first
// fill of 4096 and 100 are asked, 6 are copied, the next 8192 are read from offset 4096, and 94 of
// those are used. Callers must have checked file_ and written pending bytes.
void VBinaryStream::readAhead(unsigned char* data, std::uint32_t n) {
  const std::size_t taken = std::min<std::size_t>(n, aheadLeft());
  if (taken != 0) {
    std::memcpy(data, ahead_.get() + aheadUsed_, taken);
    aheadUsed_ += taken;
    data += taken;
    n -= static_cast<std::uint32_t>(taken);
  }
  if (n == 0) return;
  // The read-ahead is used up, so the file stands where the stream does.
  OsFile& f = *file_;
  const bool runsOn = aheadLength_ != 0;
  std::uint64_t start = aheadStart_ + aheadLength_;
  aheadLength_ = aheadUsed_ = 0;
  // A read-ahead just used up means reading runs on in sequence, so the size doubles: 4, 8, 16,
  // 32, then 64 KiB. After a jump aheadLength_ is 0 and it starts again at 4 KiB.
  aheadSize_ = runsOn ? std::min(aheadSize_ * 2, kAheadMost) : kAheadFirst;
  DWORD count = 0;
  // A request at least as large as the fill goes straight to the caller's memory below. It leaves
  // no read-ahead, so the fill after it begins small again.
  if (n < aheadSize_) {
    if (!runsOn) {
      try {
        start = static_cast<std::uint64_t>(f.tell64());
      } catch (const std::exception&) {
        raise(kReadError, name_, true);
      }
    }
    // Allocated once at the largest size, so growing fills never need a new block.
    if (!ahead_) ahead_.reset(new unsigned char[kAheadMost]);
    bool filled = false;
    try {
      count = f.read(ahead_.get(), static_cast<unsigned>(aheadSize_));
      filled = true;
    } catch (const std::exception&) {
    }
    if (filled) {
      aheadStart_ = start;
      aheadLength_ = count;
      // Near the end of the file count can be below n. What exists is still copied and counted as
      // used before the error, so the stream then stands at the end.
      aheadUsed_ = std::min<std::size_t>(n, count);
      std::memcpy(data, ahead_.get(), aheadUsed_);
      if (aheadUsed_ < n) raise(kReadError, name_, true);
      return;
    }
    // Another handle's lock (or a fault) within the wider range: only the
    // bytes asked decide, as without a read-ahead.
    try {
      // A failed read may have moved the file, so it is set back to where the wider read began
      // before trying the exact range.
      f.seek(static_cast<std::int64_t>(start), FILE_BEGIN);
    } catch (const std::exception&) {
      raise(kReadError, name_, true);
    }
  }
  try {
    count = f.read(data, n);
  } catch (const std::exception&) {
    raise(kReadError, name_, true);
  }
  if (count < n) raise(kReadError, name_, true);
}

void VBinaryStream::writeData(const void* data, std::uint32_t n) {
  if (n == 0) return;
  if (memoryMode()) {
    needWrite(n);
    std::memcpy(current_, data, n);
    current_ += n;
    available_ -= n;
    return;
  }
  // WriteRoom gives the place in the buffer and CommitWrite then accounts for the n bytes put
  // there, so the two calls belong together.
  std::memcpy(WriteRoom(n), data, n);
  CommitWrite(n);
}

// Gives the address for up to most new bytes after those already pending, or null for a memory
// stream, which has no such buffer. The pointer must not be kept, since a later resize can move
// the storage.
unsigned char* VBinaryStream::makeWriteRoom(unsigned most) {
  if (memoryMode()) return nullptr;
  file(kWriteError);
  // Dropping the read-ahead moves the file back to the stream's position. Without it the new bytes
  // would land after everything read ahead.
  if (aheadLength_ != 0) dropReadAhead();
  if (lastMove_ != LM_WRITE) Trigger(LM_WRITE);
  // The room is kept sized, so that a small write is one copy.
  if (pendingSize_ + most > pending_.size()) pending_.resize(kPendingLimit + most);
  return pending_.data() + pendingSize_;
}

// Reads n bytes, at most 8, low byte first, with the rest left zero: 34 12 gives 0x1234. Nothing
// is sign-extended, so a signed ReadInt32 or ReadInt64 with a short n yields a non-negative value:
// FF FF read with n = 2 is 65535.
std::uint64_t VBinaryStream::readUnsigned(int n) {
  unsigned char bytes[8] = {};
  readData(bytes, static_cast<std::uint32_t>(n));
  return coding::get_le64(bytes);
}

void VBinaryStream::ReadByte(unsigned char& value) { readData(&value, 1); }

void VBinaryStream::WriteByte(unsigned char value) { writeData(&value, 1); }

void VBinaryStream::ReadInt16(std::int16_t& value) { value = static_cast<std::int16_t>(readUnsigned(2)); }

void VBinaryStream::ReadInt16(std::uint16_t& value) { value = static_cast<std::uint16_t>(readUnsigned(2)); }

void VBinaryStream::WriteInt16(std::uint16_t value) {
  unsigned char bytes[2];
  coding::put_le16(bytes, value);
  writeData(bytes, 2);
}

void VBinaryStream::ReadInt32(std::int32_t& value, int n) {
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(readUnsigned(n)));
}

void VBinaryStream::ReadInt32(std::uint32_t& value, int n) { value = static_cast<std::uint32_t>(readUnsigned(n)); }

// Stores the low n bytes, at most 4, and drops the others silently: 0x12345 with n = 2 is written
// as 45 23. The caller picks an n wide enough for the value.
void VBinaryStream::WriteInt32(std::uint32_t value, int n) {
  unsigned char bytes[4];
  coding::put_le32(bytes, value);
  writeData(bytes, static_cast<std::uint32_t>(n));
}

void VBinaryStream::ReadInt64(std::int64_t& value, int n) { value = static_cast<std::int64_t>(readUnsigned(n)); }

void VBinaryStream::ReadInt64(std::uint64_t& value, int n) { value = readUnsigned(n); }

void VBinaryStream::WriteInt64(std::uint64_t value, int n) {
  unsigned char bytes[8];
  coding::put_le64(bytes, value);
  writeData(bytes, static_cast<std::uint32_t>(n));
}

// Takes the byte with the highest index first, the reverse of the order used for the plain
// integers. WriteInt64 for VBigInt writes the same order, so the two must change together.
void VBinaryStream::ReadInt64(VBigInt& value, int n) {
  value = VBigInt();
  for (int i = n - 1; i >= 0; --i) {
    unsigned char byte = 0;
    ReadByte(byte);
    value.SetByte(i, byte);
  }
}

void VBinaryStream::WriteInt64(const VBigInt& value, int n) {
  for (int i = n - 1; i >= 0; --i) WriteByte(static_cast<unsigned char>(value.GetByte(i)));
}

void VBinaryStream::ReadString(char* buffer, unsigned size) {
  unsigned stored = 0;
  for (;;) {
    unsigned char byte = 0;
    ReadByte(byte);
    // The text and its terminator must fit the caller's buffer.
    if (stored >= size) raise(kReadError, memoryMode() ? kBufferName : name_, false);
    buffer[stored++] = static_cast<char>(byte);
    if (byte == 0) return;
  }
}

std::string VBinaryStream::ReadString() {
  if (memoryMode()) {
    const void* end = std::memchr(current_, 0, available_);
    if (!end) {
      // The whole rest is consumed before the failure, as a byte-by-byte read would.
      current_ += available_;
      available_ = 0;
      raise(kReadError, kBufferName, false);
    }
    std::string text(reinterpret_cast<const char*>(current_), static_cast<const unsigned char*>(end) - current_);
    readData(&text[0], static_cast<std::uint32_t>(text.size()));
    // Steps over the terminator, which memchr found but which is not part of the text.
    current_ += 1;
    available_ -= 1;
    return text;
  }
  std::string text;
  for (;;) {
    unsigned char byte = 0;
    ReadByte(byte);
    if (byte == 0) return text;
    text.push_back(static_cast<char>(byte));
  }
}

void VBinaryStream::WriteString(const char* text) {
  // The terminator is counted and written too, as ReadString needs it to find the end.
  const std::uint32_t length = CHECKED_CAST(std::uint32_t, std::strlen(text) + 1);
  if (memoryMode() && available_ < length) {
    // What fits is written before the failure, as a byte-by-byte copy would.
    const std::uint32_t fitting = available_;
    writeData(text, fitting);
    raise(kWriteError, kBufferName, false);
  }
  writeData(text, length);
}

// Writes a byte k, then the length in k bytes, then the text without a terminator, so zeros inside
// it survive. k is the fewest bytes that hold the length: 300 (0x12C) gives 02 2C 01 before the
// text, and an empty string gives 01 00.
void VBinaryStream::WriteString2(const std::string& text) {
  const std::uint32_t length = CHECKED_CAST(std::uint32_t, text.size());
  const std::uint32_t k = length >= 0x1000000u ? 4 : (length & 0xFF0000u) ? 3 : (length & 0xFF00u) ? 2 : 1;
  // Checks the whole record at once, so a memory buffer that is too short does not end up holding
  // a prefix without its text.
  if (memoryMode()) needWrite(1 + k + length);
  WriteByte(static_cast<unsigned char>(k));
  WriteInt32(length, static_cast<int>(k));
  writeData(text.data(), length);
}

void VBinaryStream::ReadString2(std::string& text) {
  unsigned char k = 0;
  ReadByte(k);
  const std::string& where = memoryMode() ? std::string(kBufferName) : name_;
  // k past 4 is outside the format, and a length past the stream's end is
  // damage: refused before any allocation.
  if (k < 1 || k > 4) raise(kReadError, where, false);
  std::uint32_t length = 0;
  ReadInt32(length, k);
  if (length > bytesLeft()) raise(kReadError, where, false);
  // text keeps its old content until both checks have passed; from here a failing read leaves it
  // partly filled.
  text.assign(length, '\0');
  readData(&text[0], length);
}

void VBinaryStream::ReadString2(char* buffer, unsigned size) {
  std::string text;
  ReadString2(text);
  // The string is read in full before this test, so the stream stands past it even when the buffer
  // is too small. One byte is needed for the terminator: size 10 takes at most 9 characters.
  if (text.size() + 1 > size) raise(kReadError, memoryMode() ? kBufferName : name_, false);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

void VBinaryStream::ReadBytes(void* data, unsigned n) { readData(data, n); }

void VBinaryStream::WriteBytes(const void* data, unsigned n) { writeData(data, n); }

// A date takes 16 bytes: zone and year of 2 each, eight single-byte fields, and 4 reserved. All
// are read before date is touched, so a short stream leaves it unchanged. The field order must
// match WriteDate.
void VBinaryStream::ReadDate(isotime& date) {
  std::uint16_t zone = 0;
  std::int16_t year = 0;
  ReadInt16(zone);
  ReadInt16(year);
  unsigned char fields[8];
  for (unsigned char& field : fields) ReadByte(field);
  unsigned char last[4];
  ReadBytes(last, 4);
  date.typeAndZone = zone;
  date.year = year;
  date.month = fields[0];
  date.day = fields[1];
  date.hour = fields[2];
  date.minute = fields[3];
  date.second = fields[4];
  date.centiseconds = fields[5];
  date.hundredsOfMicroseconds = fields[6];
  date.microseconds = fields[7];
  std::memcpy(date.reserved, last, 4);
}

void VBinaryStream::WriteDate(const isotime& date) {
  WriteInt16(date.typeAndZone);
  WriteInt16(static_cast<std::uint16_t>(date.year));
  const unsigned char fields[8] = {date.month,  date.day,          date.hour,
                                   date.minute, date.second,       date.centiseconds,
                                   date.hundredsOfMicroseconds, date.microseconds};
  for (unsigned char field : fields) WriteByte(field);
  WriteBytes(date.reserved, 4);
}

// Reads past the buffers, directly from the file at the stream's position. Unlike ReadBytes, a
// short read is no error: the count returned may be less than n, and the caller must check it.
unsigned VBinaryStream::ReadRawData(void* data, unsigned n) {
  OsFile& f = file(kReadError);
  dropReadAhead();
  writePending();
  Trigger(LM_READ);
  try {
    return f.read(data, n);
  } catch (const std::exception&) {
    raise(kReadError, name_, true);
  }
}

unsigned VBinaryStream::WriteRawData(const void* data, unsigned n) {
  OsFile& f = file(kWriteError);
  dropReadAhead();
  // Earlier buffered writes must reach the file before this direct one, or the bytes would end up
  // out of order. The count returned is the one the file reports.
  writePending();
  Trigger(LM_WRITE);
  try {
    return f.write(data, n);
  } catch (const std::exception&) {
    raise(kWriteError, name_, true);
  }
}
