#pragma once
// Pool::PoolPathFormatter: the engine's object (factory slot 21) that lays
// out pool file and pool index file directories under a storage location
// for one task and pool; kept by the online pool descriptor. Each call
// appends to `path` in place, making the directories when `create` is set,
// by the location's path formatting policy.

#include <string>

namespace Pool {

class PoolPathFormatter {
 public:
  virtual ~PoolPathFormatter() = default;
  virtual void formatPoolFilePath(std::string& path, bool create, unsigned formattingPolicy) = 0;
  virtual void formatPoolIndexFilePath(std::string& path, bool create, unsigned formattingPolicy) = 0;
};

}  // namespace Pool
