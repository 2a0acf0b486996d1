#pragma once
// HeldLockIndex: one thread's index of a decoded lock table
// (LockStorage::records), so that a request meets only the held locks that
// conflict with it, and the thread finds its own records without a walk
// through the table: a table of a thousand holders then costs a request
// little more than a table of one.
//
// The other threads' locks are kept in table order, chained by kind (for
// the kinds a request conflicts with whatever they lock) and by what they
// lock (for the kinds that conflict on the same safeset or pool file). The
// index points into the records: it stands while the storage's records
// generation stands, and while its owner reports each change it makes to
// its own records (ownAppended, ownErased); its owner changes no other
// record without calling LockStorage::recordsChanged.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "platform/win_types.h"
#include "pool/lock_conflict.h"
#include "pool/lock_record.h"
#include "pool/lock_storage.h"

namespace Pool {
namespace Locking {

class HeldLockIndex {
 public:
  typedef std::list<std::unique_ptr<LockRecord>> Records;
  // A record of the thread and where it stands in the table.
  struct Own {
    Records::iterator record;
    std::size_t position;
  };
  // A lock of another thread and its record.
  struct Held {
    LockRecord* record;
    const LockObject* lock;
  };

  // Whether the index stands for `storage`'s records as seen by thread
  // `thread` of process `process`.
  bool current(const LockStorage& storage, DWORD process, DWORD thread) const {
    return built_ && storage_ == &storage && generation_ == storage.recordsGeneration() && process_ == process &&
           thread_ == thread;
  }
  void build(LockStorage& storage, DWORD process, DWORD thread);
  // The next `current` is false.
  void clear() { built_ = false; }

  // The thread's records in table order (one at most, unless another
  // writer left more).
  const std::vector<Own>& own() const { return own_; }
  // A record of the thread was added at the end of the table, at `position`.
  void ownAppended(Records::iterator record, std::size_t position) { own_.push_back({record, position}); }
  // The record own()[n] was erased: the thread's records after it move up.
  void ownErased(std::size_t n);

  // The other threads' locks that conflict with `request` (locksConflict),
  // in table order: by record, then by place in the record. Raises as
  // locksConflict does for a request that no held lock may be compared
  // with, when some other thread holds a lock.
  const std::vector<Held>& conflicts(const LockObject& request);

 private:
  struct Entry {
    LockRecord* record;
    const LockObject* lock;
    std::uint32_t key;
    std::int32_t kind;
    std::int32_t nextOfKind;    // the next entry of the kind, -1 at the end
    std::int32_t nextInBucket;  // the next entry of the key's bucket, -1 at the end
  };
  std::size_t bucketOf(std::int32_t kind, std::uint32_t key) const;

  bool built_ = false;
  const LockStorage* storage_ = nullptr;
  std::uint64_t generation_ = 0;
  DWORD process_ = 0;
  DWORD thread_ = 0;
  std::vector<Entry> entries_;  // in table order
  std::int32_t firstOfKind_[kConflictKinds] = {};
  std::vector<std::int32_t> buckets_;  // a power of two of chain heads
  std::vector<Own> own_;
  // Kept between requests: a request allocates nothing.
  std::vector<std::int32_t> found_;
  std::vector<Held> conflicts_;
};

}  // namespace Locking
}  // namespace Pool
