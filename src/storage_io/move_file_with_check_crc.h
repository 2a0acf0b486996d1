#pragma once
// MoveFileWithCheckCRC: one move (rename) of a file that, when the system
// reports failure with an error a move that did happen can also give (2
// not found, 5 access denied, 183 already exists), decides whether the file
// did arrive: for index files the target verifies and carries the data CRC
// the source had; for other files the target has the source's size and,
// while the source is still there, its whole-file CRC (once it is gone, its
// first 512 bytes as read before the first attempt). A move found done
// counts as success. doOnce may be called again to retry; the source is
// read once, at the first attempt. Every system call is a virtual that a
// derived class may replace. One object belongs to one thread.

#include <cstdint>
#include <string>

#include "platform/win_types.h"

struct logopt;

class MoveFileWithCheckCRC {
 public:
  static const std::uint32_t FileHeaderSize = 512;

  MoveFileWithCheckCRC(const std::string& source, const std::string& target, DWORD moveFlags, int checkFlag);
  MoveFileWithCheckCRC(const MoveFileWithCheckCRC&) = default;
  MoveFileWithCheckCRC& operator=(const MoveFileWithCheckCRC&) = default;
  virtual ~MoveFileWithCheckCRC();

  // 1 when the file was moved or counts as moved (last error 0 then); 0
  // otherwise with the move's error as the last error. Never raises.
  int doOnce();

  virtual bool isFileExists(const std::string& path);
  // Up to 512 bytes of the start of the file into `buffer`; 0 for a missing
  // file. Raises Error "Fail to read header of the source file".
  virtual unsigned readFileHeader(const std::string& path, unsigned char* buffer);
  // 1, or raises FileCorruptionError.
  virtual int verifyFileCRC(const std::string& path);
  virtual int moveFileEx(const std::string& from, const std::string& to, DWORD flags);
  virtual DWORD getLastError();
  virtual void setLastError(DWORD error);
  virtual unsigned sys_getconfignum(const char* name, unsigned defaultValue);
  // Logs unless the text equals the last one this object logged (then 1).
  virtual int log_show(logopt* options, int module, int id, const std::string& text);
  // The file's size, -1 when it cannot be read.
  virtual std::int64_t getFileSize(const std::string& path);
  virtual std::uint32_t getFullFileCRC(const std::string& path);

 protected:
  static bool isIndexFile(const unsigned char* buffer, std::uint32_t length);
  static std::uint32_t getHeaderCRC(const unsigned char* buffer, std::uint32_t length);
  bool applyCheckCRCLogic(DWORD error);
  bool processIndexFile(const unsigned char* targetHeader, std::uint32_t targetLength, DWORD error);
  bool processNonIndexFile(const unsigned char* targetHeader, std::uint32_t targetLength, bool sourceExists,
                           DWORD error);
  bool processDifferentTypeFile(DWORD error);

 private:
  // The steps after a failed move; may raise.
  int checkFailedMove(DWORD error);

  std::string source_;
  std::string target_;
  DWORD moveFlags_;
  int checkFlag_;
  unsigned char sourceHeader_[FileHeaderSize] = {};
  std::uint32_t sourceHeaderLength_ = 0;
  std::uint32_t headerRead_ = 0;
  std::uint32_t attempts_ = 0;
  std::int64_t sourceSize_ = -1;  // at the first attempt
  std::string lastLoggedText_;
};
