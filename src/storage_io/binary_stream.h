#pragma once
// VBinaryStream: the sequential reader and writer of the system's binary
// formats (synchronisation files, catalogs, hash tables), over a caller's
// memory buffer or over a file it opens itself. Integers are little-endian;
// VBigInt values alone are written most significant byte first. Every
// failure raises VaultUtilities::Error of module 55 naming the stream (file
// failures carry the system's error as a cause).
//
// A call works on the buffer while a buffer is open, else on the file. In
// file mode writes are gathered in the stream's own buffer, written out
// before any read, positioning, size or end test, Flush and Close, so what
// the caller sees (bytes, positions) is as if each write went to the file.
// Reads are served from a read-ahead of the file's next bytes, filled by one
// read each (whose lock test covers the whole range) and dropped by writes
// and by moves outside it; a fill that meets another handle's lock falls
// back to reading just the bytes asked. Another handle's changes to bytes
// already read ahead are seen after the next move outside them.
// A stream belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "foundation/big_int.h"
#include "foundation/iso_time.h"

class OsFile;

class VBinaryStream : private boost::noncopyable {
 public:
  enum AccessMode { READ = 0, WRITE = 1, UPDATE = 2 };
  // The direction of the last file transfer.
  enum LM { LM_READ = 0, LM_WRITE = 1, LM_NEUTRAL = 2 };

  VBinaryStream();
  // Closes; logs instead of raising.
  virtual ~VBinaryStream();

  // Memory mode over `buffer` (not owned). An attached file stays attached.
  void Open(unsigned char* buffer, unsigned length, AccessMode mode);
  // Opens a file: READ an existing one, WRITE one made when missing (never
  // truncated), UPDATE an existing one, or a new one with its folders.
  void Open(const char* path, AccessMode mode, bool detailedErrors = false);
  void Close();
  // Closes a file about to be deleted (a temporary file): bytes not yet
  // written are dropped and nothing is synced.
  void Discard();
  int IsOpened() const { return file_ ? 1 : 0; }
  const std::string& GetName() const { return name_; }
  AccessMode GetCurrentMode() const { return currentMode_; }

  void GetCurFilePos(std::int64_t& position);
  // File only, as the positioning calls below.
  void SetCurFilePos(std::int64_t position);
  void MoveCurFilePos(std::int32_t distance);
  void MoveCurFilePosBEG();
  void MoveCurFilePosEND();
  // Back to the start for reading (not on a write stream) or writing (not
  // on a read stream).
  void RewindStream(AccessMode mode);
  int AtEndOfStream();
  // The file's size; 4 GiB or more raises std::out_of_range.
  std::uint32_t GetStreamSize();
  // One byte back (the argument is not used).
  void UngetByte(unsigned char byte);

  void ReadByte(unsigned char& value);
  void WriteByte(unsigned char value);
  void ReadInt16(std::int16_t& value);
  void ReadInt16(std::uint16_t& value);
  void WriteInt16(std::uint16_t value);
  // The n (0 to 4) low-order bytes; reading zero-extends.
  void ReadInt32(std::int32_t& value, int n = 4);
  void ReadInt32(std::uint32_t& value, int n = 4);
  void WriteInt32(std::uint32_t value, int n = 4);
  // The n (0 to 8) low-order bytes; reading zero-extends.
  void ReadInt64(std::int64_t& value, int n = 8);
  void ReadInt64(std::uint64_t& value, int n = 8);
  void WriteInt64(std::uint64_t value, int n = 8);
  // The n low-order bytes, most significant of them first.
  void ReadInt64(VBigInt& value, int n);
  void WriteInt64(const VBigInt& value, int n);
  // The text and a 0 byte. The buffer form stores the terminator and raises
  // 4151 when `size` bytes cannot hold both.
  void ReadString(char* buffer, unsigned size);
  std::string ReadString();
  void WriteString(const char* text);
  void WriteString(const std::string& text) { WriteString(text.c_str()); }
  // A byte k (1 to 4), the length in k bytes, the text without terminator.
  void ReadString2(char* buffer, unsigned size);
  void ReadString2(std::string& text);
  void WriteString2(const std::string& text);
  void ReadBytes(void* data, unsigned n);
  void WriteBytes(const void* data, unsigned n);
  // File mode: room for up to `most` bytes that the caller fills in place,
  // then passes the first n of to CommitWrite (nothing is written until
  // then). Null in memory mode, where the caller writes through WriteBytes.
  // Inline for a stream already writing a file with room: a writer of
  // many small records asks for each.
  unsigned char* WriteRoom(unsigned most) {
    if (!current_ && file_ && aheadLength_ == 0 && lastMove_ == LM_WRITE && pendingSize_ + most <= pending_.size()) {
      return pending_.data() + pendingSize_;
    }
    return makeWriteRoom(most);
  }
  void CommitWrite(unsigned n) {
    pendingSize_ += n;
    if (pendingSize_ >= kPendingLimit) writePending();
  }
  // The 16-byte image of the record.
  void ReadDate(isotime& date);
  void WriteDate(const isotime& date);
  // File only: up to n bytes; the count transferred.
  unsigned ReadRawData(void* data, unsigned n);
  unsigned WriteRawData(const void* data, unsigned n);
  void Flush();
  // File only: writes the gathered bytes and starts the file's write-back
  // to the disk without waiting, so that Close later waits less.
  void StartWriteBack();

 protected:
  // Repositions the file (a zero move) when the direction changes.
  void Trigger(LM move);

 private:
  // Gathered writes go out in pieces of this size.
  static constexpr std::size_t kPendingLimit = 64 * 1024;

  bool memoryMode() const { return current_ != nullptr; }
  // WriteRoom when the room must first be made (or in memory mode).
  unsigned char* makeWriteRoom(unsigned most);
  OsFile& file(unsigned failureId);
  // Raises message `id` of module 55 with `argument`, with the system's
  // error as the cause when `osCause`.
  [[noreturn]] void raise(unsigned id, const std::string& argument, bool osCause) const;
  // Memory mode: k bytes must be left.
  void needRead(std::uint32_t k) const;
  void needWrite(std::uint32_t k) const;
  void readData(void* data, std::uint32_t n);
  void writeData(const void* data, std::uint32_t n);
  // Writes the gathered bytes to the file.
  void writePending();
  // Puts the file back where the stream stands and forgets the read-ahead.
  void dropReadAhead();
  // Bytes of the read-ahead not yet taken.
  std::size_t aheadLeft() const { return aheadLength_ - aheadUsed_; }
  // File mode: reads n bytes through the read-ahead.
  void readAhead(unsigned char* data, std::uint32_t n);
  std::uint64_t readUnsigned(int n);
  // Bytes between the position and the end.
  std::uint64_t bytesLeft();
  void openFile(const std::string& path, AccessMode mode, bool detailedErrors);

  unsigned char* bufferStart_ = nullptr;
  std::int32_t bufferLength_ = 0;
  unsigned char* current_ = nullptr;
  std::uint32_t available_ = 0;
  boost::shared_ptr<OsFile> file_;
  std::string name_;
  AccessMode currentMode_ = READ;
  AccessMode openMode_ = READ;
  LM lastMove_ = LM_NEUTRAL;
  // Bytes written and not yet passed to the file: the first pendingSize_.
  std::vector<unsigned char> pending_;
  std::size_t pendingSize_ = 0;
  // The file's bytes from aheadStart_ on; the stream stands aheadUsed_ into
  // them and the file at their end. Never held together with pending_.
  std::unique_ptr<unsigned char[]> ahead_;
  std::uint64_t aheadStart_ = 0;
  std::size_t aheadLength_ = 0;
  std::size_t aheadUsed_ = 0;
  // The next fill's size: small after a jump, growing while reads run on.
  std::size_t aheadSize_ = 0;
};
