#pragma once
// full_pth: a file's full path as SIDF, the agent protocol and the disk
// search carry it: attributes, sizes and times, the name-space entries
// (spilling to a temporary file when there are many) and where SIDF
// encoding of the path stands.

#include <cstdint>

#include "formats/file_names_vector.h"
#include "foundation/iso_time.h"

class full_pth {
 public:
  full_pth();
  full_pth(const full_pth& other);
  // The copy gets its own names, and its own temporary file when they spill.
  full_pth& operator=(const full_pth& other);
  ~full_pth() = default;

  std::uint32_t getLastFid() const { return lastFid; }
  void setLastFid(std::uint32_t fid) { lastFid = fid; }
  // Clears every header field, the names and the current block; last FID 0.
  void Init();

  std::uint32_t attributes = 0;
  std::int32_t name_space = 0;
  std::uint8_t bytes[3] = {};
  std::uint8_t path_flags = 0;
  std::uint32_t words[3] = {};
  std::uint32_t next_block = 0;
  std::uint64_t size = 0;
  std::uint64_t second_size = 0;
  isotime access_time;
  std::uint32_t more_words[4] = {};
  isotime creation_time;
  isotime modification_time;
  FileNamesVector names;
  fnsblk current;

 private:
  void copyHeader(const full_pth& other);

  std::uint32_t lastFid = 0;
};
