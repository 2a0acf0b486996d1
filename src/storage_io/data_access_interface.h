#pragma once
// The byte access behind every OS file: the file itself implements it over
// the file services, the sequential caches over another one. An object
// over another holds a reference to it and never owns it.

#include <cstdint>

class DataAccessInterface {
 public:
  virtual ~DataAccessInterface() = default;

  // Writes all `length` bytes at the current position.
  virtual void writeData(const void* data, std::uint64_t length) = 0;
  // The bytes read; 0 at the end of the file, the position then unchanged.
  virtual std::uint64_t readData(void* buffer, std::uint64_t length) = 0;
  // Origin 0 from the beginning, 1 from the current position, 2 from the
  // end (the Windows move methods); the new position.
  virtual std::uint64_t setPosition(std::int64_t offset, std::uint32_t origin) = 0;
  virtual std::uint64_t getPosition() = 0;
  virtual std::uint64_t getFileSize() = 0;
  // Pushes buffered data to the file.
  virtual void flushData() = 0;
};
