/*
 * Checks the index against a plain walk of the table that asks locksConflict about each lock of
 * another thread. The first test fills a table in memory with mixed kinds and keys, sends requests
 * for held and unheld keys, and expects the same locks in the same order. The second shows when a
 * request that is refused outright raises, and that the index must be built again after the table
 * changes.
 */
#include "pool/held_lock_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/raised_text.h"
#include "tests/support/table_lock.h"

namespace {

using namespace Pool::Locking;

constexpr DWORD kProcess = 100;
// Outside 1 to 12, the thread numbers that fill gives to the other records.
constexpr DWORD kOwnThread = 70;

// Records kept in memory only.
struct TableInMemory : LockStorage {
  void open() override {}
  void update() override {}
  void clearAllLocks() override {}
};

// The keys of the table: 1 to 20, and twenty that differ only above the
// low bits a chain is chosen by, so they share one chain of each type.
std::vector<std::uint32_t> tableKeys() {
  std::vector<std::uint32_t> keys;
  for (std::uint32_t i = 1; i <= 20; ++i) keys.push_back(i);
  // These give 65537, 131073 and so on, all with the low bits of key 1, so a lookup has to tell
  // apart keys in one bucket.
  for (std::uint32_t i = 1; i <= 20; ++i) keys.push_back(1 + (i << 16));
  return keys;
}

// Every kind on each key, spread over the records of threads 1 to 12 with
// two records of the own thread between them.
void fill(TableInMemory& table) {
  const std::vector<std::uint32_t> keys = tableKeys();
  std::uint32_t n = 0;
  for (DWORD thread = 1; thread <= 12; ++thread) {
    table.records.push_back(std::make_unique<LockRecord>(kProcess, thread == 5 || thread == 9 ? kOwnThread : thread));
    for (int i = 0; i < 9; ++i, ++n) {
      // 7 and 9 have no common factor, so nine steps in a row give each record every kind once; 13
      // likewise runs through all 40 keys. For n = 1 the kind is 7 and the key is keys[13], which
      // is 14.
      const std::uint32_t kind = (n * 7) % 9;
      table.records.back()->locks.push_back(vault_test::tableLock(kind % 3, kind / 3, keys[(n * 13) % keys.size()]));
    }
  }
}

TEST(HeldLockIndex, MeetsExactlyTheConflictingLocksOfOtherThreadsInTableOrder) {
  TableInMemory table;
  fill(table);
  HeldLockIndex index;
  index.build(table, kProcess, kOwnThread);
  ASSERT_EQ(2u, index.own().size());
  EXPECT_EQ(4u, index.own()[0].position);
  EXPECT_EQ(8u, index.own()[1].position);
  EXPECT_EQ(kOwnThread, (*index.own()[1].record)->threadId);

  std::vector<std::uint32_t> keys = tableKeys();
  // The table's keys start at 1, so no lock has this one either.
  keys.push_back(0);
  keys.push_back(21);  // held by nobody
  std::size_t met = 0;
  for (std::uint32_t kind = 0; kind < 9; ++kind) {
    if (kind == 2 || kind == 8) continue;  // refused requests
    for (std::uint32_t key : keys) {
      const std::unique_ptr<LockObject> request = vault_test::tableLock(kind % 3, kind / 3, key);
      std::vector<const LockObject*> expected;
      for (const auto& record : table.records) {
        if (record->threadId == kOwnThread) continue;
        for (const auto& held : record->locks) {
          if (locksConflict(*request, *held)) expected.push_back(held.get());
        }
      }
      std::vector<const LockObject*> found;
      for (const HeldLockIndex::Held& held : index.conflicts(*request)) {
        EXPECT_NE(kOwnThread, held.record->threadId);
        found.push_back(held.lock);
      }
      EXPECT_EQ(expected, found) << request->toString();
      met += found.size();
    }
  }
  // Without a single match, comparing empty lists would pass and prove nothing.
  EXPECT_GT(met, 0u);
}

TEST(HeldLockIndex, ARefusedRequestIsRaisedOnlyAgainstAnotherThreadsLock) {
  TableInMemory table;
  table.records.push_back(std::make_unique<LockRecord>(kProcess, kOwnThread));
  table.records.back()->locks.push_back(vault_test::tableLock(READ_LOCK, SAFESET_LOCK, 3));
  HeldLockIndex index;
  index.build(table, kProcess, kOwnThread);
  const std::unique_ptr<LockObject> append = vault_test::tableLock(APPEND_LOCK, POOL_FILE_LOCK, 3);
  EXPECT_TRUE(index.conflicts(*append).empty());

  table.records.push_back(std::make_unique<LockRecord>(kProcess, kOwnThread + 1));
  // Neither type nor key matches the request, which shows that a lock of another thread is enough
  // whatever it locks.
  table.records.back()->locks.push_back(vault_test::tableLock(READ_LOCK, SAFESET_LOCK, 4));
  table.recordsChanged();
  EXPECT_FALSE(index.current(table, kProcess, kOwnThread));
  index.build(table, kProcess, kOwnThread);
  EXPECT_EQ("Append lock can not be applied for one pool file",
            vault_test::raisedText([&] { index.conflicts(*append); }));
}

}  // namespace
