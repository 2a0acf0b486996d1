#pragma once
// The conflict relation of pool locks: whether a requested lock may be
// granted beside a lock that another thread holds in the same table. The
// relation is symmetric; a lock is never compared with its own thread's.

#include <cstdint>

#include "pool/lock_object.h"

namespace Pool {
namespace Locking {

// std::runtime_error "Append lock can not be applied for full pool" for a
// requested pool system APPEND_LOCK, "Append lock can not be applied for one
// pool file" for a requested pool file APPEND_LOCK (both only come from a
// table). A lock of an unknown type conflicts with nothing; a mode other
// than WRITE_LOCK and APPEND_LOCK counts as READ_LOCK.
bool locksConflict(const LockObject& requested, const LockObject& held);

// The relation as a table, for an index of held locks: a lock's kind is
// its type * 3 + its mode (read 0, write 1, append 2; another mode counts
// as read), -1 for an unknown type; its key the safeset number or
// file-name hash (0 for the pool system). SAME_KEY conflicts only when the
// two keys are equal, and only joins kinds of one type.
constexpr int kConflictKinds = 9;
enum ConflictRule : unsigned char { NEVER, ALWAYS, SAME_KEY };
int conflictKind(const LockObject& lock);
std::uint32_t conflictKey(const LockObject& lock);
// `requested` and `held` are kinds (0 to 8). The refused requests (pool
// system or pool file APPEND_LOCK) are not checked here.
ConflictRule conflictRule(int requested, int held);

}  // namespace Locking
}  // namespace Pool
