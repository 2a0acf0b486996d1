/*
 * Checks the usage record in all its forms: what the Make operations set, copying, the 56-byte
 * layout, the star text and the old column lines, with damaged and overlong text among them. Most
 * cases are tables compared through expectFields, which leaves out the time and the database id;
 * tests that care about those check them separately. Expected text and most expected bytes are
 * written out by hand, so a format change shows even if writer and reader change together.
 */
#include "database/activity_entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logging/message_catalog.h"
#include "tests/support/log_lines.h"

namespace {

using E = VActivityEntry;

// The last argument is hundredths of a second: the text form of this time ends in "07.25".
const isotime kWhen(2012, 1, 5, 9, 3, 7, 25);

// The codes are plain numbers, so the tables also pin the numeric values of the enums, which are
// what the text and binary forms store.
struct Fields {
  int resource, entry, location, task;
  std::string media;
  long long quantity;
  std::uint32_t taskId, synch;
};

void expectFields(const VActivityEntry& e, const Fields& f) {
  EXPECT_EQ(e.GetResourceType(), f.resource);
  EXPECT_EQ(e.GetEntryType(), f.entry);
  EXPECT_EQ(e.GetLocation(), f.location);
  EXPECT_EQ(e.GetTaskType(), f.task);
  // Read through the getter, so a stored "on" has to be expected as "O?".
  EXPECT_STREQ(e.GetMediaCode(), f.media.c_str());
  EXPECT_EQ(e.GetQuantity().GetInt64(), f.quantity);
  EXPECT_EQ(e.GetTaskId(), f.taskId);
  EXPECT_EQ(e.GetSynchNum(), f.synch);
}

TEST(VActivityEntry, MakeOperationsSetTheirTable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*make)(VActivityEntry&);
    Fields expected;
  } cases[] = {
      {"connect", [](E& e) { e.MakeConnectTimeEntry(E::TT_BACKUP, 90); }, {1, 1, 1, 1, "", 90, 0, 0}},
      {"storage online keeps no media",
       [](E& e) { e.MakeStorageEntry(E::ET_POOL_SIZE, E::LT_ONLINE, VBigInt(4096u), "TA"); },
       {2, 4, 1, 12, "", 4096, 0, 0}},
      {"storage offline", [](E& e) { e.MakeStorageEntry(E::ET_ADD, E::LT_OFFLINE, VBigInt(7u), "TAPE"); },
       {2, 1, 4, 12, "TA", 7, 0, 0}},
      {"transfer", [](E& e) { e.MakeNetTransferEntry(E::TT_RESTORE, VBigInt(5000000000ull)); },
       {3, 1, 1, 2, "", 5000000000LL, 0, 0}},
      {"processor", [](E& e) { e.MakeProcessorEntry(E::TT_VERIFY, 25); }, {4, 1, 1, 3, "", 25, 0, 0}},
      {"purchase", [](E& e) { e.MakeMediaPurchEntry("DL"); }, {5, 1, 4, 12, "DL", 1, 0, 0}},
      {"device", [](E& e) { e.MakeDevUsageEntry("D", 60); }, {6, 1, 4, 12, "D", 60, 0, 0}},
      {"event failed", [](E& e) { e.MakeEventEntry(E::TT_BACKUP, 0); }, {7, 1, 1, 101, "", 1, 0, 0}},
      {"event done", [](E& e) { e.MakeEventEntry(E::TT_BACKUP, 1); }, {7, 1, 1, 1, "", 1, 0, 0}},
      {"archive created", [](E& e) { e.MakeArchiveCountEntry("LT", 1, 3); }, {8, 1, 4, 12, "LT", 3, 0, 0}},
      {"archive expired", [](E& e) { e.MakeArchiveCountEntry("LT", 0, 3); }, {8, 2, 4, 12, "LT", 3, 0, 0}},
      {"shipped", [](E& e) { e.MakeArchiveXferEntry("LT", 5, 2); }, {9, 1, 4, 12, "LT", 2, 0, 0}},
      {"received", [](E& e) { e.MakeArchiveXferEntry("LT", 0, 2); }, {9, 2, 4, 12, "LT", 2, 0, 0}},
      {"versions", [](E& e) { e.MakeStorageVersionsEntry(E::ET_ACTUAL, E::LT_SECONDARY, VBigInt(9u), "XX"); },
       {10, 7, 2, 12, "", 9, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VActivityEntry e;
    // Earlier contents go, the database id stays.
    e.MakeDevUsageEntry("ZZ", 1);
    e.SetSynchInfo(5, 6);
    e.SetTimeInfo(kWhen);
    e.SetDbId(44);
    c.make(e);
    expectFields(e, c.expected);
    EXPECT_EQ(dat_compare(&e.GetEntryTime(), &NULL_ISOTIME), 0);
    EXPECT_EQ(e.GetDbId(), 44u);
    EXPECT_TRUE(e.IsValid());
  }
  EXPECT_FALSE(VActivityEntry().IsValid());
}

TEST(VActivityEntry, OnReadsAsOQuestionMarkAndSetFromEntryTakesThat) {
  VActivityEntry e;
  // Lower case shows that the comparison ignores case.
  e.MakeMediaPurchEntry("on");
  EXPECT_STREQ(e.GetMediaCode(), "O?");
  e.SetSynchInfo(8, 9);
  e.SetTimeInfo(kWhen);
  e.SetDbId(3);
  VActivityEntry copy;
  copy.SetDbId(11);
  copy.SetFromEntry(e);
  expectFields(copy, {5, 1, 4, 12, "O?", 1, 8, 9});
  EXPECT_EQ(dat_compare(&copy.GetEntryTime(), &kWhen), 0);
  EXPECT_EQ(copy.GetDbId(), 11u);

  // An invalid source still clears the target: the earlier media, quantity and task numbers must
  // all be gone.
  copy.SetFromEntry(VActivityEntry());
  expectFields(copy, {0, 0, 0, 0, "", 0, 0, 0});
  copy.changeTaskId(12);
  EXPECT_EQ(copy.GetTaskId(), 12u);
}

TEST(VActivityEntry, SerializesTo56LittleEndianBytes) {
  VActivityEntry e;
  // The quantity is 0x12A05F200, chosen wider than 32 bits so both words are nonzero: 0x2A05F200
  // in the low one and 1 in the high one.
  e.MakeStorageEntry(E::ET_ADD, E::LT_OFFLINE, VBigInt(5000000000ull), "TAPE");
  e.SetTimeInfo(kWhen);
  e.SetSynchInfo(0x01020304, 0xA0B0C0D0);
  e.SetDbId(0x55);
  std::vector<unsigned char> expected = {
      2, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 12, 0, 0, 0,  // types
      'T', 'A', 0, 0,                                    // media code and padding
      0x00, 0xF2, 0x05, 0x2A, 1, 0, 0, 0,                // quantity low, high
  };
  unsigned char time[16];
  isotimeToBytes(kWhen, time);
  expected.insert(expected.end(), time, time + 16);
  for (unsigned char b : {0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0x55, 0, 0, 0}) expected.push_back(b);

  // Four spare bytes hold a marker; the one at offset 56 must survive, which shows that nothing is
  // written past the form.
  std::vector<unsigned char> buffer(60, 0xEE);
  ASSERT_EQ(e.serialize(buffer.data(), 60), 56u);
  EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 56), expected);
  EXPECT_EQ(buffer[56], 0xEE);
  EXPECT_EQ(e.serialize(buffer.data(), 55), 0u);

  VActivityEntry back;
  // One byte short is refused, and the entry stays as it was constructed.
  EXPECT_EQ(back.deserialize(expected.data(), 55), 0u);
  EXPECT_FALSE(back.IsValid());
  ASSERT_EQ(back.deserialize(expected.data(), 56), 56u);
  expectFields(back, {2, 1, 4, 12, "TA", 5000000000LL, 0x01020304, 0xA0B0C0D0});
  EXPECT_EQ(back.GetDbId(), 0x55u);
  unsigned char again[56];
  ASSERT_EQ(back.serialize(again, 56), 56u);
  EXPECT_EQ(std::vector<unsigned char>(again, again + 56), expected);

  // A media code without its zero stops at two characters.
  expected[18] = 'X';
  expected[19] = 'Y';
  // Offsets 18 and 19 are the third media byte and the padding; neither may reach the code that is
  // read.
  ASSERT_EQ(back.deserialize(expected.data(), 56), 56u);
  EXPECT_STREQ(back.GetMediaCode(), "TA");
}

TEST(VActivityEntry, TextFormRoundTripsAndSplitsTheQuantity) {
  VActivityEntry e;
  e.MakeStorageEntry(E::ET_ADD, E::LT_OFFLINE, VBigInt(5000000000ull), "LT");
  e.SetTimeInfo(kWhen);
  e.SetSynchInfo(77, 4000000);
  char text[200];
  ASSERT_EQ(e.ConvertToAscii(text, sizeof text, 0), 1);
  // The second Q is 5000000000 - 4294967296 = 705032704, and a one-digit day is padded with a
  // blank.
  EXPECT_STREQ(text, "*R2*E1*L4*T12*MLT*Q1*Q705032704*T 5-JAN-2012 09:03:07.25 +0000*T77*S4000000*");

  VActivityEntry back;
  EXPECT_EQ(back.MakeEntryFromAscii(text, 1), 1);
  expectFields(back, {2, 1, 4, 12, "LT", 5000000000LL, 77, 4000000});
  EXPECT_EQ(dat_compare(&back.GetEntryTime(), &kWhen), 0);

  // A negative quantity keeps its words; an empty time reads back empty.
  VActivityEntry negative;
  negative.MakeNetTransferEntry(E::TT_BACKUP, VBigInt(-3));
  negative.ConvertToAscii(text, sizeof text, 0);
  // In two's complement the high word of -3 is all ones, printed as -1, and the low word prints as
  // -3. The empty time has a text of its own that parses, so the line still counts as whole.
  EXPECT_NE(std::strstr(text, "*Q-1*Q-3*T00-000-0000 00:00:00.00 +0000*"), nullptr) << text;
  ASSERT_EQ(back.MakeEntryFromAscii(text, 1), 1);
  EXPECT_EQ(back.GetQuantity().GetInt64(), -3);
  EXPECT_EQ(dat_compare(&back.GetEntryTime(), &NULL_ISOTIME), 0);

  // The output is cut to its size.
  char small[10];
  e.ConvertToAscii(small, sizeof small, 0);
  // Nine characters and the closing zero fill the ten bytes, even though that cuts the line
  // between fields.
  EXPECT_STREQ(small, "*R2*E1*L4");
}

// Pads the arguments to 10, 10, 30, 10, 8 and 8 characters, 76 in all, which puts the time in
// columns 21 to 50. The safeset number comes before the task id, as in the line itself.
std::string oldLine(const char* code, const char* location, const char* time, const char* quantity,
                    const char* synch, const char* task) {
  char line[100];
  std::snprintf(line, sizeof line, "%-10s%-10s%-30s%-10s%-8s%-8s", code, location, time, quantity, synch, task);
  return line;
}

TEST(VActivityEntry, ReadsOldFixedColumnLines) {
  // "33" is 2 * 16 + 1, connect time of a restore. "-5" keeps its 32-bit pattern and reads as
  // 4294967296 - 5 = 4294967291, while "9999999999" clamps to 2147483647. The last three lines end
  // early, and their absent columns read as zero.
  struct Case {
    std::string line;
    Fields expected;
  } cases[] = {
      {oldLine("33", "1", "", "120", "5", "900"), {1, 1, 1, 2, "", 120, 900, 5}},
      {oldLine("82", "4", "", "K2", "1", "2"), {2, 5, 4, 12, "", 2048, 2, 1}},
      {oldLine("52", "1", "", "17", "", ""), {4, 1, 1, 13, "", 17, 0, 0}},
      {oldLine("7", "1", "", "1", "", ""), {7, 0, 1, 0, "", 1, 0, 0}},
      {oldLine("2", "", "", "-5", "", ""), {2, 0, 0, 12, "", 4294967291LL, 0, 0}},
      {oldLine("2", "", "", "9999999999", "", ""), {2, 0, 0, 12, "", 2147483647LL, 0, 0}},
      {oldLine("2", "", "", "K", "", ""), {2, 0, 0, 12, "", 0, 0, 0}},
      {"33", {1, 1, 0, 2, "", 0, 0, 0}},
      {"33        4    ", {1, 1, 4, 2, "", 0, 0, 0}},
      {"", {0, 0, 0, 0, "", 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VActivityEntry e;
    e.SetDbId(9);
    EXPECT_EQ(e.MakeEntryFromAscii(c.line.c_str(), 1), 1);
    expectFields(e, c.expected);
    // Reading text resets the whole entry, so the id set above is lost, unlike with the Make
    // operations.
    EXPECT_EQ(e.GetDbId(), 0u);
  }
  VActivityEntry timed;
  timed.MakeEntryFromAscii(oldLine("33", "1", " 5-JAN-2012 09:03:07.25 +0000", "1", "", "").c_str(), 0);
  EXPECT_EQ(dat_compare(&timed.GetEntryTime(), &kWhen), 0);
}

TEST(VActivityEntry, DamagedStarLinesAreReportedInThreeLines) {
  const std::string code = msg_mod2str(38);
  // In the first line X4 uses up the location's place, so T12 is still read as the task type. In
  // the third, Z0 stands where the high word belongs, so Q5 is used up by the time field, and T3
  // and S4 fall into place again. A lone star gives no tokens at all.
  struct Case {
    const char* line;
    const char* phrases;
    const char* tokens;
    Fields expected;
  } cases[] = {
      {"*R2*E1*X4*T12*MTA*Q0*Q7*", "<location> <date and time> <task id> <backup number> ",
       "R2*E1*X4*T12*MTA*Q0*Q7", {2, 1, 0, 12, "TA", 7, 0, 0}},
      {"*R1*E1*L1*T1*M*Q0*Q5*Tnot a time*T3*S4*", "date/time format ", "R1*E1*L1*T1*M*Q0*Q5*Tnot a time*T3*S4",
       {1, 1, 1, 1, "", 5, 3, 4}},
      // Without the first Q the second is not looked for.
      {"*R1*E1*L1*T1*M*Z0*Q5*T3*S4*", "<LoBits> <date and time> ", "R1*E1*L1*T1*M*Z0*Q5*T3*S4",
       {1, 1, 1, 1, "", 0, 3, 4}},
      {"*", "<resource type> <entry type> <location> <task type> <media code> <LoBits> <date and time> "
            "<task id> <backup number> ",
       "", {0, 0, 0, 0, "", 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VActivityEntry e;
    testing::internal::CaptureStdout();
    EXPECT_EQ(e.MakeEntryFromAscii(c.line, 1), 0);
    EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()),
              code + "-E-0003 missing/invalid " + c.phrases + "in line\n" + code + "-E-0003 " + c.tokens + "\n" +
                  code + "-I-0000 \n");
    expectFields(e, c.expected);

    // Without the report flag the result and the fields must be the same, with nothing printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(e.MakeEntryFromAscii(c.line, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectFields(e, c.expected);
  }
}

TEST(VActivityEntry, LongTextsAreReadUpTo1023Characters) {
  // The first 14 characters run through the "M", so the cut at 1023 leaves 1009 letters of the
  // code and none of the later fields. Two letters are kept, and the absent fields make the result
  // 0.
  std::string line = "*R1*E1*L1*T1*M" + std::string(2000, 'A') + "*Q0*Q1*";
  VActivityEntry e;
  testing::internal::CaptureStdout();
  EXPECT_EQ(e.MakeEntryFromAscii(line.c_str(), 0), 0);
  testing::internal::GetCapturedStdout();
  expectFields(e, {1, 1, 1, 1, "AA", 0, 0, 0});
  // Large task ids clamp at the 32-bit bound, as the numbers were read.
  EXPECT_EQ(e.MakeEntryFromAscii("*R1*E1*L1*T1*M*Q0*Q1*T00-000-0000 00:00:00.00 +0000*T4000000000*S-1*", 0), 1);
  // The safeset text "-1" wraps to 0xFFFFFFFF when it is cast to unsigned.
  expectFields(e, {1, 1, 1, 1, "", 1, 2147483647u, 0xFFFFFFFFu});
}

}  // namespace
