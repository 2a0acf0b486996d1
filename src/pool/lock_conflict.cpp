#include "pool/lock_conflict.h"

#include <stdexcept>
#include <typeinfo>

namespace Pool {
namespace Locking {
namespace {

// No: never. Yes: always. Same: when the safeset numbers (or the file-name
// hashes) are equal.
enum Rule : unsigned char { No, Yes, Same };

constexpr int kKinds = 9;  // type * 3 + mode

// Rows the requested lock, columns the held one, both in the order
//   pool system R W A | safeset R W A | pool file R W A.
// Symmetric. The pool system and pool file APPEND rows are never asked
// (refused below); their columns say how such a lock read from a table is
// met: only by what meets every lock.
constexpr Rule kConflicts[kKinds][kKinds] = {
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

// The safeset number or file-name hash.
std::uint32_t keyOf(const LockObject& lock) {
  // Every lock of a table is of one of the two classes themselves: asked
  // for each record, the exact class is told apart without a cast search.
  if (typeid(lock) == typeid(SafesetLock)) return static_cast<const SafesetLock&>(lock).getSafesetNumber();
  if (typeid(lock) == typeid(PoolFileLock)) return static_cast<const PoolFileLock&>(lock).getFileNameHash();
  if (const auto* safeset = dynamic_cast<const SafesetLock*>(&lock)) return safeset->getSafesetNumber();
  if (const auto* file = dynamic_cast<const PoolFileLock*>(&lock)) return file->getFileNameHash();
  return 0;
}

}  // namespace

bool locksConflict(const LockObject& requested, const LockObject& held) {
  if (requested.getType() > POOL_FILE_LOCK || held.getType() > POOL_FILE_LOCK) return false;
  const int asked = modeIndex(requested.getMode());
  if (asked == 2 && requested.getType() == POOL_SYSTEM_LOCK) {
    throw std::runtime_error("Append lock can not be applied for full pool");
  }
  if (asked == 2 && requested.getType() == POOL_FILE_LOCK) {
    throw std::runtime_error("Append lock can not be applied for one pool file");
  }
  const Rule rule = kConflicts[requested.getType() * 3 + asked][held.getType() * 3 + modeIndex(held.getMode())];
  return rule == Yes || (rule == Same && keyOf(requested) == keyOf(held));
}

}  // namespace Locking
}  // namespace Pool
