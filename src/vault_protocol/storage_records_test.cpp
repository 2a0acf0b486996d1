/*
 * Checks the storage codings, and some safeset and browse records, byte for byte against hex text
 * that small helpers here build from the wire layout. Expected strings come from `word`, `text`,
 * `common` and `typedList`, which call no production coding, so an error shared by writer and
 * reader still shows. `encoded` and `decoded` drive the real codings at a chosen protocol version.
 * The tests walk the versions on both sides of a layout change, read into targets that already
 * hold data, and compare the texts of the exceptions raised for bad input.
 */
#include "vault_protocol/storage_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/hex_text.h"
#include "vault_protocol/browse_records.h"
#include "vault_protocol/safeset_records.h"

namespace {

using namespace DIVA;
using namespace StorageGroupsLocations;

// The version has to be set before the encode call, because the codings choose their fields by it
// while they write.
template <class T>
std::string encoded(const T& value, std::uint32_t version) {
  RPCXDR::XDRWriter writer;
  writer.setVersion(version);
  RPCXDR::encode(writer, value);
  const std::vector<char>& bytes = writer.bytes();
  return vault_test::hex(std::string(bytes.begin(), bytes.end()));
}
// A record read too short would go unnoticed by checks on `value` alone, so the reader must also
// have used up all its bytes.
template <class T>
void decoded(const std::string& hexBytes, std::uint32_t version, T& value) {
  RPCXDR::XDRReader reader(vault_test::unhex(hexBytes));
  reader.setVersion(version);
  RPCXDR::decode(reader, value);
  EXPECT_EQ(0u, reader.remaining());
}

// The test's own writers, from the wire layout.
std::string word(std::uint32_t value) {
  // Eight hex digits and the terminating null: `word(75)` gives "0000004b", high byte first.
  char bytes[9];
  std::snprintf(bytes, sizeof bytes, "%08x", value);
  return bytes;
}
// A length word followed by the bytes, with no padding to a multiple of four: `text("g")` is
// "0000000167".
std::string text(const std::string& s) { return word(static_cast<std::uint32_t>(s.size())) + vault_test::hex(s); }

// Gives each field that travels a value other than zero or empty, so one left out changes the
// bytes. The policy 2 also differs from the default 4, which lets the tests tell a policy that was
// read from one that was not.
StorageLocation plain() {
  StorageLocation l;
  l.path = "C:\\a";
  l.readOnly = true;
  l.pathFormattingPolicy = 2;
  l.storagePolicy = "sp";
  l.locationId = 77;  // stays on the client
  return l;
}
RsmStorageLocation rsm() {
  RsmStorageLocation l;
  l.path = "r";
  l.rsmValue = 9;
  return l;
}
RestStorageLocation rest() {
  RestStorageLocation l;
  l.path = "cloud:b";
  l.credentials = {"u", "p", "d"};
  return l;
}
UNCStorageLocation unc() {
  UNCStorageLocation l;
  l.path = "\\\\s\\x";
  l.credentials = {"un", "pw", "dm"};
  l.usesDefaultCredentials = false;
  return l;
}

// The common part of a location at protocol v.
std::string common(const StorageLocation& l, std::uint32_t v) {
  // Below 5500 the path record carries a further word, 8 in these samples, which has to stand
  // before the read-only flag.
  std::string out = v < 5500 ? text(l.path) + word(8) : text(l.path);
  if (v >= 5700) out += word(l.pathFormattingPolicy) + text(l.storagePolicy);
  return out + word(l.readOnly);
}
std::string code(std::uint32_t kind, std::uint32_t v) { return v >= 5500 ? word(kind) : ""; }
std::string typedList(std::uint32_t v, bool withUnc) {
  // The `word(9)` closes the RSM record with its own value. The `word(4)` after it is REST's type
  // code and bypasses `code()`, since that code is present even below 5500, where the other kinds
  // have none.
  std::string out = word(withUnc ? 4 : 3) + code(0, v) + common(plain(), v) + code(2, v) + common(rsm(), v) + word(9) +
                    word(4) + common(rest(), v) + text("u") + text("p") + text("d");
  // The closing zero is the default-credentials flag, which `unc()` sets to false.
  if (withUnc) out += word(1) + common(unc(), v) + text("un") + text("pw") + text("dm") + word(0);
  return out;
}
// The order must match `typedList`, and the tests below also pick entries by index: 0 plain, 1
// RSM, 2 REST, 3 UNC.
std::vector<StorageLocationWrapper> locations(bool withUnc) {
  std::vector<StorageLocationWrapper> out{plain(), rsm(), rest()};
  if (withUnc) out.emplace_back(unc());
  return out;
}

TEST(StorageRecordsTest, TypedLocationListsAtEachVersionBothWays) {
  // 5499 has no type codes, 5500 and 5600 have the policy word per plain group, and 5700 has the
  // policies in each location instead.
  for (std::uint32_t v : {5499u, 5500u, 5600u, 5700u}) {
    SCOPED_TRACE(v);
    const bool withUnc = v >= 5500;
    PoolStorageGroup pool("g");
    pool.locations = locations(withUnc);
    pool.minPoolUsage = 60;
    pool.poolFileSizeLimit = 64;
    const std::string poolBytes = word(1) + text("g") + typedList(v, withUnc) + word(60) + word(64);
    EXPECT_EQ(poolBytes, encoded(std::vector<PoolStorageGroup>{pool}, v));

    // Plain groups carry the first location's policy word at 5500 to 5699,
    // 4 for a group without locations.
    StorageGroup archive("g");
    archive.locations = locations(withUnc);
    const bool policyWord = v >= 5500 && v < 5700;
    // Expected bytes for two groups, the second without locations. `firstPolicy` matters only at
    // 5500 and 5600; at 5499 and 5700 the word is absent and the argument has no effect.
    auto archiveWith = [&](std::uint32_t firstPolicy) {
      return word(2) + text("g") + typedList(v, withUnc) + (policyWord ? word(firstPolicy) : "") + text("e") + word(0) +
             (policyWord ? word(4) : "");
    };
    const std::string archiveBytes = archiveWith(2);
    EXPECT_EQ(archiveBytes, encoded(std::vector<StorageGroup>{archive, StorageGroup("e")}, v));

    // The written list cannot be read back here: the extra words of the RSM and REST entries would
    // be taken for the start of the next location. The bytes are therefore built from common parts
    // only, and the round trip below is skipped.
    if (v < 5500) {
      // No type codes come back: every entry is a plain location.
      std::vector<StorageGroup> read{StorageGroup("old")};
      decoded(word(1) + text("g") + word(2) + common(plain(), v) + common(rsm(), v), v, read);
      ASSERT_EQ(1u, read.size());
      ASSERT_EQ(2u, read[0].locations.size());
      for (const auto& l : read[0].locations) EXPECT_EQ(DataObjects::PlainStorageLocation, l.getType());
      EXPECT_EQ("C:\\a", read[0].locations[0].path());
      EXPECT_TRUE(read[0].locations[0].readOnly());
      continue;
    }
    // Two leftover groups in the target show that the reader empties the list: one group must
    // remain, not three.
    std::vector<PoolStorageGroup> readPools{PoolStorageGroup("old"), PoolStorageGroup("older")};
    decoded(poolBytes, v, readPools);
    ASSERT_EQ(1u, readPools.size());
    // Writing the read groups again compares every travelling field at once; the checks that
    // follow confirm the kinds and a few values directly.
    EXPECT_EQ(poolBytes, encoded(readPools, v));
    const auto& read = readPools[0].locations;
    ASSERT_EQ(4u, read.size());
    EXPECT_EQ(DataObjects::RsmStorageLocation, read[1].getType());
    EXPECT_EQ(9u, static_cast<const RsmStorageLocation&>(read[1]).rsmValue);
    EXPECT_EQ("d", static_cast<const RestStorageLocation&>(read[2]).credentials.domain);
    EXPECT_EQ("pw", static_cast<const UNCStorageLocation&>(read[3]).credentials.password);
    EXPECT_FALSE(static_cast<const UNCStorageLocation&>(read[3]).usesDefaultCredentials);
    // Before 5700 the policies do not travel: a read location keeps the defaults.
    EXPECT_EQ(v >= 5700 ? 2u : 4u, read[0].pathFormattingPolicy());
    std::vector<StorageGroup> readArchive;
    decoded(archiveBytes, v, readArchive);
    ASSERT_EQ(2u, readArchive.size());
    // The dropped word leaves the read location at the default policy.
    EXPECT_EQ(archiveWith(4), encoded(readArchive, v));
  }
}

TEST(StorageRecordsTest, CodingFailuresRaiseTheirTexts) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::string bytes;  // a pool group list to read, or empty to write one with a UNC entry
    const char* text;
  };
  // A complete 5500 group up to the end of its one location, so the next thing the reader wants is
  // the pool's minimum usage.
  const std::string head = word(1) + text("g") + word(1) + word(0) + text("p") + word(0);
  // The bytes for type code 3 stop before the fields a 5724 location needs. Getting the type code
  // text rather than the overflow text shows that the code is refused before the record is read to
  // its end. In the last case the minimum usage 75 is whole, but only two of the limit's four
  // bytes are there.
  const Case cases[] = {
      {"UNC before 5500", 5499, "", RPCXDR::kUncBeforeVersionText},
      {"type code 3", 5724, word(1) + text("g") + word(1) + word(3) + text("p") + word(0),
       RPCXDR::kUnknownTypeCodeText},
      {"cut after the locations", 5500, head, "Overflow in xdr - possible version mismatch"},
      {"cut in the file size limit", 5500, head + word(75) + "0000", "Overflow in xdr - possible version mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // An empty `bytes` selects the writing case: the plain entry is accepted at 5499 and the UNC
      // entry after it raises the text.
      if (c.bytes.empty()) {
        PoolStorageGroup group("g");
        group.locations = {plain(), unc()};
        encoded(std::vector<PoolStorageGroup>{group}, c.version);
      } else {
        std::vector<PoolStorageGroup> groups;
        RPCXDR::XDRReader reader(vault_test::unhex(c.bytes));
        reader.setVersion(c.version);
        RPCXDR::decode(reader, groups);
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_STREQ(c.text, e.what());
    }
  }
  // A wrapper that holds no kind cannot be written.
  EXPECT_THROW(encoded(std::vector<StorageLocationWrapper>(1), 5724), std::runtime_error);
}

TEST(StorageRecordsTest, RecordGoldens) {
  // The RAID area flag is one byte.
  EXPECT_EQ(
      "00000001"
      "61"
      "01"
      "00000007",
      encoded(DIVARaidAreaSettings{"a", true, 7}, 5724));
  // Byte value 2 must read as true, so the reader may not compare the byte with 1.
  DIVARaidAreaSettings raid;
  decoded(
      "0000000161"
      "02"
      "00000007",
      5724, raid);
  EXPECT_TRUE(raid.flag);

  DataObjects::StoragePolicyDataObject policy;
  policy.id = 3;
  policy.absoluteUsageSize = 100;
  policy.relativeUsageSize = 90;
  policy.minFreeSpace = 10;
  policy.name = "pol";
  policy.restrictFileTypes = true;
  policy.allowFileType2 = true;
  // The part common to both versions: id, quota, maximum usage, minimum free space and name. From
  // 5715 four words follow, here 1, 0, 1, 0 for the restriction and file types 1 to 3.
  const std::string five = word(3) + word(100) + word(90) + word(10) + text("pol");
  EXPECT_EQ(word(1) + five, encoded(std::vector<DataObjects::StoragePolicyDataObject>{policy}, 5714));
  EXPECT_EQ(word(1) + five + word(1) + word(0) + word(1) + word(0),
            encoded(std::vector<DataObjects::StoragePolicyDataObject>{policy}, 5715));
  std::vector<DataObjects::StoragePolicyDataObject> policies(2);
  decoded(word(1) + five + word(1) + word(0) + word(1) + word(0), 5715, policies);
  ASSERT_EQ(1u, policies.size());
  EXPECT_TRUE(policies[0].allowFileType2);
  EXPECT_FALSE(policies[0].allowFileType1);

  // A change request: the safeset, its flag from 5716, then the action.
  DIVATaskSafeset safeset;
  safeset.SynchNum = 5;
  // Low word first, in the constructor as on the wire: 1 x 4294967296 + 2 = 4294967298, written as
  // `word(2)` and then `word(1)`.
  safeset.StorageBytes = VBigInt(2u, 1u);
  safeset.FileName = VFileName("S1", 8);
  safeset.RetentionOption.of_retention = 7;
  safeset.IsEmbeddedOptimizedIndex = true;
  const std::string zero8 = word(0) + word(0);
  const std::string record = word(0) + word(5) + word(0) + word(0) + word(0) + std::string(40, '0') + word(2) +
                             word(1) + zero8 + zero8 + zero8 + word(0) + text("S1") + word(8) + word(0) + word(0) +
                             word(0) + word(0) + word(7);
  // The tuple writes its elements one after the other, so the safeset's flag, when the version has
  // it, lands between the record and the action 3.
  EXPECT_EQ(record + word(3), encoded(std::make_tuple(safeset, std::uint32_t{3}), 5715));
  EXPECT_EQ(record + word(1) + word(3), encoded(std::make_tuple(safeset, std::uint32_t{3}), 5716));
  DIVATaskSafeset read;
  // Preset to true because 5715 carries no such flag: the reader has to clear it rather than leave
  // the old value standing.
  read.IsEmbeddedOptimizedIndex = true;
  decoded(record, 5715, read);
  EXPECT_FALSE(read.IsEmbeddedOptimizedIndex);
  EXPECT_EQ(7u, read.RetentionOption.of_retention);

  // A file entry's second number from 3300 on.
  DIVAFileEntry entry;
  entry.name = VFileName("f", 8);
  entry.firstNumber = 1;
  entry.secondNumber = 2;
  entry.size = VBigInt(9u, 0u);
  // Eighty hex digits, that is forty zero bytes, for the entry's untouched trailing fields.
  const std::string times = std::string(80, '0');
  EXPECT_EQ(text("f") + word(8) + word(1) + word(9) + word(0) + times, encoded(entry, 3299));
  EXPECT_EQ(text("f") + word(8) + word(1) + word(2) + word(9) + word(0) + times, encoded(entry, 3300));
}

TEST(StorageRecordsTest, EncryptListHoldsFiveEntries) {
  const std::string entry = text("a") + text("b") + word(1) + word(2) + word(3) + word(4);
  DIVAEncryptList list;
  std::string five = word(5);
  for (int i = 0; i < 5; ++i) five += entry;
  decoded(five, 5724, list);
  EXPECT_EQ(5u, list.count);
  EXPECT_EQ(4u, list.entries[4].value4);
  DIVAEncryptList tooMany;
  // `substr(8)` cuts off the old count word, eight hex digits, and leaves the five entries; one
  // more entry then matches the new count 6.
  RPCXDR::XDRReader reader(vault_test::unhex(word(6) + five.substr(8) + entry));
  try {
    RPCXDR::decode(reader, tooMany);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Too many encryption entries", e.what());
  }
  // The count is stored before it is refused, so after the exception it must not be used to walk
  // the entries.
  EXPECT_EQ(6u, tooMany.count);
}

}  // namespace
