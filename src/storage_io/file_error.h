#pragma once
// The errors of a file that cannot be used, raised by the OS files, the
// file base and the index files, and caught by class: the text is the file
// name, " : " and the message.

#include <string>

#include "foundation/simple_error.h"

class FileError : public Error {
 public:
  FileError(const char* fileName, const char* message);
  FileError(const FileError&) = default;
  FileError& operator=(const FileError&) = default;
  ~FileError() override = default;

  const char* getFileName() const { return fileName_.c_str(); }

 private:
  std::string fileName_;
};

// The error value tells which verification failed (1 signature, 2 version,
// 3 file name, 4 CRC), 4099 for any other corruption.
class FileCorruptionError : public FileError {
 public:
  FileCorruptionError(const char* fileName, const char* message) : FileError(fileName, message) {}
  FileCorruptionError(const FileCorruptionError&) = default;
  FileCorruptionError& operator=(const FileCorruptionError&) = default;
  ~FileCorruptionError() override = default;
};

// "File is not available: '<name>', OS error 2".
class FileNotExistException : public FileError {
 public:
  explicit FileNotExistException(const std::string& fileName);
  FileNotExistException(const FileNotExistException&) = default;
  FileNotExistException& operator=(const FileNotExistException&) = default;
  ~FileNotExistException() override = default;
};

// A file the file base was asked to read is missing.
class FileBaseNotExistException : public FileNotExistException {
 public:
  explicit FileBaseNotExistException(const std::string& fileName) : FileNotExistException(fileName) {}
  FileBaseNotExistException(const FileBaseNotExistException&) = default;
  FileBaseNotExistException& operator=(const FileBaseNotExistException&) = default;
  ~FileBaseNotExistException() override = default;
};
