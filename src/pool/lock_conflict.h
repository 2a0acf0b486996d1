#pragma once
// The conflict relation of pool locks: whether a requested lock may be
// granted beside a lock that another thread holds in the same table. The
// relation is symmetric; a lock is never compared with its own thread's.

#include "pool/lock_object.h"

namespace Pool {
namespace Locking {

// std::runtime_error "Append lock can not be applied for full pool" for a
// requested pool system APPEND_LOCK, "Append lock can not be applied for one
// pool file" for a requested pool file APPEND_LOCK (both only come from a
// table). A lock of an unknown type conflicts with nothing; a mode other
// than WRITE_LOCK and APPEND_LOCK counts as READ_LOCK.
bool locksConflict(const LockObject& requested, const LockObject& held);

}  // namespace Locking
}  // namespace Pool
