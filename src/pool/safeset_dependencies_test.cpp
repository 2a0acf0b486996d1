/*
 * Checks both directions of the base links on small sets built in memory. Each set mixes one valid
 * chain with entries that must be left out or must raise an error, so a wrong filter shows up as
 * an extra or missing number.
 */
#include "pool/safeset_dependencies.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/make_shared.hpp>

#include "tests/support/raised_text.h"
#include "tests/support/synch_entries.h"

namespace {

constexpr std::uint32_t kOther = 0x020000;  // another storage class

// A set built in memory from entries (number, base, storage word, name).
boost::shared_ptr<VSynchSet> setOf(const std::vector<VSynchEntry*>& entries) {
  auto set = boost::make_shared<VSynchSet>();
  for (VSynchEntry* entry : entries) set->AddEntry(entry);
  return set;
}

TEST(SafesetDependencies, DetermineParentWalksTheChainToACandidateOfTheSameClass) {
  // The chain is 5, 3, 1; entry 6 hangs on it with another class, and 8 names a base 7 that has no
  // entry.
  auto set = setOf({vault_test::newSynchEntry(1), vault_test::newSynchEntry(3, 1), vault_test::newSynchEntry(5, 3),
                    vault_test::newSynchEntry(6, 5, VSynchEntry::ONLINE | kOther), vault_test::newSynchEntry(8, 7)});
  const VSynchEntry& five = *set->FindEntry(5);
  EXPECT_EQ(1u, Pool::determineParent(five, *set, {1}));
  // Both are on the chain, and 3 wins because the walk from 5 meets it first.
  EXPECT_EQ(3u, Pool::determineParent(five, *set, {1, 3}));
  EXPECT_EQ(0u, Pool::determineParent(five, *set, {4}));
  // The walk starts at the base, so an entry is never its own parent; 1 has base 0 and gives 0 at
  // once.
  EXPECT_EQ(0u, Pool::determineParent(*set->FindEntry(1), *set, {1}));
  // 5 is of another class than 6.
  EXPECT_EQ(0u, Pool::determineParent(*set->FindEntry(6), *set, {5}));
  EXPECT_EQ("Failed to find sync entry 7",
            vault_test::raisedText([&] { Pool::determineParent(*set->FindEntry(8), *set, {1}); }));
}

TEST(SafesetDependencies, DependantSafesetsOfOneClassWithTheNameFlag) {
  auto set = setOf({vault_test::newSynchEntry(1, 0, VSynchEntry::ONLINE, "C:\\Vault\\T\\one"),
                    vault_test::newSynchEntry(2, 1, VSynchEntry::ONLINE, "c:\\VAULT\\t\\ONE"),
                    vault_test::newSynchEntry(3, 1, VSynchEntry::ONLINE, "C:\\Vault\\T\\three"),
                    vault_test::newSynchEntry(4, 2, VSynchEntry::ONLINE, "C:\\Vault\\T\\one"),
                    vault_test::newSynchEntry(5, 1, VSynchEntry::ONLINE | kOther, "C:\\Vault\\T\\five"),
                    vault_test::newSynchEntry(6, 1)});
  VSynchEntry inactive = *set->FindEntry(6);
  inactive.active = false;
  set->update(inactive);
  // Left out are 4 (built on 2), 5 (other class) and 6 (inactive); 2 differs from 1 only in case,
  // hence false.
  EXPECT_EQ((std::map<unsigned int, bool>{{2, false}, {3, true}}), Pool::dependantSafesets(set, 1));
  EXPECT_EQ((std::map<unsigned int, bool>{{VSynchEntry::IMPOSSIBLE_SAFESET_NUMBER, false}}),
            Pool::dependantSafesets(set, 4));
  EXPECT_EQ("Pool::dependantSafesets - Failed to retrieve the safeset object",
            vault_test::raisedText([&] { Pool::dependantSafesets(set, 9); }));
}

}  // namespace
