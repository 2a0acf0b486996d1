/*
 * Tests SafesetObject's construction, hash texts, comparison and copying. The comparison cases run
 * through one table, each checked in both directions, and the `safeset` helper builds the objects
 * for the comparison and copying tests.
 */
#include "formats/safeset_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using DataObjects::SafesetObject;
using Bytes = std::vector<unsigned char>;

// Sets just the four values that == compares; hash, flag and hash method stay at their defaults
// until a test fills them.
SafesetObject safeset(const char* task, std::uint32_t number, std::uint32_t serial, std::int32_t mode) {
  VSynchEntry entry;
  entry.synchnum = number;
  entry.serialNumber = serial;
  SafesetObject made(task, entry);
  made.setBlockBasedTransferMode(SafesetObject::BlockBasedTransferMode(mode));
  return made;
}

TEST(SafesetObjectTest, ConstructorsAndAccessors) {
  const SafesetObject empty;
  EXPECT_EQ(0u, static_cast<std::uint32_t>(empty.hashMethod));
  EXPECT_TRUE(empty.getHash().empty());
  EXPECT_EQ("", empty.getTaskID());
  EXPECT_FALSE(empty.flag);
  EXPECT_EQ(0, static_cast<std::int32_t>(empty.transferMode));
  EXPECT_EQ(VSynchEntry(), empty.getSynchEntry());

  VSynchEntry entry;
  entry.synchnum = 12;
  entry.serialNumber = 99;
  entry.location = "C:\\Pool";
  SafesetObject made("{Task}", entry);
  EXPECT_EQ("{Task}", made.getTaskID());
  EXPECT_EQ(entry, made.getSynchEntry());
  EXPECT_EQ("C:\\Pool", made.getSynchEntry().location.GetPath());
  // Written through the getters and read back from the public fields, which shows that the getters
  // return references and not copies.
  made.getHash().assign({1, 2, 3});
  made.getSynchEntry().synchnum = 13;
  EXPECT_EQ((Bytes{1, 2, 3}), made.hash);
  EXPECT_EQ(13u, made.synchEntry.synchnum);
  EXPECT_EQ(2147483647, SafesetObject::FORCE_INCREMENTAL_BLOCK_DATA_SAFESET_PARENT);
}

TEST(SafesetObjectTest, HashDescriptions) {
  // Indexed by method number. The sixth text belongs to 5, the first number past the named
  // methods, which falls back to "None".
  const char* const texts[] = {"None", "Metadata Only", "CRC Only", "Complete Data", "Synch Data Only", "None"};
  for (std::uint32_t method = 0; method <= 5; ++method) {
    EXPECT_EQ(texts[method], SafesetObject::getHashDescription(SafesetObject::HashMethod(method))) << method;
  }
  // The largest value would become -1 as a signed index and slip under an upper bound check.
  EXPECT_EQ("None", SafesetObject::getHashDescription(SafesetObject::HashMethod(0xFFFFFFFFu)));
}

// Each case makes one rule decide. "{abc}" comes before "{ABD}" although its number 9 is above 1,
// so task ids outrank numbers. 0x80000000 would be negative if signed and sort before 1, so its
// place after 1 shows an unsigned comparison. Mode -1 before 0 shows a signed one.
TEST(SafesetObjectTest, EqualityAndOrder) {
  struct Case {
    const char* what;
    SafesetObject a;
    SafesetObject b;
    bool equal;
    bool less;     // a < b
    bool greater;  // b < a
  } cases[] = {
      {"same", safeset("{abc}", 5, 1, 0), safeset("{abc}", 5, 1, 0), true, false, false},
      {"task id case ignored", safeset("{ABC}", 5, 1, 0), safeset("{abc}", 5, 1, 0), true, false, false},
      {"task ids first", safeset("{abc}", 9, 1, 9), safeset("{ABD}", 1, 1, 0), false, true, false},
      {"safeset number unsigned", safeset("{a}", 1, 1, 0), safeset("{a}", 0x80000000u, 1, 0), false, true, false},
      {"transfer mode signed", safeset("{a}", 5, 1, -1), safeset("{a}", 5, 1, 0), false, true, false},
      {"number before mode", safeset("{a}", 4, 1, 7), safeset("{a}", 5, 1, 0), false, true, false},
      // The serial number makes two safesets unequal, yet neither is less.
      {"serial number in == only", safeset("{a}", 5, 1, 0), safeset("{a}", 5, 2, 0), false, false, false},
  };
  for (Case& c : cases) {
    // Both operand orders are tried, so a comparison that is not symmetrical, or a pair less in
    // both directions, would fail. `what` names the failing case.
    EXPECT_EQ(c.equal, c.a == c.b) << c.what;
    EXPECT_EQ(c.equal, c.b == c.a) << c.what;
    EXPECT_EQ(c.less, c.a < c.b) << c.what;
    EXPECT_EQ(c.greater, c.b < c.a) << c.what;
  }
  // Differs from the plain safeset in the three fields left out of ==, so comparing any of them
  // would fail the check.
  SafesetObject hashed = safeset("{a}", 5, 1, 0);
  hashed.hash = {1};
  hashed.flag = true;
  hashed.hashMethod = SafesetObject::HASH_CRC_ONLY;
  EXPECT_TRUE(hashed == safeset("{a}", 5, 1, 0)) << "hash, flag and method are not compared";
}

// Source and target start with different values in each field, so a field wrongly copied or
// wrongly kept shows up.
TEST(SafesetObjectTest, AssignmentKeepsTargetHashAndFlagCopyTakesAll) {
  SafesetObject source = safeset("{source}", 7, 3, 2);
  source.hash = {0xAA, 0xBB};
  source.flag = true;
  source.hashMethod = SafesetObject::HASH_COMPLETE_DATA;

  SafesetObject target = safeset("{target}", 1, 1, 0);
  target.hash = {0x01};
  target.flag = false;
  target = source;
  EXPECT_EQ("{source}", target.getTaskID());
  EXPECT_EQ(source.synchEntry, target.synchEntry);
  EXPECT_EQ(2, static_cast<std::int32_t>(target.transferMode));
  EXPECT_EQ(SafesetObject::HASH_COMPLETE_DATA, target.hashMethod);
  // The target's own byte and false flag survive, while the hash method beside them was taken from
  // the source.
  EXPECT_EQ((Bytes{0x01}), target.hash);
  EXPECT_FALSE(target.flag);

  // Construction from the same source, unlike the assignment above, brings the hash and flag
  // along.
  const SafesetObject copy(source);
  EXPECT_EQ("{source}", copy.getTaskID());
  EXPECT_EQ(source.synchEntry, copy.synchEntry);
  EXPECT_EQ(2, static_cast<std::int32_t>(copy.transferMode));
  EXPECT_EQ(SafesetObject::HASH_COMPLETE_DATA, copy.hashMethod);
  EXPECT_EQ((Bytes{0xAA, 0xBB}), copy.hash);
  EXPECT_TRUE(copy.flag);
}

}  // namespace
