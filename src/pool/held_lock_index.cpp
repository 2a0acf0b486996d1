/*
 * Finds the held locks of other threads that conflict with a request by following chains instead
 * of scanning the lock table. build walks the table once, sets the thread's own records aside and
 * links the other locks into chains by kind and by key. conflicts then picks chains by the rule
 * between the request's kind and each held kind. The entries point into the records, so the owner
 * must build again once current answers false.
 */
#include "pool/held_lock_index.h"

#include <algorithm>

namespace Pool {
namespace Locking {
namespace {

// A power of two, as bucketOf masks with the size less one; doubling keeps it so.
constexpr std::size_t kLeastBuckets = 16;

// Pool system and pool file APPEND_LOCK.
bool isRefusedRequest(int kind) {
  return kind == static_cast<int>(POOL_SYSTEM_LOCK) * 3 + 2 || kind == static_cast<int>(POOL_FILE_LOCK) * 3 + 2;
}

}  // namespace

std::size_t HeldLockIndex::bucketOf(std::int32_t kind, std::uint32_t key) const {
  // Kinds of one type share a chain: only they may conflict on a key.
  const std::uint32_t type = static_cast<std::uint32_t>(kind / 3);
  return ((key ^ (type << 30)) * 0x9E3779B1u) & (buckets_.size() - 1);
}

void HeldLockIndex::build(LockStorage& storage, DWORD process, DWORD thread) {
  // False until the last line, so a build cut short by an exception is not taken for current.
  built_ = false;
  entries_.clear();
  own_.clear();
  std::size_t position = 0;
  for (auto it = storage.records.begin(); it != storage.records.end(); ++it, ++position) {
    LockRecord& record = **it;
    if (record.processId == process && record.threadId == thread) {
      own_.push_back({it, position});
      continue;
    }
    for (const auto& lock : record.locks) {
      const int kind = conflictKind(*lock);
      // A lock of an unknown type conflicts with nothing.
      if (kind < 0) continue;
      entries_.push_back({&record, lock.get(), conflictKey(*lock), kind, -1, -1});
    }
  }
  std::size_t buckets = kLeastBuckets;
  while (buckets < 2 * entries_.size()) buckets *= 2;
  buckets_.assign(buckets, -1);
  std::fill(std::begin(firstOfKind_), std::end(firstOfKind_), -1);
  // Linked from the back, each chain runs in table order.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    Entry& entry = entries_[i];
    const auto index = static_cast<std::int32_t>(i);
    entry.nextOfKind = firstOfKind_[entry.kind];
    firstOfKind_[entry.kind] = index;
    std::int32_t& head = buckets_[bucketOf(entry.kind, entry.key)];
    entry.nextInBucket = head;
    head = index;
  }
  storage_ = &storage;
  generation_ = storage.recordsGeneration();
  process_ = process;
  thread_ = thread;
  built_ = true;
}

// Positions count all records of the table, so with own records at 4 and 8, erasing the first
// moves the second to 7.
void HeldLockIndex::ownErased(std::size_t n) {
  own_.erase(own_.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = n; i < own_.size(); ++i) --own_[i].position;
}

// The answer is a member that the next call overwrites.
const std::vector<HeldLockIndex::Held>& HeldLockIndex::conflicts(const LockObject& request) {
  found_.clear();
  conflicts_.clear();
  const int asked = conflictKind(request);
  // With no other thread's lock in the table, even a refused request gets an empty answer.
  if (asked < 0 || entries_.empty()) return conflicts_;
  // Refused against any held lock, as the first comparison would.
  if (isRefusedRequest(asked)) locksConflict(request, *entries_.front().lock);
  bool byKey = false;
  for (int held = 0; held < kConflictKinds; ++held) {
    const ConflictRule rule = conflictRule(asked, held);
    byKey = byKey || rule == SAME_KEY;
    if (rule != ALWAYS) continue;
    // A held kind has one rule for the request, so no entry is found both here and by key.
    for (std::int32_t i = firstOfKind_[held]; i >= 0; i = entries_[i].nextOfKind) found_.push_back(i);
  }
  if (byKey) {
    const std::uint32_t key = conflictKey(request);
    const int type = asked / 3;
    for (std::int32_t i = buckets_[bucketOf(asked, key)]; i >= 0; i = entries_[i].nextInBucket) {
      const Entry& entry = entries_[i];
      // Different keys can fall into one bucket, so key and type are compared again.
      if (entry.key == key && entry.kind / 3 == type && conflictRule(asked, entry.kind) == SAME_KEY)
        found_.push_back(i);
    }
  }
  // Chains of several kinds meet: back into table order.
  if (found_.size() > 1) std::sort(found_.begin(), found_.end());
  for (std::int32_t i : found_) conflicts_.push_back({entries_[i].record, entries_[i].lock});
  return conflicts_;
}

}  // namespace Locking
}  // namespace Pool
