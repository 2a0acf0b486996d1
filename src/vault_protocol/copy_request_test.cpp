/*
 * Checks the text forms of the copy values in both directions, the clamping of the numbers they
 * read, and the defaults and copying of targets and requests. Failing texts are checked for what
 * they leave behind as well as for the false result, because the readers store fields as they go.
 * A change to the order of those assignments can therefore break these tests.
 */
#include "vault_protocol/copy_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "foundation/clamped_atol.h"
#include "tests/support/raised_text.h"

namespace {

TEST(CopyRequestTest, CopySourceBothWays) {
  CopySource source;
  source.type = CopyObjectType{5};
  source.id = 42;
  EXPECT_EQ("COPY_TASK=42", source.toString());
  CopySource read;
  ASSERT_TRUE(read.fromString("copy_task=42"));  // labels in any case
  EXPECT_EQ(5u, read.type);
  EXPECT_EQ(42u, read.id);
  // The colon is skipped just as "=" would be, and -1 is stored as the unsigned value with all
  // bits set.
  ASSERT_TRUE(read.fromString("COPY_BILLING_CODE:-1"));  // the character after the label is not checked
  EXPECT_EQ(8u, read.type);
  EXPECT_EQ(0xFFFFFFFFu, read.id);
  // The label must be there in full; a shortened one matches nothing.
  EXPECT_FALSE(read.fromString("COPY_TAS=1"));
  EXPECT_FALSE(read.fromString("COPY_TASK"));  // ends at the label
  // One past the last labelled type, so the lookup finds nothing and writing throws.
  source.type = CopyObjectType{9};
  EXPECT_THROW(source.toString(), std::runtime_error);
}

// Writes with type 4 and reads with type 5, so both labels are used. A text without a comma fails
// after its type and first id have been stored.
TEST(CopyRequestTest, CopiedObjectMapNeedsBothIds) {
  CopiedObjectMap map;
  map.type = CopyObjectType{4};
  map.firstId = 7;
  map.secondId = 9;
  EXPECT_EQ("COMPUTER_ID_SUBSTITUTE=7,9", map.toString());
  CopiedObjectMap read;
  ASSERT_TRUE(read.fromString("TASK_ID_SUBSTITUTE=7,9"));
  EXPECT_EQ(5u, read.type);
  EXPECT_EQ(7u, read.firstId);
  EXPECT_EQ(9u, read.secondId);
  CopiedObjectMap half;
  EXPECT_FALSE(half.fromString("TASK_ID_SUBSTITUTE=3"));
  EXPECT_EQ(5u, half.type);  // read so far
  EXPECT_EQ(3u, half.firstId);
  EXPECT_EQ(0u, half.secondId);
  // Type 3 has a label in the copy source table but none for substitutes, so it is refused here.
  map.type = CopyObjectType{3};
  EXPECT_EQ("Unsupported type for CopiedObjectMap.", vault_test::raisedText([&] { map.toString(); }));
}

// The name has commas of its own, which shows that reading splits at the first comma and keeps the
// rest whole.
TEST(CopyRequestTest, NameResolutionKeepsTheWholeName) {
  NameResolution name;
  name.type = CopyObjectType{2};
  name.id = 3;
  name.newName = "Smith, Jones, and Partners";
  EXPECT_EQ("CUSTOMER_NEW_NAME=3,Smith, Jones, and Partners", name.toString());
  NameResolution read;
  ASSERT_TRUE(read.fromString(name.toString().c_str()));
  EXPECT_EQ(2u, read.type);
  EXPECT_EQ(3u, read.id);
  EXPECT_EQ(name.newName, read.newName);

  name.newName = std::string(1000, 'n');  // beyond the old 260-character buffer
  ASSERT_TRUE(read.fromString(name.toString().c_str()));
  EXPECT_EQ(name.newName, read.newName);
  // There is an id but no comma, so no name can be read.
  EXPECT_FALSE(read.fromString("TASK_NEW_NAME=4"));
  name.type = CopyObjectType{1};  // a vault cannot be renamed
  EXPECT_EQ("Unknown copy object type in Name Resolution object", vault_test::raisedText([&] { name.toString(); }));
}

TEST(CopyRequestTest, StorageMapsNeedBothNames) {
  StorageMap map;
  // A class without a label of its own is written as secondary and does not throw, unlike the
  // types of the other values.
  map.storageClass = 9;
  map.firstName = "a";
  map.secondName = "b";
  EXPECT_EQ("SECONDARY_STORAGE=a|b", map.toString());
  map.storageClass = 2;
  EXPECT_EQ("WORKAREA_STORAGE=a|b", map.toString());
  // Each row gives a text, the result and the fields afterwards. Once the label has matched, the
  // class is set even if the names fail: "ONLINE_STORAGE=ab" leaves class 1 and two empty names. A
  // text that ends at its label leaves class 0.
  const struct {
    const char* text;
    bool read;
    std::uint32_t storageClass;
    const char* first;
    const char* second;
  } cases[] = {
      {"offline_storage=x|y|z", true, 3, "x", "y|z"},
      {"ONLINE_STORAGE=a|", false, 1, "a", ""},
      {"ONLINE_STORAGE=|b", false, 1, "", "b"},
      {"ONLINE_STORAGE=ab", false, 1, "", ""},
      {"ONLINE_STORAGE", false, 0, "", ""},
      {"", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new map for each row, because a failed read keeps old fields and could carry them into the
    // next row's checks.
    StorageMap read;
    EXPECT_EQ(c.read, read.fromString(c.text));
    EXPECT_EQ(c.storageClass, read.storageClass);
    EXPECT_EQ(c.first, read.firstName);
    EXPECT_EQ(c.second, read.secondName);
  }
}

TEST(CopyRequestTest, TargetsStartEmpty) {
  const CopyTarget target;
  EXPECT_EQ("", target.server.text5);
  EXPECT_EQ("", target.database.text6);
  EXPECT_EQ(0u, target.number1 + target.number2 + target.number3);
}

// Covers leading blanks, either sign, trailing letters, an empty text and values beyond both
// bounds. The lowest value is spelled -2147483647 - 1 because 2147483648 does not fit a 32-bit int
// before the minus is applied.
TEST(CopyRequestTest, NumbersClampAtThe32BitBounds) {
  const struct {
    const char* text;
    std::int32_t value;
  } cases[] = {{"  -12x", -12}, {"9999999999", 2147483647}, {"-9999999999", -2147483647 - 1}, {"", 0}, {"+7", 7}};
  for (const auto& c : cases) EXPECT_EQ(c.value, clampedAtol(c.text)) << c.text;
}

// Looks at the last elements of several arrays, such as numbers3[16], to show that zeroing reaches
// their ends. It then fills fields of different kinds and checks them after copy construction and
// after assignment.
TEST(CopyRequestTest, RequestStartsZeroedAndCopiesShareTheirPointer) {
  CopyRequest request;
  EXPECT_EQ(request.number1, 0u);
  EXPECT_EQ(request.numbers3[16], 0u);
  EXPECT_EQ(std::string(request.text10), "");
  EXPECT_EQ(request.status.values[4], 0u);
  EXPECT_FALSE(request.status.flag2);
  EXPECT_TRUE(std::all_of(std::begin(request.block4), std::end(request.block4), [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(request.totals.compressedBytes, 0);
  EXPECT_EQ(request.totals.streams, 0u);
  EXPECT_FALSE(request.shared);
  EXPECT_EQ(request.task.name, "");

  std::strcpy(request.text2, "a long target text");
  // The last byte of the 988, so a copy that stopped short would be noticed.
  request.block3[987] = 7;
  request.totals.errors = 3;
  request.task.name = "nightly";
  request.entry.synchnum = 12;
  request.shared = boost::make_shared<int>(5);
  CopyRequest copy(request);
  EXPECT_STREQ(copy.text2, "a long target text");
  EXPECT_EQ(copy.block3[987], 7);
  EXPECT_EQ(copy.totals.errors, 3);
  EXPECT_EQ(copy.task.name, "nightly");
  EXPECT_EQ(copy.entry.synchnum, 12u);
  // Compared with a fresh entry and not with 0, so the test holds whatever default the entry type
  // has.
  EXPECT_EQ(CopyRequest().entry.synchnum, VSynchEntry().synchnum);
  EXPECT_EQ(copy.shared.get(), request.shared.get());
  // The request and its copy hold one object between them; the assignment below adds a third
  // holder.
  EXPECT_EQ(request.shared.use_count(), 2);

  CopyRequest assigned;
  assigned = copy;
  EXPECT_EQ(assigned.shared.get(), request.shared.get());
  EXPECT_EQ(request.shared.use_count(), 3);
  EXPECT_EQ(assigned.block3[987], 7);
}

}  // namespace
