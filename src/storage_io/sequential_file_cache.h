#pragma once
// Sequential caches in front of a file's own data access: a read cache that
// reads ahead in windows of its size, keeping the tail of a full window for
// short moves back, and a write cache that gathers writes in a buffer that
// grows on demand. A cache of size 0 passes every call through. A cache
// belongs to its file, holds the file's access by reference and is used
// by one thread at a time.

#include <cstdint>
#include <vector>

#include <boost/noncopyable.hpp>

#include "storage_io/data_access_interface.h"

class SequentialFileCache : public DataAccessInterface, private boost::noncopyable {
 public:
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

  SequentialFileCache(DataAccessInterface& underlying, std::int32_t alignment, std::uint64_t cacheSize);

  std::uint64_t setPosition(std::int64_t offset, std::uint32_t origin) override;
  std::uint64_t getPosition() override;
  std::uint64_t getFileSize() override;
  // The buffer's current length.
  virtual std::uint64_t getCacheSize();

 protected:
  // Ends the current window (a write cache writes it out first).
  virtual void leaveCache();

  std::uint64_t windowStart_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t valid_ = 0;
  std::uint64_t cacheSize_;
  std::int32_t alignment_;
  std::vector<std::uint8_t> buffer_;
  DataAccessInterface& underlying_;
  std::uint64_t fileSize_ = kUnknownSize;
};

class SequentialFileReadCache : public SequentialFileCache {
 public:
  // Keeps `keptPercent` of the cache size (rounded down to the alignment)
  // of a full window when the next one is read. `fileSize` is the file's
  // size now: nothing beyond it is read.
  SequentialFileReadCache(DataAccessInterface& underlying, std::int32_t alignment, std::uint64_t cacheSize,
                          std::uint32_t keptPercent, std::uint64_t fileSize);

  std::uint64_t readData(void* buffer, std::uint64_t length) override;
  // Raise std::runtime_error: a read cache serves files opened for reading.
  void writeData(const void* data, std::uint64_t length) override;
  void flushData() override;

  std::uint64_t keptTailSize() const { return keptTail_.size(); }

 private:
  std::vector<std::uint8_t> keptTail_;
};

class SequentialFileWriteCache : public SequentialFileCache {
 public:
  // The buffer grows by at least `growthStep` bytes up to the cache size.
  SequentialFileWriteCache(DataAccessInterface& underlying, std::int32_t alignment, std::uint64_t cacheSize,
                           std::uint64_t growthStep);

  void writeData(const void* data, std::uint64_t length) override;
  // Raises std::runtime_error: a write cache serves files opened for writing.
  std::uint64_t readData(void* buffer, std::uint64_t length) override;
  // Writes the buffer out and flushes the file; the position stays.
  void flushData() override;

 private:
  void leaveCache() override;
  // Writes the window's bytes and starts an empty window after them.
  void flushCache();

  std::uint64_t growthStep_;
};
