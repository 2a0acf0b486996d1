#pragma once
// Pool::PoolStorageDescriptor: where a pool keeps its files and index files,
// as the pool library describes it to the synchronisation set.

#include <cstdint>
#include <string>

namespace Pool {

class PoolStorageDescriptor {
 public:
  virtual ~PoolStorageDescriptor() = default;
  virtual std::string getPoolGuid() const = 0;
  // The directory of the pool's index location `locationNumber` for files of
  // `size` bytes.
  virtual std::string getPoolIndexLocation(std::int32_t locationNumber, std::uint64_t size) const = 0;
};

}  // namespace Pool
