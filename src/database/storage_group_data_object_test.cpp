/*
 * Pins down the key order of storage group records and what it means for a std::map keyed by them.
 * The first test compares pairs in both directions; the second shows which records fall together
 * as one key.
 */
#include "database/storage_group_data_object.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using DataObjects::StorageGroupDataObject;

StorageGroupDataObject group(std::uint32_t vaultId, const std::string& name, std::int32_t type) {
  StorageGroupDataObject record;
  record.vaultId = vaultId;
  record.name = name;
  record.type = type;
  return record;
}

TEST(StorageGroupDataObject, OrdersByVaultThenNameBytesThenType) {
  struct Case {
    StorageGroupDataObject less, greater;
  };
  // Where a pair differs in several fields, the later ones point the other way: in the first row
  // both "zzz" and 9 are larger, yet vault 1 still sorts before vault 2.
  const Case cases[] = {
      {group(1, "zzz", 9), group(2, "aaa", 0)},                                // vault id first
      {group(0x7fffffffu, "a", 0), group(0x80000000u, "a", 0)},                // vault id unsigned
      {group(1, "B", 0), group(1, "a", 0)},                                    // name by bytes: upper case first
      {group(1, "ab", 5), group(1, "abc", 0)},                                 // a prefix first
      {group(1, std::string("a\x7f"), 0), group(1, std::string("a\x80"), 0)},  // bytes unsigned
      {group(1, "a", 0), group(1, "a", 1)},                                    // then type
      {group(1, "a", -1), group(1, "a", 0)},                                   // type signed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.less.name + " / " + c.greater.name);
    EXPECT_TRUE(c.less < c.greater);
    // A map needs a strict order, so the reverse comparison has to be false as well.
    EXPECT_FALSE(c.greater < c.less);
  }
}

TEST(StorageGroupDataObject, SaveMapKeepsOneEntryPerVaultNameAndType) {
  std::map<StorageGroupDataObject, std::vector<int>> area;
  StorageGroupDataObject online = group(1, "Pool", 0);
  online.id = 10;
  online.poolFileSizeLimit = 100;
  StorageGroupDataObject sameKey = group(1, "Pool", 0);  // other id and figures: still the same key
  sameKey.id = 11;
  EXPECT_TRUE(area.emplace(online, std::vector<int>{1}).second);
  // emplace leaves an existing entry alone, so the refused record changes neither the stored key
  // nor its vector.
  EXPECT_FALSE(area.emplace(sameKey, std::vector<int>{2}).second);
  EXPECT_TRUE(area.emplace(group(1, "Pool", 1), std::vector<int>{3}).second);  // other type
  EXPECT_TRUE(area.emplace(group(1, "pool", 0), std::vector<int>{4}).second);  // other case
  EXPECT_EQ(area.size(), 3u);
  // Upper case 'P' sorts before 'p' and type 0 before type 1, so the first entry is the online
  // group, still with the id it was inserted with.
  EXPECT_EQ(area.begin()->first.id, 10u);
}

}  // namespace
