// Computers and tasks through DIVAInterface2, against the stand-in
// management service in its own process.

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_messages.h"
#include "tests/support/management_api_test.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DIVAComputerTask;
using DIVA::DIVALocationComputer;
using vault_test::ManagementService;
using Answer = ManagementService::Answer;

// The procedure without a name of its own.
constexpr std::uint32_t kComputerByGuid = 253;

Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }
// Numbers are written as signed, as the replies' statuses are: 0xFFFFFFFB becomes "-5".
std::string n(std::uint32_t x) { return std::to_string(static_cast<std::int32_t>(x)); }
// Puts the two words together as one decimal: low 2 and high 1 give 4294967298. The cast comes
// before the shift because a 32-bit value cannot be shifted by 32.
std::string n64(const VBigInt& x) {
  return std::to_string((static_cast<std::uint64_t>(x.HiBits()) << 32) | x.LoBits());
}
// Separators go only between fields, so one field comes out unchanged and an empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& fields, char separator) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? std::string(1, separator) : "") + fields[i];
  return out;
}
// Works on a copy of a, so a record's fields can be reused. It mostly adds what follows a record:
// the extra argument in a call, or the status in a reply.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every member gets a value of its own, so two swapped fields cannot go unnoticed. With "c" and 10
// the numbers are id 10, locationId 11, agentType 12 and storageLocationId 13, and the texts all
// start with "c".
DIVALocationComputer computer(const std::string& p, std::uint32_t base) {
  DIVALocationComputer c;
  c.workPath = p + "work";
  c.id = base;
  c.guid = p + "guid";
  c.locationId = base + 1;
  c.name = p + "host";
  c.systemName = p + "system";
  c.domain = p + "domain";
  c.ipAddress = p + "ip";
  c.osType = p + "os";
  c.osVersion = p + "osver";
  c.agentVersion = p + "agentver";
  c.agentType = base + 2;
  c.storageArea = p + "area";
  c.storageLocationId = base + 3;
  return c;
}
// Built like computer(), with numbers counted up from base. The second storage area and the
// property sets are left unset; tests that need them add them.
DIVAComputerTask task(const std::string& p, std::uint32_t base) {
  DIVAComputerTask t;
  t.workPath = p + "work";
  t.raidPath = p + "raid";
  t.poolVersion = 50;
  t.physicalPoolSize = VBigInt(2u, 1u);  // 2^32 + 2
  t.usedPoolSize = VBigInt(7u, 0u);
  t.id = base;
  t.vaultId = base + 1;
  t.computerId = base + 2;
  t.name = p + "name";
  t.guid = p + "guid";
  t.archivePath = p + "arch";
  t.status = 2;
  t.extraNumber = base + 3;
  t.storageArea = p + "area";
  t.secondaryGroup = p + "group";
  t.operatingMode = 4;
  t.operatingModeFullySupported = true;
  return t;
}

// The test's own writers: the records' wire order at protocol v, as the
// stand-in reads it.
std::vector<std::string> computerWire(const DIVALocationComputer& c, std::uint32_t v) {
  std::vector<std::string> out = {n(c.id), c.guid, n(c.locationId), c.name};
  // The system name stands in the middle, so reading it at the wrong version would shift every
  // later field by one.
  if (v >= 3900) out.push_back(c.systemName);
  out.insert(out.end(), {c.domain, c.ipAddress, c.osType, c.osVersion, c.agentVersion});
  if (v >= 5200) out.push_back(n(c.agentType));
  // One position with two meanings: the work path before 5700, the storage area from 5700 on. No
  // version carries both.
  out.push_back(v < 5700 ? c.workPath : c.storageArea);
  if (v >= 5702) out.push_back(n(c.storageLocationId));
  return out;
}
// Every member, to compare records.
std::vector<std::string> allOf(const DIVALocationComputer& c) {
  // The layout of 5702 has every member but the work path, which is added at the end.
  return with(computerWire(c, 5702), {c.workPath});
}
// The mode is passed as text and not taken from t, because what the client sends can differ from
// the record's operatingMode.
std::vector<std::string> taskWire(const DIVAComputerTask& t, std::uint32_t v, const std::string& mode) {
  std::vector<std::string> out = {n(t.id), n(t.vaultId), n(t.computerId), t.name, t.guid};
  // The RAID path and the work path are two fields before 5700; from then on the single storage
  // area takes their place.
  if (v < 5700)
    out.insert(out.end(), {t.raidPath, t.workPath});
  else
    out.push_back(t.storageArea);
  out.push_back(t.archivePath);
  // Before 5200 the record ends with the archive path.
  if (v < 5200) return out;
  out.insert(out.end(), {n(t.status), n(t.poolVersion)});
  // Only 5703 has this flag. It can tell mode 2 from the rest and nothing more, so modes 0 and 4
  // both become "0".
  if (v == 5703) out.push_back(mode == "2" ? "1" : "0");
  // From 5722 on the property sets go out whole. The inner entries use the same two separators as
  // the outer list, which is enough to compare what was sent but cannot be split again without
  // doubt.
  if (v >= 5722) {
    std::string sets;
    for (std::size_t i = 0; i < t.propertySets.size(); ++i) {
      std::string entries;
      for (const auto& entry : t.propertySets[i].properties)
        entries += (entries.empty() ? "" : "\x1e") + std::to_string(entry.first) + "\x1f" + entry.second;
      sets += (i ? "\x1e" : "") + t.propertySets[i].name + "\x1f" + entries;
    }
    out.push_back(sets);
  }
  // From 5704 on the mode itself is sent in place of the flag, and from 5705 on the support flag
  // follows it.
  if (v >= 5704) out.push_back(mode);
  if (v >= 5705) out.push_back(t.operatingModeFullySupported ? "1" : "0");
  out.insert(out.end(), {n64(t.physicalPoolSize), n64(t.usedPoolSize)});
  // The secondary group and the extra number come last and exist from 5500 on.
  if (v >= 5500) out.insert(out.end(), {t.secondaryGroup, n(t.extraNumber)});
  return out;
}
std::vector<std::string> allOf(const DIVAComputerTask& t) {
  // 5699 is the last layout with both old paths, and it carries no mode, so "-" never appears in
  // the result. The members it lacks are added after it; of the property sets only their number is
  // compared.
  return with(taskWire(t, 5699, "-"), {t.storageArea, n(t.operatingMode), n(t.operatingModeFullySupported),
                                       t.secondStorageArea, n(static_cast<std::uint32_t>(t.propertySets.size()))});
}

using DIVAInterface2ComputersTest = vault_test::ManagementApiTest;

// Sends and fetches the same computer on each side of every version gate. The expected fields come
// from computerWire, so a gate moved in the client alone makes this fail.
TEST_F(DIVAInterface2ComputersTest, ComputerRecordAtEachGateBothWays) {
  const DIVALocationComputer c = computer("c", 10);
  // These are the last version before and the first at each of the gates 3900, 5200, 5700 and
  // 5702. At 5701 the storage area is already there, but its location id is not.
  for (std::uint32_t v : {3899u, 3900u, 5199u, 5200u, 5699u, 5700u, 5701u, 5702u}) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    // The calls take a pointer to a record they may change, so they get a copy and c stays the
    // reference.
    DIVALocationComputer sent = c;
    EXPECT_EQ(1, vault->ChangeLocationComputer(&sent, 2));
    EXPECT_EQ(with(computerWire(c, v), {"2"}), lastArgument(DIVA::DIVA_CHANGECOMPUTER));
    EXPECT_EQ(1, vault->ChangeAccountComputer(&sent, 3));
    EXPECT_EQ(with(computerWire(c, v), {"3"}), lastArgument(DIVA::DIVA_CHANGE_ACCOUNT_COMPUTER));

    // The reply: the record before the status; what the version leaves off
    // stays empty, also in the caller's record.
    service->setAnswers(kComputerByGuid, {values(with(computerWire(c, v), {"-3"}))});
    // Filled with other values first, so anything the fetch fails to overwrite shows up in the
    // comparison.
    DIVALocationComputer got = computer("old", 90);
    EXPECT_EQ(-3, vault->GetComputerByGUID("cguid", got));
    EXPECT_EQ(std::vector<std::string>{"cguid"}, lastArgument(kComputerByGuid));
    // Starts from the full record and blanks what version v does not carry. At 5200, for example,
    // the system name and agent type arrive, while the storage area is empty and the storage
    // location id is 0.
    DIVALocationComputer expected = c;
    if (v < 3900) expected.systemName = "";
    if (v < 5200) expected.agentType = 0;
    if (v < 5700) expected.storageArea = "";
    if (v >= 5700) expected.workPath = "";
    if (v < 5702) expected.storageLocationId = 0;
    EXPECT_EQ(allOf(expected), allOf(got));
  }
}

// Covers three things at each version: a task sent with property sets, the same task sent without
// them, and one fetched into a record that already holds other values.
TEST_F(DIVAInterface2ComputersTest, TaskRecordAtEachGateBothWays) {
  DIVAComputerTask withSets = task("t", 20);
  // Key 1 of the first set holds "2", the record's own mode is 4 and key 1 of the second set holds
  // "5". The mode that goes out therefore shows where it was taken from.
  withSets.propertySets = {{"first", {{3, "1"}, {1, "2"}}}, {"second", {{1, "5"}}}};
  for (std::uint32_t v : {5199u, 5200u, 5499u, 5500u, 5699u, 5700u, 5703u, 5704u, 5705u, 5721u, 5722u}) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    DIVAComputerTask sent = withSets;
    EXPECT_EQ(1, vault->ChangeComputerTask(&sent, 2));
    // From 5704 to 5721 the mode comes from key 1 of the first set; 5703
    // sends the record's mode 4 as "not paused".
    const bool modeFromSet = v >= 5704 && v <= 5721;
    // At 5722 the sets travel themselves, so the mode is the record's own 4 again.
    EXPECT_EQ(with(taskWire(withSets, v, modeFromSet ? "2" : "4"), {"2"}), lastArgument(DIVA::DIVA_CHANGETASK));
    // Sending can change the caller's record: before 5200 the pool version is set to 43, and from
    // 5200 on it stays 50.
    EXPECT_EQ(v < 5200 ? 43u : 50u, sent.poolVersion);

    DIVAComputerTask plain = withSets;
    // Without sets there is no key to read, so 5704 to 5721 fall back on the record's own mode 4.
    plain.propertySets.clear();
    sent = plain;
    vault->ChangeComputerTask(&sent, 1);
    EXPECT_EQ(with(taskWire(plain, v, "4"), {"1"}), lastArgument(DIVA::DIVA_CHANGETASK));

    // The stand-in's values cannot nest lists: the sets come from the wire
    // in FetchesConvertIntoTheDataObjects.
    service->setAnswers(DIVA::DIVA_GETTASKBYGUID, {values(with(taskWire(plain, v, "2"), {"-1"}))});
    DIVAComputerTask got = task("old", 90);
    // No reply carries the second storage area, so the fetch must leave it alone.
    got.secondStorageArea = "kept";
    // The property sets are treated the other way: old ones must be gone after the fetch, also at
    // versions that send none.
    got.propertySets = withSets.propertySets;
    EXPECT_EQ(-1, vault->GetTaskByGUID("tguid", got));
    EXPECT_EQ(std::vector<std::string>{"tguid"}, lastArgument(DIVA::DIVA_GETTASKBYGUID));
    DIVAComputerTask expected = plain;
    expected.secondStorageArea = "kept";
    // Where the reply ends early the rest gets fixed values: status 0, pool version 43 and both
    // sizes 0, not the values already in the caller's record.
    if (v < 5200) {
      expected.status = 0;
      expected.poolVersion = 43;
      expected.physicalPoolSize = expected.usedPoolSize = VBigInt();
    }
    if (v < 5500) expected.secondaryGroup = "", expected.extraNumber = 0;
    if (v < 5700)
      expected.storageArea = "";
    else
      expected.workPath = expected.raidPath = "";
    // The reply is built with mode "2". At 5703 it arrives as the flag 1 and is turned back into
    // 2, from 5704 on it arrives as the number, and before 5703 the mode is 0.
    expected.operatingMode = v < 5703 ? 0 : 2;
    if (v < 5705) expected.operatingModeFullySupported = false;
    EXPECT_EQ(allOf(expected), allOf(got));
  }
}

TEST_F(DIVAInterface2ComputersTest, PausedFlagAndPoolSizesOnTheWire) {
  auto vault = connect(5703);
  DIVAComputerTask t = task("t", 1);
  t.operatingMode = 4;
  vault->ChangeComputerTask(&t, 2);
  // Index 9 at 5703 is the flag: five fields up to the guid, the storage area, the archive path,
  // the status and the pool version come before it.
  EXPECT_EQ("0", lastArgument(DIVA::DIVA_CHANGETASK).at(9));
  service->setAnswers(DIVA::DIVA_GETTASKBYID, {values(with(taskWire(t, 5703, "4"), {"1"}))});
  DIVAComputerTask got;
  vault->GetDivaTaskById(1, got);
  // The flag 0 is read back as mode 0, so a mode 4 does not survive being sent and fetched at
  // 5703.
  EXPECT_EQ(0u, got.operatingMode);

  // A mode that is no number fails before sending, as for accounts.
  vault = connect(5710);
  // At 5710 the mode is taken from key 1 of the first set and must be turned into a number, which
  // "fast" does not allow.
  t.propertySets = {{"set", {{1, "fast"}}}};
  try {
    vault->ChangeComputerTask(&t, 2);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("bad lexical cast")) << e.what();
  }
  // The one call is the earlier one at 5703.
  EXPECT_EQ(1u, callsOf(DIVA::DIVA_CHANGETASK).size());
  // Without the set the next send takes the mode from the record and goes through.
  t.propertySets.clear();

  // The pool sizes go high word first.
  vault = connect(5705);
  vault->ChangeComputerTask(&t, 2);
  const std::string raw = callsOf(DIVA::DIVA_CHANGETASK).back().raw;
  // The four words are 1, 2 for 2^32 + 2 and 0, 7 for 7. The length 16 has to be given: the
  // literal begins with a zero byte, so without it the string would be empty and would be found in
  // every call.
  EXPECT_NE(std::string::npos, raw.find(std::string("\0\0\0\1\0\0\0\2\0\0\0\0\0\0\0\7", 16)));
}

// Checks the step from the wire record to the data objects, where some members have other names,
// and does so with a nested property set.
TEST_F(DIVAInterface2ComputersTest, FetchesConvertIntoTheDataObjects) {
  auto vault = connect(5722);
  // A task at 5722 byte by byte: the set list (one set, keys 1 and 3), the
  // mode, the flag, the pool sizes high word first.
  auto word = [](std::uint32_t w) {
    // Writes a word with its highest byte first; 30 becomes 00 00 00 1E.
    return std::string{static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8),
                       static_cast<char>(w)};
  };
  // A text is its length as a word and then its bytes, without filling up to a multiple of four:
  // "tname" takes 4 + 5 bytes.
  auto text = [&](const std::string& t) { return word(static_cast<std::uint32_t>(t.size())) + t; };
  // The ids, name and guid come first, then the storage area and the archive path, then status 2
  // and pool version 50.
  std::string body = word(30) + word(31) + word(32) + text("tname") + text("tguid") + text("tarea") + text("tarch") +
                     word(2) + word(50);
  // One set named "pkg" with two entries, each a key as a word and a value as text: 1 is "2" and 3
  // is "255".
  body += word(1) + text("pkg") + word(2) + word(1) + text("2") + word(3) + text("255");
  // After the sizes come the secondary group, the extra number 33 and, as the last word of the
  // reply, the status -5.
  body += word(4) + word(1) + word(1) + word(2) + word(0) + word(7) + text("tgroup") + word(33) + word(static_cast<std::uint32_t>(-5));
  service->setAnswers(DIVA::DIVA_GETTASKBYID, {ManagementService::raw(body)});
  DataObjects::TaskDataObject object;
  // The creation date has no counterpart in the task record, so the conversion must leave 77 in
  // place.
  object.creationDate = 77;
  object.extraText = "stale";
  EXPECT_EQ(-5, vault->GetTaskById(30, object));
  EXPECT_EQ(30u, object.id);
  EXPECT_EQ(31u, object.vaultId);
  EXPECT_EQ(32u, object.computerId);
  EXPECT_EQ("tname", object.name);
  EXPECT_EQ("tarch", object.archiveGroup);
  EXPECT_EQ("tguid", object.guid);
  EXPECT_EQ(2u, object.status);
  // Key 1 of the set says "2", but at 5722 the mode on the wire counts.
  EXPECT_EQ(4u, object.operatingMode);
  EXPECT_TRUE(object.extraFlag2);
  EXPECT_EQ("tarea", object.synchLocation);
  EXPECT_EQ("", object.extraText);  // the second storage area, which no reply carries
  EXPECT_EQ("tgroup", object.secondaryGroup);
  EXPECT_EQ(77, object.creationDate);
  ASSERT_EQ(1u, object.replicationProperties.size());
  EXPECT_EQ("pkg", object.replicationProperties.front().name);
  EXPECT_EQ((std::map<std::int32_t, std::string>{{1, "2"}, {3, "255"}}), object.replicationProperties.front().values);

  DIVAComputerTask got;
  // No new answer is set, so the same bytes are served again, this time into the wire record
  // itself.
  EXPECT_EQ(-5, vault->GetDivaTaskById(30, got));
  // 2^32 + 2 is far below 2^53, so the comparison as double is exact.
  EXPECT_EQ(VBigInt(0u, 1u).GetDouble() + 2, got.physicalPoolSize.GetDouble());
  EXPECT_EQ(7.0, got.usedPoolSize.GetDouble());
  EXPECT_EQ(33u, got.extraNumber);

  const DIVALocationComputer c = computer("c", 40);
  service->setAnswers(DIVA::DIVA_GETCOMPBYID, {values(with(computerWire(c, 5722), {"1"}))});
  DataObjects::ComputerDataObject computerObject;
  EXPECT_EQ(1, vault->GetComputerById(40, computerObject));
  // The numbers show where each id ends up: 40 is the id, 41 the location, 42 the agent type, and
  // 43, the storage location id, lands in extraValue.
  EXPECT_EQ((std::vector<std::string>{"40", "41", "chost", "csystem", "cdomain", "cip", "cos", "cosver",
                                      "cagentver", "42", "43", "carea", "cguid"}),
            (std::vector<std::string>{n(computerObject.id), n(computerObject.locationId), computerObject.hostName,
                                      computerObject.systemName, computerObject.domain, computerObject.networkAddress,
                                      computerObject.osType, computerObject.osVersion, computerObject.agentVersion,
                                      n(computerObject.agentType), n(computerObject.extraValue),
                                      computerObject.storageLocation, computerObject.guid}));
}

// All entries of a call travel as one block of bytes after their count. At 56 bytes each, 146
// entries make 8176 bytes and still fit, while 147 would make 8232 and are refused.
TEST_F(DIVAInterface2ComputersTest, ActivityEntriesFitOneByteBlock) {
  auto vault = connect();
  // Each entry carries its own index, so any of them can be recognised by its place in the block.
  auto entries = [](std::size_t count) {
    std::vector<VActivityEntry> out(count);
    for (std::size_t i = 0; i < count; ++i) {
      out[i].MakeConnectTimeEntry(VActivityEntry::TT_MOUNT, static_cast<std::uint32_t>(i));
      out[i].SetSynchInfo(9, static_cast<std::uint32_t>(i));
    }
    return out;
  };
  const std::vector<VActivityEntry> most = entries(146);
  EXPECT_EQ(1, vault->WriteTaskActivity(9, most));
  const auto argument = lastArgument(DIVA::DIVA_WRITE_TASK_ACTIVITY);
  ASSERT_EQ(3u, argument.size());
  EXPECT_EQ("9", argument[0]);
  EXPECT_EQ("146", argument[1]);
  ASSERT_EQ(8176u, argument[2].size());
  unsigned char serialized[VActivityEntry::kSerializedSize];
  most[145].serialize(serialized, sizeof serialized);
  // The last entry begins at byte 145 * 56 = 8120, and the rest of the block is exactly that
  // entry.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serialized), sizeof serialized), argument[2].substr(145 * 56));

  // No entries is not an error: the call still goes out, with count 0 and an empty block.
  EXPECT_EQ(1, vault->WriteTaskActivity(9, {}));
  EXPECT_EQ((std::vector<std::string>{"9", "0", ""}), lastArgument(DIVA::DIVA_WRITE_TASK_ACTIVITY));

  struct Case {
    std::size_t count;
    const char* text;
  };
  // 10001 entries would be too many bytes as well, so the other text shows that the number of
  // entries is checked before the size of the block.
  for (const Case& c : {Case{147, "Too many bytes for xdr"}, Case{10001, "Too many activity entries"}}) {
    SCOPED_TRACE(c.count);
    try {
      vault->WriteTaskActivity(9, entries(c.count));
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_STREQ(c.text, e.what());
    }
  }
  // Only the calls with 146 and with no entries were sent; both refusals came before sending.
  EXPECT_EQ(2u, callsOf(DIVA::DIVA_WRITE_TASK_ACTIVITY).size());
}

TEST_F(DIVAInterface2ComputersTest, AgentTypesUpToAHundred) {
  auto vault = connect();
  // Ids count from 1 and the names from 0, so the entry at index 99 has id 100 and the name
  // "type99".
  auto reply = [](std::uint32_t count) {
    std::string types;
    for (std::uint32_t i = 0; i < count; ++i)
      types += (i ? "\x1e" : "") + joined({n(i + 1), "type" + n(i), "desc" + n(i)}, '\x1f');
    return values({types, "1"});
  };
  service->setAnswers(DIVA::DIVA_ENUM_COMP_AGENT_TYPES, {reply(100)});
  auto types = std::make_unique<DIVA::DIVAAgentTypeList>();
  EXPECT_EQ(1, vault->EnumComputerAgentTypes(types.get()));
  EXPECT_EQ(100u, types->count);
  EXPECT_EQ(100u, types->types[99].id);
  EXPECT_EQ("type99", types->types[99].name);
  EXPECT_EQ("desc99", types->types[99].description);

  service->setAnswers(DIVA::DIVA_ENUM_COMP_AGENT_TYPES, {reply(101)});
  try {
    vault->EnumComputerAgentTypes(types.get());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ("too many agent types", e.what());
  }
  // The count is stored before the limit is checked. After the exception it is one more than the
  // list can hold and must not be used as a bound.
  EXPECT_EQ(101u, types->count);
}

// Simple calls send their one argument as it is. The lists are asked twice over: with first
// argument 0, which this version answers without a call, and with 1, which is sent.
TEST_F(DIVAInterface2ComputersTest, TextsIdsAndListShortcut) {
  auto vault = connect(5724, 5, 5, 0);
  EXPECT_EQ(1, vault->CreateTask("new task"));
  EXPECT_EQ(std::vector<std::string>{"new task"}, lastArgument(DIVA::DIVA_CREATETASK));
  EXPECT_EQ(1, vault->DeleteTask("old task"));
  EXPECT_EQ(std::vector<std::string>{"old task"}, lastArgument(DIVA::DIVA_DELETETASK));
  EXPECT_EQ(1, vault->SetTaskID(77));
  EXPECT_EQ(std::vector<std::string>{"77"}, lastArgument(DIVA::DIVA_SET_TASK_ID));

  std::list<DIVALocationComputer> computers{computer("old", 1)};
  std::list<DIVAComputerTask> tasks{task("old", 1)};
  EXPECT_EQ(0, vault->LocationComputerList(0, 1, &computers));
  EXPECT_TRUE(computers.empty());
  // The call before emptied the list, so an entry is put back; otherwise the next check for empty
  // would prove nothing.
  computers.push_back(computer("old", 1));
  EXPECT_EQ(0, vault->AccountComputerList(0, 1, &computers));
  EXPECT_TRUE(computers.empty());
  EXPECT_EQ(0, vault->ComputerTaskList(0, 1, &tasks));
  EXPECT_TRUE(tasks.empty());
  // The three zeros above could also have come from the service, so the recorded calls are checked
  // as well.
  EXPECT_TRUE(callsOf(DIVA::DIVA_COMPUTERLIST).empty() && callsOf(DIVA::DIVA_ACCOUNT_COMPUTERLIST).empty() &&
              callsOf(DIVA::DIVA_TASKLIST).empty());

  const DIVALocationComputer c1 = computer("a", 1), c2 = computer("b", 2);
  service->setAnswers(DIVA::DIVA_ACCOUNT_COMPUTERLIST,
                      {values({joined(computerWire(c1, 5724), '\x1f') + "\x1e" + joined(computerWire(c2, 5724), '\x1f'),
                               "3"})});
  computers = {computer("old", 1)};
  // The 3 is the status; the reply holds two records, which replace the old one.
  EXPECT_EQ(3, vault->AccountComputerList(1, 8, &computers));
  ASSERT_EQ(2u, computers.size());
  EXPECT_EQ(computerWire(c2, 5724), computerWire(computers.back(), 5724));
  EXPECT_EQ((std::vector<std::string>{"1", "8"}), lastArgument(DIVA::DIVA_ACCOUNT_COMPUTERLIST));
}

// Both asynchronous pairs share one window and are told apart by their message numbers, 1400 and
// 1401. Each pair runs as send, wait for the message, receive.
TEST_F(DIVAInterface2ComputersTest, AsynchronousTaskListThroughTheWindowQueue) {
  HWND window = platform::create_message_window();
  {
    auto vault = connect(5499, 5, 4, 0);
    std::list<DIVAComputerTask> tasks;
    std::list<DIVALocationComputer> computers;
    // Below 5500 both halves of each pair throw, and the checks at the end of the block show that
    // nothing was sent before the exception.
    EXPECT_THROW(vault->ComputerTaskListAsync(1, 3, window, 1400), DIVA::DIVAClient::DIVACommError);
    EXPECT_THROW(vault->ComputerTaskListReceive(tasks), DIVA::DIVAClient::DIVACommError);
    EXPECT_THROW(vault->LocationComputerListAsync(1, 3, window, 1400), DIVA::DIVAClient::DIVACommError);
    EXPECT_THROW(vault->LocationComputerListReceive(computers), DIVA::DIVAClient::DIVACommError);
    EXPECT_TRUE(callsOf(DIVA::DIVA_TASKLIST).empty());
    EXPECT_TRUE(callsOf(DIVA::DIVA_COMPUTERLIST).empty());
  }
  auto vault = connect(5724, 6, 0, 0);
  const DIVAComputerTask t = task("t", 30);
  service->setAnswers(DIVA::DIVA_TASKLIST, {values({joined(taskWire(t, 5724, "4"), '\x1f'), "6"})});
  vault->ComputerTaskListAsync(0, 32, window, 1400);
  MSG message{};
  // Receive may only be called once this message has arrived, since it is what announces the
  // reply.
  ASSERT_TRUE(platform::wait_message(window, &message, 10000));
  EXPECT_EQ(1400u, message.message);
  std::list<DIVAComputerTask> tasks{task("old", 1)};
  EXPECT_EQ(6, vault->ComputerTaskListReceive(tasks));
  ASSERT_EQ(1u, tasks.size());
  // The mode of the received record is passed in as the text, so a wrong mode fails the comparison
  // although taskWire does not read it from the record.
  EXPECT_EQ(taskWire(t, 5724, "4"), taskWire(tasks.front(), 5724, n(tasks.front().operatingMode)));
  EXPECT_EQ((std::vector<std::string>{"0", "32"}), lastArgument(DIVA::DIVA_TASKLIST));

  const DIVALocationComputer c = computer("c", 5);
  service->setAnswers(DIVA::DIVA_COMPUTERLIST, {values({joined(computerWire(c, 5724), '\x1f'), "2"})});
  vault->LocationComputerListAsync(1, 6, window, 1401);
  ASSERT_TRUE(platform::wait_message(window, &message, 10000));
  std::list<DIVALocationComputer> computers;
  // The same vault can start and collect a second list once the first has been received.
  EXPECT_EQ(2, vault->LocationComputerListReceive(computers));
  ASSERT_EQ(1u, computers.size());
  EXPECT_EQ(computerWire(c, 5724), computerWire(computers.front(), 5724));
  // The vault was given the window for its messages and is released before the window is
  // destroyed.
  vault.reset();
  platform::destroy_message_window(window);
}

}  // namespace
