#include "pool/lock_conflict.h"

#include <stdexcept>
#include <typeinfo>

namespace Pool {
namespace Locking {
namespace {

constexpr ConflictRule No = NEVER;
constexpr ConflictRule Yes = ALWAYS;
constexpr ConflictRule Same = SAME_KEY;

// Rows the requested lock, columns the held one, both in the order
//   pool system R W A | safeset R W A | pool file R W A.
// Symmetric. The pool system and pool file APPEND rows are never asked
// (refused below); their columns say how such a lock read from a table is
// met: only by what meets every lock.
constexpr ConflictRule kConflicts[kConflictKinds][kConflictKinds] = {
    //         SYS R W    A    SS R  W     A     PF R  W     A
    /* SYS R */ {No, Yes, No, No, Yes, No, No, Yes, No},
    /* SYS W */ {Yes, Yes, Yes, Yes, Yes, Yes, Yes, Yes, Yes},
    /* SYS A */ {No, Yes, No, No, No, No, No, No, No},
    /* SS R  */ {No, Yes, No, No, Same, Same, No, No, No},
    /* SS W  */ {Yes, Yes, No, Same, Same, Same, No, No, No},
    /* SS A  */ {No, Yes, No, Same, Same, Same, No, No, No},
    /* PF R  */ {No, Yes, No, No, No, No, No, Same, No},
    /* PF W  */ {Yes, Yes, No, No, No, No, Same, Same, Same},
    /* PF A  */ {No, Yes, No, No, No, No, No, Same, No},
};

int modeIndex(LockMode mode) { return mode == WRITE_LOCK ? 1 : mode == APPEND_LOCK ? 2 : 0; }

}  // namespace

std::uint32_t conflictKey(const LockObject& lock) {
  // Every lock of a table is of one of the two classes themselves: asked
  // for each record, the exact class is told apart without a cast search.
  if (typeid(lock) == typeid(SafesetLock)) return static_cast<const SafesetLock&>(lock).getSafesetNumber();
  if (typeid(lock) == typeid(PoolFileLock)) return static_cast<const PoolFileLock&>(lock).getFileNameHash();
  if (const auto* safeset = dynamic_cast<const SafesetLock*>(&lock)) return safeset->getSafesetNumber();
  if (const auto* file = dynamic_cast<const PoolFileLock*>(&lock)) return file->getFileNameHash();
  return 0;
}

int conflictKind(const LockObject& lock) {
  if (lock.getType() > POOL_FILE_LOCK) return -1;
  return static_cast<int>(lock.getType()) * 3 + modeIndex(lock.getMode());
}

ConflictRule conflictRule(int requested, int held) { return kConflicts[requested][held]; }

bool locksConflict(const LockObject& requested, const LockObject& held) {
  if (requested.getType() > POOL_FILE_LOCK || held.getType() > POOL_FILE_LOCK) return false;
  const int asked = modeIndex(requested.getMode());
  if (asked == 2 && requested.getType() == POOL_SYSTEM_LOCK) {
    throw std::runtime_error("Append lock can not be applied for full pool");
  }
  if (asked == 2 && requested.getType() == POOL_FILE_LOCK) {
    throw std::runtime_error("Append lock can not be applied for one pool file");
  }
  const ConflictRule rule = kConflicts[requested.getType() * 3 + asked][conflictKind(held)];
  return rule == Yes || (rule == Same && conflictKey(requested) == conflictKey(held));
}

}  // namespace Locking
}  // namespace Pool
