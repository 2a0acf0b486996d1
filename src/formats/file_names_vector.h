#pragma once
// A file's name-space entries (fnsblk) in a vector that keeps at most 1000
// of them in memory and spills the rest to a private temporary file, so a
// path of any depth can be held. FileBasedVector is the spilling machinery,
// FileNamesVector knows how one fnsblk is laid out in the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage_io/file_services_handle.h"

// One name-space entry: the name-space number and the file's full path in it.
struct fnsblk {
  std::uint32_t name_space = 0;
  std::int32_t first_count = 0;  // 0 to 16
  std::uint16_t first_list[16] = {};
  std::int32_t second_count = 0;  // 0 to 16
  std::uint16_t second_list[16] = {};
  std::string path_name;

  bool operator==(const fnsblk& other) const;
  bool operator!=(const fnsblk& other) const { return !(*this == other); }
};

// Appends copies; operator[] switches to reading, where a window of blocks
// slides over the file. An append after reading starts a new vector. Not
// copyable: two copies would share (and both delete) one temporary file.
template <typename T, typename Container = std::vector<T>>
class FileBasedVector {
 public:
  FileBasedVector() = default;
  FileBasedVector(const FileBasedVector&) = delete;
  FileBasedVector& operator=(const FileBasedVector&) = delete;
  virtual ~FileBasedVector();

  void push_back(const T& item);
  // Valid until the window moves.
  const T& operator[](std::uint32_t index);
  std::uint32_t length() const;
  void clear();

  // The temporary file's name, empty while the vector is in memory.
  const std::string& tempFileName() const { return fileName_; }

 protected:
  // The bytes an item takes in the file; 0 means items are never spilled.
  virtual std::uint32_t itemLength(const T&) const { return 0; }
  virtual bool read(T&, FileServicesHandle&) { return false; }
  virtual bool write(const T&, FileServicesHandle&) { return false; }
  // An item's record appended to `out`; false when items cannot be stored.
  virtual bool encode(const T&, std::vector<unsigned char>&) const { return false; }
  // The record at the start of `n` bytes into `item`: the bytes it takes,
  // 0 when `n` does not hold it whole. `fileLeft` (the bytes of the file
  // from `data` on) bounds a sound record; a longer one raises.
  virtual std::size_t decode(const unsigned char*, std::size_t, std::uint64_t, T&) const { return 0; }

  bool needCacheAccess(const T& item) const;
  bool usingReadCache() const;
  bool test_eof(FileServicesHandle& handle);
  void reset_read();
  void loadValidCache(std::uint32_t index);
  const T& readCachedValue(std::uint32_t index);
  void push_back_file(const T& item);
  void create_temp_file(FileServicesHandle& handle);

 private:
  void flushCache();
  void refreshCache();
  void closeFile();
  // Whether every record of the file has been read into a window.
  bool readAll() const;
  // Reads the file's next bytes after those still undecoded, at least
  // `least` of them when the file has them; false at the end of the file.
  bool readMore(std::size_t least);

  Container window_;
  FileServicesHandle file_;
  std::string fileName_;
  std::uint32_t cachedBytes_ = 0;
  std::uint32_t windowStart_ = 0;
  std::int32_t totalCount_ = 0;
  bool reading_ = false;
  // Records go to and come from the file in large transfers, not one call
  // each: the bytes of a window being written, or the bytes read from the
  // file and not yet decoded from io_[ioUsed_] on.
  std::vector<unsigned char> io_;
  std::size_t ioUsed_ = 0;
  // The file's size (only this vector writes it) and how far it is read.
  std::uint64_t fileSize_ = 0;
  std::uint64_t fileRead_ = 0;
};

class FileNamesVector : public FileBasedVector<fnsblk> {
 public:
  FileNamesVector() = default;
  ~FileNamesVector() override;

 protected:
  // 81 bytes of fixed part and length plus the name.
  std::uint32_t itemLength(const fnsblk& item) const override;
  bool read(fnsblk& item, FileServicesHandle& handle) override;
  bool write(const fnsblk& item, FileServicesHandle& handle) override;
  bool encode(const fnsblk& item, std::vector<unsigned char>& out) const override;
  std::size_t decode(const unsigned char* data, std::size_t n, std::uint64_t fileLeft, fnsblk& item) const override;
};
