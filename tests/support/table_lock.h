#pragma once
// A pool lock as a lock table holds it: any mode, any type the table knows
// (pool system and pool file append locks only ever come from a table).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "platform/coding.h"
#include "pool/lock_object.h"

namespace vault_test {

inline std::unique_ptr<Pool::Locking::LockObject> tableLock(std::uint32_t mode, std::uint32_t type,
                                                            std::uint32_t field) {
  unsigned char bytes[12];
  coding::put_le32(bytes, mode);
  coding::put_le32(bytes + 4, type);
  coding::put_le32(bytes + 8, field);
  std::unique_ptr<Pool::Locking::LockObject> lock;
  std::size_t used = 0;
  EXPECT_TRUE(Pool::Locking::LockObject::read(bytes, sizeof bytes, used, lock));
  return lock;
}

}  // namespace vault_test
