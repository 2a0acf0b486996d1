/*
 * Checks the conflict relation against a second copy of it, written as rows of names rather than
 * as a matrix. One list of sample locks serves as both the requested and the held side, and a
 * small matcher reads the rows to predict each result. Separate cases cover unusual modes, refused
 * append requests and a lock type outside the known ones.
 */
#include "pool/lock_conflict.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/raised_text.h"
#include "tests/support/table_lock.h"

namespace {

using namespace Pool::Locking;

struct Kind {
  std::string name;  // "SYS W", "SS A", ...
  std::unique_ptr<LockObject> lock;
  std::uint32_t key;
};

// Each mode gives one pool system lock, two safeset locks and two pool file locks, 5 in all and 15
// over the three modes. Two keys per type let the same and a different key both occur.
std::vector<Kind> allKinds() {
  std::vector<Kind> kinds;
  const char* modes[] = {"R", "W", "A"};
  for (std::uint32_t mode = 0; mode < 3; ++mode) {
    kinds.push_back({std::string("SYS ") + modes[mode], vault_test::tableLock(mode, 0, 0), 0});
    for (std::uint32_t key : {5u, 6u})
      kinds.push_back({std::string("SS ") + modes[mode], vault_test::tableLock(mode, 1, key), key});
    for (std::uint32_t key : {0x10u, 0x11u}) {
      kinds.push_back({std::string("PF ") + modes[mode], vault_test::tableLock(mode, 2, key), key});
    }
  }
  return kinds;
}

// The documented conflict rows, written out: a requested kind and the held kinds it
// meets; "SSn"/"PFn" the same number or hash, "SS*"/"PF*" any.
const std::map<std::string, std::set<std::string>>& documentedRows() {
  static const std::map<std::string, std::set<std::string>> rows = {
      {"SYS R", {"SYS W", "SS* W", "PF* W"}},
      {"SYS W", {"SYS R", "SYS W", "SYS A", "SS* R", "SS* W", "SS* A", "PF* R", "PF* W", "PF* A"}},
      {"SS R", {"SYS W", "SSn W", "SSn A"}},
      {"SS W", {"SYS R", "SYS W", "SSn R", "SSn W", "SSn A"}},
      {"SS A", {"SYS W", "SSn R", "SSn W", "SSn A"}},
      {"PF R", {"SYS W", "PFn W"}},
      {"PF W", {"SYS R", "SYS W", "PFn R", "PFn W", "PFn A"}},
  };
  return rows;
}

// Looks one way only. For a held "SS W" it tries "SS W", then "SS* W", then "SSn W", which also
// needs the same type and key: safeset 5 asked against 6 held finds no match.
bool rowSays(const Kind& asked, const Kind& held) {
  auto row = documentedRows().find(asked.name);
  // The pool system and pool file append kinds have no row, so pairs with them rest on the other
  // side's row.
  if (row == documentedRows().end()) return false;
  const std::string family = held.name.substr(0, held.name.find(' '));
  const std::string mode = held.name.substr(held.name.find(' ') + 1);
  if (row->second.count(held.name)) return true;
  if (row->second.count(family + "* " + mode)) return true;
  return row->second.count(family + "n " + mode) && asked.name.substr(0, 2) == held.name.substr(0, 2) &&
         asked.key == held.key;
}

TEST(LockConflict, EveryPairBothWaysAsTheConflictTableSaysIt) {
  const std::vector<Kind> kinds = allKinds();
  int checked = 0;
  for (const Kind& asked : kinds) {
    if (asked.name == "SYS A" || asked.name == "PF A") continue;  // refused as requests
    for (const Kind& held : kinds) {
      // Symmetric: a row of either side decides.
      const bool expected = rowSays(asked, held) || rowSays(held, asked);
      EXPECT_EQ(expected, locksConflict(*asked.lock, *held.lock))
          << asked.lock->toString() << " asked, " << held.lock->toString() << " held";
      ++checked;
    }
  }
  // Leaving out one pool system and two pool file append locks gives 15 - 3 = 12 requests, so 180
  // pairs; the count shows that none was skipped.
  EXPECT_EQ(12 * 15, checked);  // 12 requestable kinds and values by 15 held
}

TEST(LockConflict, EdgeCasesOfTheConflictTable) {
  EXPECT_FALSE(locksConflict(SafesetLock(5, READ_LOCK), SafesetLock(6, WRITE_LOCK)));
  EXPECT_TRUE(locksConflict(SafesetLock(5, READ_LOCK), SafesetLock(5, WRITE_LOCK)));
  EXPECT_TRUE(locksConflict(SafesetLock(5, APPEND_LOCK), SafesetLock(5, APPEND_LOCK)));
  EXPECT_FALSE(locksConflict(SafesetLock(5, APPEND_LOCK), PoolSystemLock(READ_LOCK)));
  EXPECT_FALSE(locksConflict(PoolSystemLock(READ_LOCK), SafesetLock(5, APPEND_LOCK)));
  // Equal numbers of different types do not meet.
  EXPECT_FALSE(locksConflict(SafesetLock(5, WRITE_LOCK), PoolFileLock(5u, WRITE_LOCK)));
  // A mode outside 0 to 2 counts as a read.
  EXPECT_TRUE(locksConflict(*vault_test::tableLock(9, 1, 5), SafesetLock(5, WRITE_LOCK)));
  EXPECT_FALSE(locksConflict(*vault_test::tableLock(9, 1, 5), SafesetLock(5, READ_LOCK)));
}

TEST(LockConflict, AppendRequestsOnThePoolOrAFileAreRefused) {
  EXPECT_EQ("Append lock can not be applied for full pool",
            vault_test::raisedText([] { locksConflict(*vault_test::tableLock(2, 0, 0), SafesetLock(1, READ_LOCK)); }));
  EXPECT_EQ("Append lock can not be applied for one pool file",
            vault_test::raisedText([] { locksConflict(*vault_test::tableLock(2, 2, 7), SafesetLock(1, READ_LOCK)); }));
}

// A lock of a type no table knows, made only here.
class OtherLock : public LockObject {
 public:
  // Type 3 lies just past the pool file type, 2, so conflictKind() would give it -1.
  OtherLock() : LockObject(static_cast<LockType>(3), WRITE_LOCK) {}
  bool equal(const LockObject&) const override { return true; }
  std::string toString() const override { return "(other)"; }
};

// The write lock on the whole pool meets every known kind, so a false result here comes from the
// type check.
TEST(LockConflict, UnknownTypesMeetNothing) {
  EXPECT_FALSE(locksConflict(OtherLock(), PoolSystemLock(WRITE_LOCK)));
  EXPECT_FALSE(locksConflict(PoolSystemLock(WRITE_LOCK), OtherLock()));
  EXPECT_EQ("Invalid lock object type. Copy operation failed.",
            vault_test::raisedText([] { LockObject::copy(OtherLock()); }));
}

}  // namespace
