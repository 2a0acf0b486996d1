#pragma once
// Engine objects the pool library asks of the pool engine's factory
// (pool_factory.h) for the task utilities: the operations called, by the
// engine's operation numbers. The engine makes and owns them; they come back
// in shared pointers with the engine's deleter.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/big_int.h"

namespace Pool {

class PoolSizeCalculator {
 public:
  virtual ~PoolSizeCalculator() = default;
  // Operation 0: the task's used and physical size in the pool (a null
  // pointer is not asked for); `count` makes the engine count its files
  // rather than trust what it kept.
  virtual void getSizes(VBigInt* used, VBigInt* physical, bool count) = 0;
  // Operation 6, before a forced count.
  virtual void beginCount() = 0;
  // Operation 7, after a forced count that asked for the physical size.
  virtual void endCount(VBigInt* physical) = 0;
};

class SafesetEnumerator {
 public:
  virtual ~SafesetEnumerator() = default;
  // Operation 0: the next safeset number the pool holds; false at the end.
  virtual bool next(std::uint32_t& safeset) = 0;
};

class SyncInfoFixer {
 public:
  virtual ~SyncInfoFixer() = default;
  // Operation 1: makes the pool's synchronisation information coherent.
  virtual void fix() = 0;
};

class PoolExporter {
 public:
  virtual ~PoolExporter() = default;
  // Operation 0: brings the source pool (a mount directory's) into the
  // target pool. Operation 1: writes the source pool into the target (a
  // mount directory's). False when the engine could not.
  virtual bool mount() = 0;
  virtual bool exportPool() = 0;
};

class PoolMounter {
 public:
  virtual ~PoolMounter() = default;
  // Operation 0: makes the pool usable by its task where it now lies.
  virtual bool mount() = 0;
  // Operation 2: the pool's index names the task the mounter was made for.
  virtual void updateTaskGuid(bool secondary) = 0;
};

class PoolSnapshot {
 public:
  typedef std::vector<std::string>::const_iterator const_iterator;
  // Releasing the object is the engine's clean-up of what it copied.
  virtual ~PoolSnapshot() = default;
  // Operations 0 and 1: the full paths of the pool's files in the snapshot.
  virtual const_iterator begin() const = 0;
  virtual const_iterator end() const = 0;
};

}  // namespace Pool
