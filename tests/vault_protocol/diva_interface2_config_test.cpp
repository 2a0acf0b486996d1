// A vault's own configuration and state through DIVAInterface2, against
// the stand-in management service in its own process.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "formats/lzw_compressor.h"
#include "tests/support/hex_text.h"
#include "tests/support/management_api_test.h"
#include "tests/support/management_service.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DivaClientEnum;
using DIVA::DIVAGetServerConfigReply;
using DIVA::DIVAInterface::ConnectionDetails;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;
using Answer = ManagementService::Answer;

// Builds an answer holding nothing but result texts, in the order the client will read them.
// Numbers are written as text too: {"1", "-3"} is a flag followed by a status of -3.
Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }

class DIVAInterface2ConfigTest : public vault_test::ManagementApiTest {
 protected:
  // The last call of `procedure`; fails the test when there was none.
  ManagementService::Call last(std::uint32_t procedure) {
    // Value-initialised, so a miss returns an empty call. EXPECT_TRUE does not stop the test, so a
    // caller that indexes argument relies on the call having been made.
    ManagementService::Call found{};
    bool seen = false;
    // The walk runs to the end and overwrites found on each match, which leaves the latest one.
    // The comma puts both assignments under the one if.
    for (const auto& call : service->calls())
      if (call.procedure == procedure) found = call, seen = true;
    EXPECT_TRUE(seen) << procedure;
    EXPECT_TRUE(found.decoded) << procedure;
    return found;
  }
  std::size_t count(std::uint32_t procedure) {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& call : service->calls()) n += call.procedure == procedure;
    return n;
  }
};

// ---- Server configuration ----

// Every field set apart: texts "<prefix><n>", numbers base + n.
DIVAGetServerConfigReply filled(const std::string& prefix, std::uint32_t base) {
  // Distinct contents in each slot make a swapped or skipped field show up in a comparison.
  // filled("old", 100) gives text7 = "old7", number4 = 104 and resultWord = 100.
  DIVAGetServerConfigReply r;
  r.resultWord = static_cast<std::int32_t>(base);
  r.settingsText = prefix + "settings";
  // Starts at text2 because settingsText takes the first place and is set by hand. Entry i must be
  // text(i + 2) for the names and contents to agree, so keep the order and the loop bound of 21 in
  // step.
  std::string* texts[] = {&r.text2,  &r.text3,  &r.text4,  &r.text5,  &r.text6,  &r.text7,  &r.text8,
                          &r.text9,  &r.text10, &r.text11, &r.text12, &r.text13, &r.text14, &r.text15,
                          &r.text16, &r.text17, &r.text18, &r.text19, &r.text20, &r.text21, &r.text22};
  for (int i = 0; i < 21; ++i) *texts[i] = prefix + std::to_string(i + 2);
  std::uint32_t* numbers[] = {&r.number1, &r.number2, &r.number3, &r.number4, &r.number5,
                              &r.number6, &r.number7, &r.number8, &r.number9};
  for (int i = 0; i < 9; ++i) *numbers[i] = base + static_cast<std::uint32_t>(i) + 1;
  r.textList = {prefix + "list"};
  return r;
}

// The record's wire order at protocol v, as the stand-in reads it.
std::vector<std::string> wireOrder(const DIVAGetServerConfigReply& r, std::uint32_t v) {
  // Words are compared in signed decimal form, so 4294967295 would appear as "-1".
  auto n = [](std::uint32_t x) { return std::to_string(static_cast<std::int32_t>(x)); };
  // At version 24 this yields 15 values and at 5709 it yields 27. The gates are independent tests
  // of v, so a field's place depends on every gate before it.
  std::vector<std::string> out = {r.settingsText, n(r.number1)};
  if (v >= 5000) out.push_back(r.text2);
  // text6 goes ahead of text5 here; the numeric order of the names is not the wire order.
  for (const auto* t : {&r.text3, &r.text4, &r.text6, &r.text5}) out.push_back(*t);
  out.push_back(n(r.number2));
  out.push_back(n(r.number3));
  // From 5500 one number takes the place of six texts. text8 is not among the six: it travels with
  // the group that starts at 3000.
  if (v >= 5500)
    out.push_back(n(r.number4));
  else
    for (const auto* t : {&r.text7, &r.text9, &r.text10, &r.text11, &r.text12, &r.text13}) out.push_back(*t);
  if (v >= 5000) out.push_back(r.text14);
  if (v >= 25) out.push_back(r.text15);
  if (v >= 3000) {
    // text8 sits between text21 and text22, so this group cannot be written as a plain run from 16
    // to 22.
    for (const auto* t : {&r.text16, &r.text17, &r.text18, &r.text19, &r.text20, &r.text21, &r.text8, &r.text22})
      out.push_back(*t);
    for (auto x : {r.number5, r.number6, r.number7, r.number8}) out.push_back(n(x));
  }
  if (v >= 5600) {
    // Entries are joined with \x1e and no leading separator: {"l1", "l2"} becomes "l1\x1el2", a
    // single value in the result.
    std::string list;
    for (const auto& s : r.textList) list += (list.empty() ? "" : "\x1e") + s;
    out.push_back(list);
  }
  // The result word follows the list, and number9 comes after it from 5709 on, so the result word
  // is not always the last value.
  out.push_back(std::to_string(r.resultWord));
  if (v >= 5709) out.push_back(n(r.number9));
  return out;
}

// Pairs that straddle the gates at 25, 3000, 5000, 5500, 5600 and 5709: the last version without a
// field and the first with it. A new gate needs both of its neighbours added here.
const std::uint32_t kServerConfigVersions[] = {24, 25, 2999, 3000, 4999, 5000, 5499, 5500, 5599, 5600, 5708, 5709};

TEST_F(DIVAInterface2ConfigTest, ServerConfigDecodesEachVersionsFieldsAndKeepsOrClearsTheRest) {
  for (std::uint32_t v : kServerConfigVersions) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    service->setAnswers(DIVA::DIVA_GETSRVCONFIG, {});
    // What the stand-in sends: its defaults, the list set apart.
    const DIVAGetServerConfigReply old = filled("old", 100);
    DIVAGetServerConfigReply reply = old;
    EXPECT_EQ(0, vault->GetServerConfig(0, &reply));
    EXPECT_EQ("0", last(DIVA::DIVA_GETSRVCONFIG).argument[0]);

    EXPECT_EQ("a=1", reply.settingsText);
    EXPECT_EQ(1u, reply.number1);
    EXPECT_EQ(v >= 5000 ? "t2" : "", reply.text2);  // cleared
    EXPECT_EQ("t3", reply.text3);
    EXPECT_EQ("t4", reply.text4);
    EXPECT_EQ("t5", reply.text5);
    EXPECT_EQ("t6", reply.text6);
    EXPECT_EQ(2u, reply.number2);
    EXPECT_EQ(3u, reply.number3);
    EXPECT_EQ(v >= 5500 ? 4u : old.number4, reply.number4);  // kept
    // This gate runs the other way: the text is present below 5500 and keeps its old value from
    // 5500 on, just where number4 begins to be decoded.
    EXPECT_EQ(v < 5500 ? "t7" : old.text7, reply.text7);
    EXPECT_EQ(v < 5500 ? "t13" : old.text13, reply.text13);
    EXPECT_EQ(v >= 5000 ? "t14" : old.text14, reply.text14);
    // Unlike text14 above, this field is emptied when the version lacks it. The same holds for
    // text16 and text21, while text8 and text22 from the same version group keep their old values.
    EXPECT_EQ(v >= 25 ? "t15" : "", reply.text15);
    EXPECT_EQ(v >= 3000 ? "t16" : "", reply.text16);
    EXPECT_EQ(v >= 3000 ? "t21" : "", reply.text21);
    EXPECT_EQ(v >= 3000 ? "t8" : old.text8, reply.text8);
    EXPECT_EQ(v >= 3000 ? "t22" : old.text22, reply.text22);
    EXPECT_EQ(v >= 3000 ? 5u : old.number5, reply.number5);
    EXPECT_EQ(v >= 3000 ? 8u : old.number8, reply.number8);
    // Below 5600 the list must come out empty, so the entry "oldlist" has to be removed even
    // though nothing was received for it.
    EXPECT_EQ(v >= 5600 ? std::vector<std::string>({"l1", "l2"}) : std::vector<std::string>(), reply.textList);
    // Started at 100, so a 0 here shows that the record's own result word was decoded, not just
    // returned by the call.
    EXPECT_EQ(0, reply.resultWord);
    EXPECT_EQ(v >= 5709 ? 9u : old.number9, reply.number9);
  }
}

TEST_F(DIVAInterface2ConfigTest, ServerConfigIsSentInItsOwnOrderFromACopy) {
  for (std::uint32_t v : kServerConfigVersions) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    DIVAGetServerConfigReply config = filled("s", 10);
    // The status -4 differs from the record's resultWord of 10, so the return value must come from
    // the reply.
    service->setAnswers(DIVA::DIVA_SETSRVCONFIG, {values({"-4"})});
    EXPECT_EQ(-4, vault->SetServerConfig(&config));
    // The expectation is built from a fresh record instead of config, so a change made to config
    // during the call could not slip into both sides.
    EXPECT_EQ(wireOrder(filled("s", 10), v), last(DIVA::DIVA_SETSRVCONFIG).argument);
    EXPECT_EQ("s2", config.text2);  // the caller's record is not touched
  }
}

TEST_F(DIVAInterface2ConfigTest, VaultDatabaseConfigKeepsText4Below5500) {
  for (std::uint32_t v : {5499u, 5500u}) {
    auto vault = connect(v);
    // "kept" marks a field that 5499 does not carry. The other fields get values that differ from
    // the reply, so decoding them is visible.
    DIVA::DIVAVaultDBConfig config{9, "x1", "x2", "x3", "kept"};
    EXPECT_EQ(0, vault->GetVaultDBConfig(&config));
    // The caller passes no number, yet a word 0 is sent as the argument.
    EXPECT_EQ("0", last(DIVA::DIVA_GETVAULTDBCONFIG).argument[0]);
    EXPECT_EQ(1u, config.number1);
    EXPECT_EQ("d3", config.text3);
    EXPECT_EQ(v >= 5500 ? "d4" : "kept", config.text4) << v;
  }
}

TEST_F(DIVAInterface2ConfigTest, ClockServicesMaintenanceAndZubMode) {
  auto vault = connect();
  // Outputs before the status are filled whatever it says.
  const std::string time = "0000003c000007ea0c0c160b2d0000000000000000";
  // The time is passed as 40 hex characters, so the longer literal is cut to length. The checks
  // below find 60 from 3c, 2026 from 7ea and 22 from 16.
  service->setAnswers(225, {values({time.substr(0, 40), "-5"})});
  isotime clock;
  EXPECT_EQ(-5, vault->getSystemTime(clock));
  EXPECT_EQ(2026, clock.year);
  EXPECT_EQ(12, clock.month);
  EXPECT_EQ(22, clock.hour);
  // Only the low 12 bits are compared; whatever the upper bits hold is outside this check.
  EXPECT_EQ(60, clock.typeAndZone & 0xFFF);

  // \x1e separates rows and \x1f separates fields. The literals are split because a hex escape
  // swallows any hex digits after it: "\x1f" directly followed by "alpha" would take the a as part
  // of the escape. The second row has a negative key and an empty middle field.
  service->setAnswers(DIVA::DIVA_GET_SERVICES_INFO,
                      {values({"3\x1f" "alpha\x1f" "first\x1f" "1\x1e" "-1\x1f" "beta\x1f\x1f" "0", "-2"})});
  DIVA::ServicesInfo services;
  // An entry under a key the reply lacks. The size of 2 below proves that the map is replaced, not
  // merged into.
  services[7] = boost::make_tuple("stale", "stale", true);
  EXPECT_EQ(-2, vault->getServicesInfo(services));
  ASSERT_EQ(2u, services.size());
  EXPECT_EQ("alpha", services.at(3).get<0>());
  EXPECT_EQ("first", services.at(3).get<1>());
  EXPECT_TRUE(services.at(3).get<2>());
  EXPECT_EQ("beta", services.at(-1).get<0>());
  EXPECT_FALSE(services.at(-1).get<2>());

  service->setAnswers(249, {values({"1", "-3"})});
  DIVA::DIVAMaintenanceSettingsParam maintenance;
  EXPECT_EQ(-3, vault->getMaintenanceSettings(maintenance));
  EXPECT_TRUE(maintenance.maintenanceStatus);
  // Sends back the flag just read, so the "1" checked below has made a full round trip.
  EXPECT_EQ(0, vault->setMaintenanceSettings(maintenance));
  EXPECT_EQ("1", last(250).argument[0]);

  // One value and no separate status: the method returns the answer itself.
  service->setAnswers(DIVA::DIVA_IS_ZUB_VAULT, {values({"1"})});
  EXPECT_EQ(1, vault->isZubVault(42));
  EXPECT_EQ("42", last(DIVA::DIVA_IS_ZUB_VAULT).argument[0]);
}

TEST_F(DIVAInterface2ConfigTest, AShortReplyRaisesTheOverflowAndLeavesTheOutputs) {
  auto vault = connect();
  // The length word announces 9 bytes but 3 follow, so decoding runs out of data. The explicit
  // size of 7 is needed because the literal starts with zero bytes.
  service->setAnswers(DIVA::DIVA_GETSRVQUEUES, {ManagementService::raw(std::string("\0\0\0\x09" "abc", 7))});
  std::string queues = "before";
  try {
    vault->GetServerQueues(1, queues);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ("Overflow in xdr - possible version mismatch", e.what());
  }
  EXPECT_EQ("before", queues);
}

// ---- Queues, logical names, credentials ----

TEST_F(DIVAInterface2ConfigTest, QueuesAndTheirEntries) {
  auto vault = connect();
  // The queue names arrive as one text with a line break between them and are handed on unsplit.
  service->setAnswers(DIVA::DIVA_GETSRVQUEUES, {values({"q1\nq2", "-1"})});
  std::string queues;
  EXPECT_EQ(-1, vault->GetServerQueues(4, queues));
  EXPECT_EQ("q1\nq2", queues);
  EXPECT_EQ("4", last(DIVA::DIVA_GETSRVQUEUES).argument[0]);

  const std::string time = "00000000000007ea0c0c080000000000000000000";
  // Row fields run text1, number1, time1, number2, text2. job2 leaves its time empty, and its 8
  // must still land in number2. The second answer serves the second call, as answers are used in
  // order.
  service->setAnswers(DIVA::DIVA_GETQENTRIES, {values({"job1\x1f" "5\x1f" + time.substr(0, 40) + "\x1f" "6\x1f" "a\x1e"
                                                       "job2\x1f" "7\x1f\x1f" "8\x1f" "b",
                                                       "0"}),
                                               values({"", "0"})});
  // Starts with three default entries, so the size of 2 below shows that old entries are dropped,
  // not appended to.
  std::list<DIVA::DIVAQueueEntry> entries(3);
  EXPECT_EQ(0, vault->GetServerQueueEntries(2, "queue", &entries));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("job1", entries.front().text1);
  EXPECT_EQ(5u, entries.front().number1);
  EXPECT_EQ(8, entries.front().time1.hour);
  EXPECT_EQ("a", entries.front().text2);
  EXPECT_EQ("job2", entries.back().text1);
  EXPECT_EQ(8u, entries.back().number2);
  EXPECT_EQ((std::vector<std::string>{"2", "queue"}), last(DIVA::DIVA_GETQENTRIES).argument);
  // A count of 0 leaves the list empty.
  EXPECT_EQ(0, vault->GetServerQueueEntries(2, "queue", &entries));
  EXPECT_TRUE(entries.empty());
}

TEST_F(DIVAInterface2ConfigTest, JobPriorityIsSentModulo10WithTheTextsReversed) {
  auto vault = connect();
  // The last case needs unsigned arithmetic: 4294967295 modulo 10 is 5, while the same bits taken
  // as signed would be -1. 10 shows that a multiple of ten goes out as 0.
  const struct {
    unsigned priority;
    const char* sent;
  } cases[] = {{7, "7"}, {10, "0"}, {12, "2"}, {4294967295u, "5"}};
  for (const auto& c : cases) {
    EXPECT_EQ(0, vault->ChangeJobPriority("A", "B", c.priority));
    EXPECT_EQ((std::vector<std::string>{c.sent, "B", "A"}), last(DIVA::DIVA_CHANGEPRIORITY).argument) << c.priority;
  }
}

TEST_F(DIVAInterface2ConfigTest, LogicalNamesAreReplacedAndSentWithTheFixedWord) {
  auto vault = connect();
  // OLD is missing from the reply and must be gone afterwards, even though the status is the
  // negative -6.
  DIVA::LogicalNames names = {{"OLD", "gone"}};
  // The status comes first; of two pairs with one name the first stays.
  service->setAnswers(DIVA::DIVA_GET_LOGICALS,
                      {values({"-6", "B\x1f" "2\x1e" "A\x1f" "1\x1e" "B\x1f" "3"})});
  EXPECT_EQ(-6, vault->GetLogicals(&names, 5));
  EXPECT_EQ((DIVA::LogicalNames{{"A", "1"}, {"B", "2"}}), names);
  EXPECT_EQ("5", last(DIVA::DIVA_GET_LOGICALS).argument[0]);

  EXPECT_EQ(0, vault->SetLogicals(&names, true));
  auto call = last(DIVA::DIVA_SET_LOGICALS);
  // -1 is the fixed word and "1" the flag. The pairs go out as A then B, although the reply listed
  // B first.
  EXPECT_EQ((std::vector<std::string>{"-1", "1", "A\x1f" "1\x1e" "B\x1f" "2"}), call.argument);

  DIVA::LogicalNames none;
  EXPECT_EQ(0, vault->SetLogicals(&none, false));
  call = last(DIVA::DIVA_SET_LOGICALS);
  // Argument bytes start at offset 44, the size of a call without arguments. What follows is three
  // words: the fixed -1, 0 for false, and a count of 0 for the empty map.
  EXPECT_EQ(std::string("\xff\xff\xff\xff\0\0\0\0\0\0\0\0", 12), call.raw.substr(44));
}

TEST_F(DIVAInterface2ConfigTest, DefaultCredentialsTravelAsTheyAre) {
  auto vault = connect();
  service->setAnswers(DIVA::DIVA_GET_DEFAULT_USER_CREDENTIALS, {values({"backup", "pa55", "CORP", "-7"})});
  StorageGroupsLocations::UserCredentials credentials;
  EXPECT_EQ(-7, vault->GetDefaultUserCredentials(credentials));
  EXPECT_EQ("backup", credentials.user);
  EXPECT_EQ("pa55", credentials.password);
  EXPECT_EQ("CORP", credentials.domain);

  credentials.password.clear();
  EXPECT_EQ(0, vault->SetDefaultUserCredentials(credentials));
  const auto call = last(DIVA::DIVA_SET_DEFAULT_USER_CREDENTIALS);
  EXPECT_EQ((std::vector<std::string>{"backup", "", "CORP"}), call.argument);
  // Texts are a length word plus their bytes, with no padding to a multiple of four: 4 + 6 for
  // "backup", 4 for the empty password, 4 + 4 for "CORP", 22 in all. Padding "backup" would make
  // it 24.
  EXPECT_EQ(std::string("\0\0\0\x06" "backup\0\0\0\0\0\0\0\x04" "CORP", 22), call.raw.substr(44));
}

// ---- Files ----

TEST_F(DIVAInterface2ConfigTest, SavesUpTo8192BytesAndRefuseMoreBeforeSending) {
  auto vault = connect();
  // One byte over the limit, so the same buffer serves both the largest accepted save and the
  // first refused one.
  std::vector<unsigned char> data(8193, 'x');
  const isotime time(2026, 12, 12, 8, 0, 0);
  EXPECT_EQ(0, vault->FileSave("dir", "a.cfg", VBigInt(8192), time, data.data(), 8192));
  auto call = last(DIVA::DIVA_FILESAVE);
  ASSERT_EQ(5u, call.argument.size());
  EXPECT_EQ("dir", call.argument[0]);
  EXPECT_EQ("8192", call.argument[2]);
  EXPECT_EQ(std::string(8192, 'x'), call.argument[4]);
  try {
    vault->FileSave("dir", "a.cfg", VBigInt(8193), time, data.data(), 8193);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ("Too many bytes for xdr", e.what());
  }
  // Still one: the refused save never reached the service.
  EXPECT_EQ(1u, count(DIVA::DIVA_FILESAVE));
  // The connection is still in step.
  EXPECT_EQ(0, vault->FileSaveById(4, 5, "b.cfg", VBigInt(2), time, data.data(), 2));
  // The time's wire text is taken from the earlier FileSave, which was given the same time,
  // instead of being spelled out here.
  EXPECT_EQ((std::vector<std::string>{"4", "5", "b.cfg", "2", last(DIVA::DIVA_FILESAVE).argument[3], "xx"}),
            last(DIVA::DIVA_FILESAVEBYID).argument);
  EXPECT_EQ(0, vault->FileDelete("dir", "a.cfg", time));
  EXPECT_EQ("a.cfg", last(223).argument[1]);
  EXPECT_EQ(0, vault->FileDeleteById(4, 5, "b.cfg", time));
  EXPECT_EQ("5", last(224).argument[1]);
}

TEST_F(DIVAInterface2ConfigTest, LoadsCopyIntoTheBufferAndRefuseMoreThanItHolds) {
  auto vault = connect();
  // Larger than the 10 bytes offered to the call, so the six trailing # marks reveal any write
  // past the stated size.
  std::vector<unsigned char> buffer(16, '#');
  unsigned loaded = 99;
  service->setAnswers(DIVA::DIVA_FILELOAD, {values({"0123456789", "-2"}), values({"", "3"})});
  EXPECT_EQ(-2, vault->FileLoad("dir", "f", 1, 0, buffer.data(), 10, &loaded));
  EXPECT_EQ(10u, loaded);
  EXPECT_EQ("0123456789######", std::string(buffer.begin(), buffer.end()));
  EXPECT_EQ((std::vector<std::string>{"dir", "f", "1", "0", "10"}), last(DIVA::DIVA_FILELOAD).argument);
  // An empty block with a positive status: the count must drop from 10 to 0, and 3 is returned as
  // it came.
  EXPECT_EQ(3, vault->FileLoad("dir", "f", 1, 0, buffer.data(), 10, &loaded));
  EXPECT_EQ(0u, loaded);

  std::fill(buffer.begin(), buffer.end(), '#');
  // Ten bytes for a buffer declared as nine. The load must be refused whole, so not even the nine
  // that would fit are copied.
  service->setAnswers(DIVA::DIVA_FILELOADBYID, {values({"0123456789", "0"})});
  loaded = 99;
  try {
    vault->FileLoadByID(1, 2, "f", 1, 0, buffer.data(), 9, &loaded);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Received 10 bytes for a buffer of 9 bytes", e.what());
  }
  EXPECT_EQ(0u, loaded);  // set before the call
  EXPECT_EQ(std::string(16, '#'), std::string(buffer.begin(), buffer.end()));
}

TEST_F(DIVAInterface2ConfigTest, CompressedLoadsExpandWithinTheBuffer) {
  auto vault = connect();
  auto compressed = [](const std::string& plain) {
    // The compressor is owned here and freed when the lambda returns. Output is limited to 8192
    // bytes, and length tells how much of it is used.
    std::unique_ptr<VCompressor> compressor(cmp_create(3));
    std::vector<unsigned char> out(8192);
    int length = 0;
    EXPECT_EQ(1, compressor->Compress(reinterpret_cast<const unsigned char*>(plain.data()),
                                      static_cast<int>(plain.size()), out.data(), 8192, length));
    return std::string(out.begin(), out.begin() + length);
  };
  const std::string text = "name=value\nname=value\nother=1\n";
  // An empty block, a file, and a bomb: 60000 zero bytes from a small block.
  service->setAnswers(237, {values({"", "4"}), values({compressed(text), "0"}),
                            values({compressed(std::string(60000, '\0')), "0"})});
  // The call is told 1000 bytes; the last 100 are a guard zone that must still hold # after the
  // oversized expansion.
  std::vector<unsigned char> buffer(1100, '#');
  unsigned loaded = 99;
  EXPECT_EQ(4, vault->CompressedFileLoad("dir", "f", 1, 0, buffer.data(), 1000, &loaded));
  EXPECT_EQ(0u, loaded);
  EXPECT_EQ(0, vault->CompressedFileLoad("dir", "f", 1, 0, buffer.data(), 1000, &loaded));
  // The count is the expanded size, 30 bytes here, not the size of the block received.
  EXPECT_EQ(text.size(), loaded);
  EXPECT_EQ(text, std::string(buffer.begin(), buffer.begin() + loaded));
  // 60000 bytes cannot fit in 1000, so the call must throw. The first 1000 bytes are not checked
  // afterwards, since part of the output may already be there.
  EXPECT_THROW(vault->CompressedFileLoad("dir", "f", 1, 0, buffer.data(), 1000, &loaded), std::runtime_error);
  EXPECT_EQ(std::string(100, '#'), std::string(buffer.begin() + 1000, buffer.end()));
}

TEST_F(DIVAInterface2ConfigTest, VaultDatabaseConfigFileInBothFormsAndText5From5500) {
  for (std::uint32_t v : {5499u, 5500u}) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    service->setAnswers(DIVA::DIVA_GETVAULTDBCONFIGFILE, {});
    DIVA::DIVAVaultDBConfigFile file;
    file.text5 = "kept";
    vault->GetVaultDBConfigFile(file);  // no argument, no status read
    EXPECT_EQ(1u, file.number1);
    EXPECT_EQ(2u, file.number2);
    EXPECT_EQ("f1", file.text1);
    EXPECT_EQ("f4", file.text4);
    EXPECT_EQ(v >= 5500 ? "f5" : "kept", file.text5);
    EXPECT_EQ(44u, last(DIVA::DIVA_GETVAULTDBCONFIGFILE).raw.size());
    // Wire order differs from the field names: both numbers, then text4 ahead of text1 to text3,
    // then text5 from 5500 on. The status must be appended last, after the optional field.
    std::vector<std::string> answer = {"1", "2", "f4", "f1", "f2", "f3"};
    if (v >= 5500) answer.push_back("f5");
    answer.push_back("-3");
    service->setAnswers(DIVA::DIVA_GETVAULTDBCONFIGFILE, {values(answer)});
    EXPECT_EQ(-3, vault->GetVaultDBConfigFile(&file));  // the word 0, then the status
    // Both forms use the same procedure, so the pointer form's call is picked out by size: the
    // reference form sends exactly 44 bytes. If no longer call exists, "none" makes the comparison
    // fail.
    EXPECT_EQ(std::string(4, '\0'), [&] {
      for (const auto& call : service->calls())
        if (call.procedure == DIVA::DIVA_GETVAULTDBCONFIGFILE && call.raw.size() > 44) return call.raw.substr(44);
      return std::string("none");
    }());

    // The record's own order is number1, text1 to text3, number2, text4, text5, so 8 and "d" have
    // to move forward when sent.
    DIVA::DIVAVaultDBConfigFile sent{7, "a", "b", "c", 8, "d", "e"};
    EXPECT_EQ(0, vault->SetVaultDBConfigFile(&sent));
    std::vector<std::string> expected = {"7", "8", "d", "a", "b", "c"};
    if (v >= 5500) expected.push_back("e");
    EXPECT_EQ(expected, last(DIVA::DIVA_SETVAULTDBCONFIGFILE).argument);
  }
}

TEST_F(DIVAInterface2ConfigTest, WebApplicationConfigFile) {
  auto vault = connect();
  DIVA::DIVAWebAppConfigFile file;
  EXPECT_EQ(0, vault->GetWebAppConfigFile(&file));
  EXPECT_EQ("0", last(DIVA::DIVA_GETWEBAPPCONFIGFILE).argument[0]);
  EXPECT_EQ(3u, file.number);
  EXPECT_EQ("g1", file.text1);
  EXPECT_EQ("g5", file.text5);
  // Sends back the record just read, so the six values check decoding and encoding together.
  EXPECT_EQ(0, vault->SetWebAppConfigFile(&file));
  EXPECT_EQ((std::vector<std::string>{"3", "g1", "g2", "g3", "g4", "g5"}),
            last(DIVA::DIVA_SETWEBAPPCONFIGFILE).argument);
}

// ---- Replication ----

TEST_F(DIVAInterface2ConfigTest, ReplicationGatesRaiseBeforeAnythingIsSent) {
  // The protocol version stays at 5724 throughout, so the gates depend on the program version
  // alone. The build does not matter: 5.5 with build 9 is still refused, and 6 with build 9 still
  // lacks N-1.
  const struct {
    std::uint32_t minor, build;
    bool replication, nTo1;
  } cases[] = {{5, 9, false, false}, {6, 0, true, false}, {6, 9, true, false}, {7, 0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    auto vault = connect(5724, 5, c.minor, c.build);
    // Runs the operation once and compares the number of recorded calls around it. A passing gate
    // must add exactly one call; a closed one must throw the given text and add none. Statuses are
    // not looked at.
    auto expectGate = [&](bool passes, const char* text, auto operation) {
      // Taken after the connection is made, so calls from connecting do not count.
      const std::size_t before = service->calls().size();
      if (passes) {
        operation();
        EXPECT_EQ(before + 1, service->calls().size());
        return;
      }
      try {
        operation();
        ADD_FAILURE();
      } catch (const std::exception& e) {
        EXPECT_STREQ(text, e.what());
      }
      EXPECT_EQ(before, service->calls().size());
    };
    const char* replication = "Replication is not supported on vault versions prior 5.6";
    DIVA::DIVAReplicationGlobalConfigBase config;
    DIVA::DIVAReplicationRoles roles;
    expectGate(c.replication, replication, [&] { vault->getReplicationConfig(1, config); });
    expectGate(c.replication, replication, [&] { vault->setReplicationConfig(config); });
    expectGate(c.replication, replication, [&] { vault->getReplicationStatus(); });
    expectGate(c.replication, replication, [&] { vault->getReplicationRoles(roles); });
    expectGate(c.replication, replication, [&] { vault->IsReplication1to1(3); });
    expectGate(c.nTo1, "Replication N-1 is not supported on vault versions prior 5.7",
               [&] { vault->IsReplicationNto1(3); });
  }
}

TEST_F(DIVAInterface2ConfigTest, ReplicationConfigBeforeProgramVersion7TakesTheMasterSwitch) {
  // The stand-in's reply: master switch on, both split switches off.
  const struct {
    std::uint32_t major;
    bool split;
  } cases[] = {{6, true}, {7, false}};
  // Both rounds get the same reply. Under major version 6 the two split switches must come out on,
  // copied from the master; under 7 they stay off as received.
  for (const auto& c : cases) {
    auto vault = connect(5724, c.major, 0, 0);
    DIVA::DIVAReplicationGlobalConfigBase config;
    EXPECT_EQ(0, vault->getReplicationConfig(1, config));
    EXPECT_EQ("1", last(DIVA::DIVA_GET_REPLICATION_CONFIG).argument[0]);
    EXPECT_TRUE(config.replicationDisabled);
    EXPECT_EQ(c.split, config.disableReplicationNto1) << c.major;
    EXPECT_EQ(c.split, config.disableReplication1to1) << c.major;
    EXPECT_EQ("n1", config.node1Address);
    EXPECT_EQ(10.0f, config.throttleLimit);
    EXPECT_EQ("p2", config.node2Password);
  }
}

TEST_F(DIVAInterface2ConfigTest, ReplicationConfigIsSentTwoWordsShorterBefore5723) {
  for (std::uint32_t v : {5722u, 5723u}) {
    auto vault = connect(v);
    DIVA::DIVAReplicationGlobalConfigBase config;
    config.disableReplication1to1 = true;
    EXPECT_EQ(0, vault->setReplicationConfig(config));
    const auto call = last(DIVA::DIVA_SET_REPLICATION_CONFIG);
    ASSERT_EQ(v >= 5723 ? 28u : 26u, call.argument.size()) << v;
    // A float travels as its bit pattern: 10.0 is 0x41200000, which is 1092616192 in decimal.
    EXPECT_EQ("1092616192", call.argument[8]);  // 10.0
    EXPECT_EQ("127", call.argument[12]);
    // Stored form, as held.
    EXPECT_EQ(config.node1Password, call.argument[5]);
    if (v >= 5723) {
      // Index 27 is the last of 28 words, one of the two that 5722 leaves out, and it carries the
      // switch set above.
      EXPECT_EQ("1", call.argument[27]);
    }
    // Read back the same way.
    config = DIVA::DIVAReplicationGlobalConfigBase();
    vault->getReplicationConfig(1, config);
    EXPECT_EQ(12547, config.node2DataPort);
    EXPECT_EQ(0x7F, config.throttleDays);
  }
}

TEST_F(DIVAInterface2ConfigTest, RolesStatusAndPropagation) {
  auto vault = connect();
  // The order is active, passive, satellite, base, then the status. The roles are filled although
  // the status is -1.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_ROLES, {values({"1", "0", "2", "1", "-1"})});
  DIVA::DIVAReplicationRoles roles;
  EXPECT_EQ(-1, vault->getReplicationRoles(roles));
  EXPECT_EQ(1, roles.activeRoleState);
  EXPECT_EQ(0, roles.passiveRoleState);
  EXPECT_EQ(2, roles.satelliteRoleState);
  EXPECT_EQ(1, roles.baseRoleState);
  EXPECT_EQ(4, vault->getReplicationStatus());
  EXPECT_EQ(1, vault->IsReplication1to1(9));
  EXPECT_EQ("9", last(DIVA::DIVA_IS_REPLICATION1TO1).argument[0]);

  // Only 1 turns the flag on. -1 is not zero, yet must give false, so a plain nonzero test would
  // be wrong.
  const struct {
    const char* result;
    bool set;
  } cases[] = {{"1", true}, {"0", false}, {"-1", false}};
  for (const auto& c : cases) {
    service->setAnswers(DIVA::DIVA_IS_PROPAGATE_STORAGE_CONFIG, {values({c.result})});
    // Starts as the opposite of the expected value, so a call that never wrote the flag would
    // fail.
    bool set = !c.set;
    EXPECT_EQ(std::stol(c.result), vault->IsPropagadeStorageConfigSet(set));
    EXPECT_EQ(c.set, set) << c.result;
  }
}

}  // namespace
