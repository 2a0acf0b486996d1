// Storage groups, storage paths, areas, devices and policies through
// DIVAInterface2, against the stand-in management service in its own
// process.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "tests/support/hex_text.h"
#include "tests/support/management_api_test.h"
#include "tests/support/stand_in_values.h"
#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_storage_calls.h"

namespace {

using namespace StorageGroupsLocations;
using vault_test::ManagementService;
using Answer = ManagementService::Answer;

using vault_test::joined;
using vault_test::values;

// Gives the four bytes of a number, highest first: the shifts are 24, 16, 8 and 0, so word(1) is
// 0, 0, 0, 1. The hand-made replies and the raw argument checks below are built from it.
std::string word(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i));
  return out;
}
// A counted text: its length as a word, then the bytes with no padding to a multiple of four.
// text("a") is therefore five bytes long and text("work") eight.
std::string text(const std::string& s) { return word(static_cast<std::uint32_t>(s.size())) + s; }

// The formatting policy and storage policy are set for every version, but locationWire shows them
// only from 5700. Below that they stay out of the comparison.
StorageLocation plain(const std::string& path) {
  StorageLocation l;
  l.path = path;
  l.readOnly = true;
  l.pathFormattingPolicy = 1;
  l.storagePolicy = "sp";
  return l;
}
// The flag is sent after the three credentials, so false here ends the record with "0" in
// locationWire.
UNCStorageLocation unc() {
  UNCStorageLocation l;
  l.path = "\\\\srv\\share";
  l.credentials = {"user", "stored-secret", "dom"};
  l.usesDefaultCredentials = false;
  return l;
}
RestStorageLocation rest() {
  RestStorageLocation l;
  l.path = "cloud:bucket";
  // The initialisers are in user, password, domain order, so "region" travels in the domain's
  // place. No default-credentials flag follows, unlike the UNC record.
  l.credentials = {"key", "token", "region"};
  return l;
}
RsmStorageLocation rsm() {
  RsmStorageLocation l;
  l.path = "rsm";
  l.rsmValue = 5;
  return l;
}

// A location's fields as the stand-in reads them at protocol v.
std::vector<std::string> locationWire(const StorageLocationWrapper& w, std::uint32_t v) {
  // The fields are appended in wire order, each gate adding or dropping some. A plain "C:\a" gives
  // path, 8, 1 at 5499; type, path, 1 at 5600; and type, path, 1, sp, 1 from 5700.
  std::vector<std::string> out;
  if (v >= 5500) out.push_back(std::to_string(w.getType()));
  out.push_back(w.path());
  // Below 5500 no type code is sent, and this fixed value, which does not come from the location,
  // sits between the path and the read-only flag.
  if (v < 5500) out.push_back("8");
  if (v >= 5700) out.insert(out.end(), {std::to_string(w.pathFormattingPolicy()), w.storagePolicy()});
  out.push_back(w.readOnly() ? "1" : "0");
  // The wrapper is read as its concrete kind only after getType has confirmed it. The REST and RSM
  // branches below have no version gate, so callers put those kinds into lists from 5500 on only.
  if (w.getType() == DataObjects::UncStorageLocation && v >= 5500) {
    const UNCStorageLocation& u = w;
    out.insert(out.end(), {u.credentials.user, u.credentials.password, u.credentials.domain,
                           u.usesDefaultCredentials ? "1" : "0"});
  }
  if (w.getType() == DataObjects::RestStorageLocation) {
    const RestStorageLocation& r = w;
    out.insert(out.end(), {r.credentials.user, r.credentials.password, r.credentials.domain});
  }
  if (w.getType() == DataObjects::RsmStorageLocation)
    out.push_back(std::to_string(static_cast<const RsmStorageLocation&>(w).rsmValue));
  return out;
}
// The record alone, as testUNC and testRest send it.
std::vector<std::string> recordWire(const StorageLocationWrapper& w, std::uint32_t v) {
  std::vector<std::string> out = locationWire(w, v);
  // The type code is the first field only from 5500. Erasing below that would take the path
  // instead.
  if (v >= 5500) out.erase(out.begin());
  return out;
}
std::string locationsWire(const std::vector<StorageLocationWrapper>& locations, std::uint32_t v) {
  std::vector<std::string> elements;
  // Separators nest: 0x1d between a location's fields and 0x1c between locations, inside groups
  // that use 0x1f between fields and 0x1e between groups. Sharing one between levels would make
  // the expected text ambiguous.
  for (const auto& l : locations) elements.push_back(joined(locationWire(l, v), '\x1d'));
  return joined(elements, '\x1c');
}
std::string poolWire(const PoolStorageGroup& g, std::uint32_t v) {
  return joined(
      {g.name, locationsWire(g.locations, v), std::to_string(g.minPoolUsage), std::to_string(g.poolFileSizeLimit)},
      '\x1f');
}

using DIVAInterface2StorageTest = vault_test::ManagementApiTest;

TEST_F(DIVAInterface2StorageTest, TypedLocationListsThroughTheStandIn) {
  // The versions sit around the gates in locationWire: 5499 and 5500 around the type code, 5600
  // and 5700 around the two policy fields. Each gets its own connection.
  for (std::uint32_t v : {5499u, 5500u, 5600u, 5700u}) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    PoolStorageGroup group("online");
    group.minPoolUsage = 70;
    group.poolFileSizeLimit = 256;
    group.locations = {plain("C:\\pool")};
    // Old vaults cannot read kinds apart: only plain locations go to them.
    if (v >= 5500) group.locations.insert(group.locations.end(), {unc(), rsm(), rest()});
    EXPECT_EQ(1, vault->SaveOnlineStorageGroups({group}));
    // Taken before the second save, which would then be the last call. The copy keeps the first
    // one's decoded arguments.
    const auto firstSave = service->calls().back();
    EXPECT_TRUE(firstSave.decoded);
    EXPECT_EQ((std::vector<std::string>{poolWire(group, v), "1"}), firstSave.argument);
    // The lower-case form differs only by the trailing 1.
    std::vector<PoolStorageGroup> groups{group};
    EXPECT_EQ(1, vault->saveOnlineStorageGroups(groups));
    // The stand-in reads the form with the 1 only, so its raw bytes compare.
    std::vector<std::string> saves;
    // The arguments begin 44 bytes into a recorded call, so what is kept here is the encoded
    // groups and, for the upper-case form, the word after them.
    for (const auto& call : service->calls())
      if (call.procedure == DIVA::DIVA_SAVE_ONLINE_STORAGE_GROUPS) saves.push_back(call.raw.substr(44));
    // The next line indexes size() - 2, which would wrap round to a huge index with fewer than two
    // saves, so the test has to stop here.
    ASSERT_LE(2u, saves.size());
    // Counting from the end picks this round's pair, the upper-case save and then the lower-case
    // one, whatever earlier calls the log still holds.
    const std::string& withOne = saves[saves.size() - 2];
    EXPECT_EQ(withOne.substr(0, withOne.size() - 4), saves.back());
    EXPECT_EQ(std::string("\0\0\0\1", 4), withOne.substr(withOne.size() - 4));

    // The same groups answered: decoded as sent, the caller's replaced.
    service->setAnswers(DIVA::DIVA_GET_ONLINE_STORAGE_GROUPS, {values({poolWire(group, v), "3"})});
    // Two old groups against one in the answer: appending would leave three and overwriting in
    // place would leave two, so the size of 1 below proves a replacement.
    std::vector<PoolStorageGroup> read{PoolStorageGroup("old"), PoolStorageGroup("older")};
    // The 3 is the status sent after the groups and is returned as it came; it is not the number
    // of groups, which is 1.
    EXPECT_EQ(3, vault->getOnlineStorageGroups(read));
    ASSERT_EQ(1u, read.size());
    // Both sides are written at v, so fields that v does not carry, such as the storage policy at
    // 5600, cannot make the comparison fail.
    EXPECT_EQ(poolWire(group, v), poolWire(read[0], v));
    EXPECT_EQ(256u, read[0].poolFileSizeLimit);
  }
}

TEST_F(DIVAInterface2StorageTest, PlainGroupsCarryAPolicyWordAt5600) {
  auto vault = connect(5600);
  StorageGroup archive("arch");
  archive.locations = {plain("D:\\a")};
  // The second group has no locations. Its policy word is expected as 4, while the first group's
  // is 1, the same value as its location's pathFormattingPolicy, which the location record itself
  // does not carry at 5600.
  std::vector<StorageGroup> groups{archive, StorageGroup("empty")};
  EXPECT_EQ(1, vault->saveArchiveStorageGroups(groups));
  EXPECT_EQ(joined({joined({"arch", locationsWire(archive.locations, 5600), "1"}, '\x1f'),
                    joined({"empty", "", "4"}, '\x1f')},
                   '\x1e'),
            lastArgument(DIVA::DIVA_SAVE_ARCHIVE_STORAGE_GROUPS).at(0));
  // The 9 fills the policy word's place. The read has to consume it, or the status 1 behind it
  // would be taken from the wrong position.
  service->setAnswers(DIVA::DIVA_GET_WORKAREA_STORAGE_GROUPS,
                      {values({joined({"work", locationsWire(archive.locations, 5600), "9"}, '\x1f'), "1"})});
  // The vector still holds the two groups that were saved, so the single group left afterwards
  // also shows that the read replaces them.
  EXPECT_EQ(1, vault->getWorkareaStorageGroups(groups));
  ASSERT_EQ(1u, groups.size());
  EXPECT_EQ("work", groups[0].name);
  EXPECT_EQ("D:\\a", groups[0].locations.at(0).path());
}

TEST_F(DIVAInterface2StorageTest, FailedCodingsLeaveTheCallerAndTheWireAsTheyWere) {
  auto vault = connect(5499);
  PoolStorageGroup group("g");
  // The plain location can be encoded at 5499 and the UNC one behind it cannot. The failure thus
  // comes when part of the arguments is already written, and still no call may reach the service.
  group.locations = {plain("C:\\a"), unc()};
  try {
    vault->SaveOnlineStorageGroups({group});
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(DIVA::RPCXDR::kUncBeforeVersionText, e.what());
  }
  EXPECT_TRUE(callsOf(DIVA::DIVA_SAVE_ONLINE_STORAGE_GROUPS).empty());

  // Answers are decoded at 5724 from here on, where a location starts with its type code.
  vault = connect(5724);
  struct Case {
    const char* name;
    std::string body;
    const char* text;
  };
  // One group "g" with one location: type code 0, path "p" and one more word. The bytes end there,
  // so decoding runs out of input.
  const std::string head = word(1) + text("g") + word(1) + word(0) + text("p") + word(0);
  const Case cases[] = {
      {"type code 3", word(1) + text("g") + word(1) + word(3) + text("p") + word(0) + word(1) + word(2) + word(1),
       DIVA::RPCXDR::kUnknownTypeCodeText},
      {"cut after the locations", head, "Overflow in xdr - possible version mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->setAnswers(DIVA::DIVA_GET_ONLINE_STORAGE_GROUPS, {ManagementService::raw(c.body)});
    std::vector<PoolStorageGroup> kept{PoolStorageGroup("kept")};
    try {
      // The lower-case form has to throw with the caller's group still in place, so nothing
      // decoded before the failure may show in kept.
      vault->getOnlineStorageGroups(kept);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_STREQ(c.text, e.what());
    }
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ("kept", kept[0].name);
    // The upper-case form has emptied the groups before the call.
    EXPECT_ANY_THROW(vault->GetOnlineStorageGroups(kept));
    // After the same bad answer the two forms differ: a caller of the upper-case one is left with
    // an empty list and not with its old groups.
    EXPECT_TRUE(kept.empty());
  }
}

TEST_F(DIVAInterface2StorageTest, SecondaryGroupsNeedAVaultFrom55) {
  // The arguments are the protocol version, then the vault's major, minor and build numbers.
  auto vault = connect(5499, 5, 4, 9);
  std::vector<PoolStorageGroup> groups{PoolStorageGroup("old")};
  EXPECT_EQ(1, vault->getSecondaryStorageGroups(groups));
  // No call is made, yet the old group is gone and the result is 1, so to the caller an older
  // vault looks like one without secondary groups.
  EXPECT_TRUE(groups.empty());
  EXPECT_TRUE(callsOf(DIVA::DIVA_GET_SECONDARY_STORAGE_GROUPS).empty());
  // From 5.5.0 the same result comes from a real call: the list is emptied by the service's
  // answer, and exactly one call is logged.
  vault = connect(5500, 5, 5, 0);
  groups = {PoolStorageGroup("old")};
  EXPECT_EQ(1, vault->getSecondaryStorageGroups(groups));
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(1u, callsOf(DIVA::DIVA_GET_SECONDARY_STORAGE_GROUPS).size());
}

// The secondary, archive and work-area groups: what each save and delete
// sends, what a read replaces, the service's own status and a refused reply.
TEST_F(DIVAInterface2StorageTest, SecondaryArchiveAndWorkareaGroupsSavedReadAndDeleted) {
  auto vault = connect();
  PoolStorageGroup secondary("second");
  secondary.minPoolUsage = 60;
  secondary.poolFileSizeLimit = 128;
  secondary.locations = {plain("E:\\s"), unc()};
  // The second group is left as its constructor makes it. poolWire reads the same defaults, so the
  // expected text needs no numbers for it.
  std::vector<PoolStorageGroup> pools{secondary, PoolStorageGroup("spare")};
  EXPECT_EQ(1, vault->saveSecondaryStorageGroups(pools));
  // Both groups travel in one argument, and no 1 follows them, unlike the upper-case save of the
  // online groups.
  EXPECT_EQ(
      std::vector<std::string>{joined({poolWire(secondary, 5724), poolWire(PoolStorageGroup("spare"), 5724)}, '\x1e')},
      lastArgument(DIVA::DIVA_SAVE_SECONDARY_STORAGE_GROUPS));
  service->setAnswers(DIVA::DIVA_SAVE_SECONDARY_STORAGE_GROUPS, {values({"-7"})});
  // A negative status is handed back unchanged and does not become an exception.
  EXPECT_EQ(-7, vault->saveSecondaryStorageGroups(pools));

  StorageGroup work("work");
  work.locations = {plain("F:\\w"), rsm()};
  std::vector<StorageGroup> plainGroups{work};
  EXPECT_EQ(1, vault->saveWorkareaStorageGroups(plainGroups));
  // At this protocol a plain group is its name and locations only; the policy word seen at 5600 is
  // gone.
  EXPECT_EQ(std::vector<std::string>{joined({"work", locationsWire(work.locations, 5724)}, '\x1f')},
            lastArgument(DIVA::DIVA_SAVE_WORKAREA_STORAGE_GROUPS));
  // Its raw bytes begin with one group, its name and its two locations.
  const std::string raw = callsOf(DIVA::DIVA_SAVE_WORKAREA_STORAGE_GROUPS).back().raw.substr(44);
  // Sixteen bytes are compared: 4 for the group count, 8 for the counted text "work" and 4 for the
  // location count.
  EXPECT_EQ(word(1) + text("work") + word(2), raw.substr(0, 4 + 8 + 4));

  // A read replaces the caller's groups with the answer, in its order.
  service->setAnswers(
      DIVA::DIVA_GET_ARCHIVE_STORAGE_GROUPS,
      {values(
          {joined({joined({"a1", locationsWire(work.locations, 5724)}, '\x1f'), joined({"a2", ""}, '\x1f')}, '\x1e'),
           "2"})});
  std::vector<StorageGroup> archive{StorageGroup("old")};
  EXPECT_EQ(2, vault->getArchiveStorageGroups(archive));
  ASSERT_EQ(2u, archive.size());
  EXPECT_EQ("a1", archive[0].name);
  ASSERT_EQ(2u, archive[0].locations.size());
  EXPECT_EQ("F:\\w", archive[0].locations[0].path());
  EXPECT_EQ(DataObjects::RsmStorageLocation, archive[0].locations[1].getType());
  EXPECT_EQ("a2", archive[1].name);
  // An empty locations field has to read as no locations at all, not as one location with empty
  // fields.
  EXPECT_TRUE(archive[1].locations.empty());
  EXPECT_TRUE(lastArgument(DIVA::DIVA_GET_ARCHIVE_STORAGE_GROUPS).empty());

  // The lambdas capture vault by reference because the loop below assigns a new connection to it.
  // A later entry then deletes through that new connection and not through the one the fault has
  // ended.
  const struct {
    std::uint32_t procedure;
    std::function<long(std::string)> remove;
  } deletes[] = {
      {DIVA::DIVA_DELETE_SECONDARY_STORAGE_GROUP, [&](std::string n) { return vault->deleteSecondaryStorageGroup(n); }},
      {DIVA::DIVA_DELETE_ARCHIVE_STORAGE_GROUP, [&](std::string n) { return vault->deleteArchiveStorageGroup(n); }},
      {DIVA::DIVA_DELETE_WORKAREA_STORAGE_GROUP, [&](std::string n) { return vault->deleteWorkareaStorageGroup(n); }},
  };
  for (const auto& d : deletes) {
    SCOPED_TRACE(d.procedure);
    EXPECT_EQ(1, d.remove("group one"));
    EXPECT_EQ(std::vector<std::string>{"group one"}, lastArgument(d.procedure));
    EXPECT_EQ(text("group one"), callsOf(d.procedure).back().raw.substr(44));
    service->setAnswers(d.procedure, {values({"0"})});  // the vault's refusal
    // A refusal is an ordinary result of 0. The fault set next is a failed call and has to throw
    // instead.
    EXPECT_EQ(0, d.remove("in use"));
    service->setAnswers(d.procedure, {ManagementService::fault({"accept=3"})});
    EXPECT_ANY_THROW(d.remove("x"));
    vault = connect();  // a fresh connection after the broken call
  }
}

TEST_F(DIVAInterface2StorageTest, AnswersTheClientInterprets) {
  auto vault = connect();
  // Only 0 and 1 have a meaning of their own. Values on either side of them, 7 and -1, both become
  // LocationUsageUnknown and are not treated as "has tasks" for being nonzero.
  const std::pair<std::int32_t, DIVA::DIVAInterface::DIVAInterface2::LocationUsageStatus> usages[] = {
      {0, DIVA::DIVAInterface::DIVAInterface2::LocationHasNoTasks},
      {1, DIVA::DIVAInterface::DIVAInterface2::LocationHasTasks},
      {7, DIVA::DIVAInterface::DIVAInterface2::LocationUsageUnknown},
      {-1, DIVA::DIVAInterface::DIVAInterface2::LocationUsageUnknown},
  };
  for (const auto& usage : usages) {
    SCOPED_TRACE(usage.first);
    service->setAnswers(DIVA::DIVA_RAID_LOCATION_HAS_TASKS, {values({std::to_string(usage.first), "why"})});
    // One answer serves both calls: the short overload drops the text, and the other one puts
    // "why" into detail.
    EXPECT_EQ(usage.second, vault->RaidLocationHasTasks("a", "b"));
    std::string detail;
    EXPECT_EQ(usage.second, vault->RaidLocationHasTasks("a", "b", detail));
    EXPECT_EQ("why", detail);
  }
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), lastArgument(DIVA::DIVA_RAID_LOCATION_HAS_TASKS));

  service->setAnswers(DIVA::DIVA_TEST_UNC, {values({"2"})});
  // The status is not tested for being nonzero: 2 gives false, and 1 further down gives true.
  EXPECT_FALSE(vault->testUNC(unc()));
  EXPECT_EQ(recordWire(unc(), 5724), lastArgument(DIVA::DIVA_TEST_UNC));
  service->setAnswers(DIVA::DIVA_TEST_UNC, {values({"1"})});
  EXPECT_TRUE(vault->testUNC(unc()));
  // The REST record's credentials as the vault takes them, no type code.
  EXPECT_TRUE(vault->testRest(rest()));
  EXPECT_EQ(recordWire(rest(), 5724), lastArgument(DIVA::DIVAClient::kTestRest));

  service->setAnswers(DIVA::DIVA_STORAGE_GROUP_IN_USE, {values({"-3"})});
  // A negative answer reads as in use, so the caller is not told that the group is free. This
  // differs from testUNC, where 2 reads as false.
  EXPECT_TRUE(vault->StorageGroupInUse("g"));
  EXPECT_EQ(1, vault->DeleteOnlineStorageGroup("g"));
  // A null name is accepted and goes out as an empty text, which the next check finds as the only
  // argument.
  EXPECT_EQ(1, vault->DeleteOnlineStorageGroup(nullptr));
  EXPECT_EQ(std::vector<std::string>{""}, lastArgument(DIVA::DIVA_DELETE_ONLINE_STORAGE_GROUP));

  // Of the five values the caller gets two: the fourth as the owner and the last as the result.
  // The owner is filled in although the result is -2.
  service->setAnswers(DIVA::DIVAClient::kGetFirstOwnerForGroup, {values({"0", "x", "y", "owner", "-2"})});
  std::string owner = "before";
  EXPECT_EQ(-2, vault->getFirstOwnerForGroup(4, "p", "q", owner));
  EXPECT_EQ("owner", owner);
  // The last argument is empty: the caller's "before" is not sent, so owner is an output only.
  EXPECT_EQ((std::vector<std::string>{"4", "p", "q", ""}), lastArgument(DIVA::DIVAClient::kGetFirstOwnerForGroup));
}

// Where each path operation puts the vault's answer, and when.
TEST_F(DIVAInterface2StorageTest, PathOperationsFillTheirOutArgumentsByTheirRules) {
  using Interface = DIVA::DIVAInterface::DIVAInterface2;
  // Each lambda makes its call and checks its own out arguments, since the signatures differ. The
  // loop only connects at the case's version, sets the answer and runs it.
  struct Case {
    const char* name;
    std::uint32_t version;
    std::uint32_t procedure;
    Answer answer;
    std::function<void(Interface&)> call;
  };
  // The third text's length promises more than comes.
  const std::string cut = word(3) + text("a") + text("b") + word(100);
  const Case cases[] = {
      {"format: -1 keeps the path", 5724, DIVA::DIVA_FORMAT_LOCATION, values({"new", "-1"}),
       [](Interface& vault) {
         // path goes both ways: "old" is sent with the call, and the answer's text replaces it
         // unless the result is -1.
         std::string path = "old";
         EXPECT_EQ(-1, vault.formatTaskLocation(7, path, DataObjects::SecondaryStorageGroup, true));
         EXPECT_EQ("old", path);
       }},
      {"format: 0 replaces it", 5724, DIVA::DIVA_FORMAT_LOCATION, values({"new", "0"}),
       [](Interface& vault) {
         std::string path = "old";
         EXPECT_EQ(0, vault.formatTaskLocation(7, path, DataObjects::SecondaryStorageGroup, true));
         EXPECT_EQ("new", path);
       }},
      {"task files: 1 copies all three", 5724, DIVA::DIVA_TASK_FILES_STORAGE_LOCS, values({"a", "b", "c", "1"}),
       [](Interface& vault) {
         // Three different letters make a mix-up visible: with the first two swapped the joined
         // text would be "bac".
         std::string a = "x", b = "y", c = "z";
         EXPECT_EQ(1, vault.getTaskFilesStorageLocations(3, a, b, c));
         EXPECT_EQ("abc", a + b + c);
       }},
      {"task files: 0 copies none", 5724, DIVA::DIVA_TASK_FILES_STORAGE_LOCS, values({"a", "b", "c", "0"}),
       [](Interface& vault) {
         std::string a = "x", b = "y", c = "z";
         EXPECT_EQ(0, vault.getTaskFilesStorageLocations(3, a, b, c));
         EXPECT_EQ("xyz", a + b + c);
       }},
      {"computer files: the first text only", 5724, DIVA::DIVA_GET_COMPUTER_FILES_STORAGE_LOCS,
       values({"first", "second", "third", "1"}),
       [](Interface& vault) {
         std::string location = "x";
         EXPECT_EQ(1, vault.getComputerFilesStorageLocation(3, location));
         EXPECT_EQ("first", location);
       }},
      // The area's slot holds the work path before 5700.
      {"new computer area at 5600", 5600, DIVA::DIVA_GET_NEW_COMPUTER_STORAGE_AREA,
       values({"0", "~", "0", "h", "s", "d", "ip", "os", "ver", "agent", "1", "D:\\area", "1"}),
       [](Interface& vault) {
         // "x" is replaced by an empty text although the answer contains D:\area, so at 5600 that
         // text must not be handed out as the area.
         std::string area = "x";
         EXPECT_EQ(1, vault.getNewComputerStorageArea(3, area));
         EXPECT_EQ("", area);
       }},
      {"new task areas at 5700", 5700, DIVA::DIVA_GET_NEW_TASK_STORAGE_AREAS,
       values({"1", "2", "3", "task", "guid", "D:\\area", "arch", "0", "50", "0", "0", "g", "0", "2"}),
       [](Interface& vault) {
         // Only the first argument is filled; the other two keep "y" and "z" even though the
         // result is 2.
         std::string a = "x", b = "y", c = "z";
         EXPECT_EQ(2, vault.getNewTaskStorageAreas(3, a, b, c));
         EXPECT_EQ("D:\\area", a);
         EXPECT_EQ("yz", b + c);
       }},
      {"task path: partly filled after a failure", 5724, DIVA::DIVAClient::kGetTaskPath, ManagementService::raw(cut),
       [](Interface& vault) {
         // The answer announces three texts, delivers "a" and "b" and breaks off in the third.
         // "old" is gone and the two remain, so the list is cleared first and filled while
         // reading.
         std::list<std::string> paths{"old"};
         EXPECT_ANY_THROW(vault.getTaskPath(3, paths));
         EXPECT_EQ((std::list<std::string>{"a", "b"}), paths);
       }},
      {"secondary paths: replaced whatever the status", 5724, DIVA::DIVA_GET_TASK_SAFESETS_SECONDARY_PATH,
       values({"p", "-4"}),
       [](Interface& vault) {
         // Three old entries against one answered show a replacement, and the result of -4 does
         // not prevent it.
         std::list<std::string> paths{"x", "y", "z"};
         EXPECT_EQ(-4, vault.GetTaskSafesetsSecondaryPath(3, 9, paths));
         EXPECT_EQ(std::list<std::string>{"p"}, paths);
       }},
      {"secondary paths: kept after a failure", 5724, DIVA::DIVA_GET_TASK_SAFESETS_SECONDARY_PATH,
       ManagementService::raw(cut),
       [](Interface& vault) {
         // The same bytes as for getTaskPath, with the opposite outcome: the caller's list changes
         // only once the whole reply has been read.
         std::list<std::string> paths{"x"};
         EXPECT_ANY_THROW(vault.GetTaskSafesetsSecondaryPath(3, 9, paths));
         EXPECT_EQ(std::list<std::string>{"x"}, paths);
       }},
      {"dump directory", 5724, DIVA::DIVAClient::kGetDumpDirectory, values({"D:\\dumps"}),
       [](Interface& vault) {
         // The answer is given as one text. The call still returns 1 and leaves the same 1 in
         // reply.number.
         DIVA::DIVATroubleShootingInfoReply reply;
         EXPECT_EQ(1, vault.getDumpDirectory(DIVA::DIVATroubleShootingInfoParam{"param"}, reply));
         EXPECT_EQ(1, reply.number);
         EXPECT_EQ("D:\\dumps", reply.text);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because the versions differ and some cases end in a broken
    // reply. The checks after the loop look at the last call of each procedure.
    auto vault = connect(c.version);
    service->setAnswers(c.procedure, {c.answer});
    c.call(*vault);
  }
  // The caller's flag goes first, false second, then the group type.
  EXPECT_EQ((std::vector<std::string>{"7", "old", "1", "0", "1"}), lastArgument(DIVA::DIVA_FORMAT_LOCATION));
  // Only the two numbers go out; the caller's list of paths is not part of the call.
  EXPECT_EQ((std::vector<std::string>{"3", "9"}), lastArgument(DIVA::DIVA_GET_TASK_SAFESETS_SECONDARY_PATH));
  EXPECT_EQ(std::vector<std::string>{"param"}, lastArgument(DIVA::DIVAClient::kGetDumpDirectory));
}

// Vaults from 5.5 send whole lists: a next-page call is answered here.
TEST_F(DIVAInterface2StorageTest, NextPagesOfPagedListsFromVaultsBefore55Only) {
  using Interface = DIVA::DIVAInterface::DIVAInterface2;
  // Each calls with the flag given and a list that held one entry; the
  // list's size after the call.
  struct Case {
    const char* name;
    std::uint32_t procedure;
    // The result comes back through the reference and the list size as the return value, so one
    // loop can check lists of different entry types.
    std::function<std::size_t(Interface&, unsigned, long&)> call;
  };
  const Case cases[] = {
      {"RAID areas", DIVA::DIVA_RAIDAREASETTINSLIST,
       [](Interface& vault, unsigned flag, long& result) {
         std::list<DIVA::DIVARaidAreaSettings> list(1);
         result = vault.RaidAreaSettingsList(flag, &list);
         return list.size();
       }},
      {"archive areas", DIVA::DIVA_ARCHIVEAREASETTINSLIST,
       [](Interface& vault, unsigned flag, long& result) {
         std::list<DIVA::DIVAArchiveAreaSettings> list(1);
         result = vault.ArchiveAreaSettingsList(flag, &list);
         return list.size();
       }},
      {"devices", DIVA::DIVA_GETDEVICES,
       [](Interface& vault, unsigned flag, long& result) {
         std::list<DIVA::DIVADeviceEntry> list(1);
         result = vault.GetDevices(flag, 1, 2, &list);
         return list.size();
       }},
      {"safesets", DIVA::DIVA_SAFESETLIST,
       [](Interface& vault, unsigned flag, long& result) {
         std::list<DIVA::DIVATaskSafeset> list(1);
         result = vault.TaskSafesetList(flag, 4, &list);
         return list.size();
       }},
      {"paths", DIVA::DIVA_PATHLIST,
       [](Interface& vault, unsigned flag, long& result) {
         std::list<DIVA::DIVAFileEntry> list(1);
         result = vault.PathList(flag, VFileName("C:\\", 8), &list);
         return list.size();
       }},
      {"files by id", DIVA::DIVA_FILELISTBYID,
       [](Interface& vault, unsigned flag, long& result) {
         std::list<DIVA::DIVAFileEntry> list(1);
         result = vault.FileListByID(flag, 1, 2, "x", &list);
         return list.size();
       }},
      {"troubleshooting files", DIVA::DIVAClient::kGetTroubleShootingListById,
       [](Interface& vault, unsigned flag, long& result) {
         std::list<DIVA::DIVAFileEntry> list(1);
         result = vault.getTroubleShootingListByID(flag, 1, 2, "x", &list);
         return list.size();
       }},
  };
  // Both vaults speak protocol 5724 and differ only in their version, 5.4.9 against 5.5.0, so it
  // is the vault's version that decides who answers.
  const struct {
    std::uint32_t major, minor, build;
    bool answersItself;
  } vaults[] = {{5, 4, 9, false}, {5, 5, 0, true}};
  for (const auto& v : vaults) {
    auto vault = connect(5724, v.major, v.minor, v.build);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (v.answersItself ? " on 5.5.0" : " on 5.4.9"));
      service->setAnswers(c.procedure, {values({"", "0"})});
      // The checks below count from here, so calls made earlier, for instance to the other vault,
      // do not matter.
      const std::size_t before = callsOf(c.procedure).size();
      // A value that neither path returns, so the 0 checked below must have been written by the
      // call.
      long result = -5;
      // Flag 0 asks for the next page. The list is emptied and the result is 0 on both vaults;
      // only the number of calls tells them apart.
      EXPECT_EQ(0u, c.call(*vault, 0, result));
      EXPECT_EQ(0, result);
      EXPECT_EQ(before + (v.answersItself ? 0 : 1), callsOf(c.procedure).size());
      // A first page is always asked for.
      EXPECT_EQ(0u, c.call(*vault, 1, result));
      // With before at 0, the older vault has logged 1 call and then 2, the newer one 0 and then
      // 1.
      EXPECT_EQ(before + (v.answersItself ? 1 : 2), callsOf(c.procedure).size());
      EXPECT_EQ("1", lastArgument(c.procedure).at(0));
    }
  }
}

TEST_F(DIVAInterface2StorageTest, AreasPoliciesAndStorageManagementSettings) {
  // 5714 is the last protocol with the short policy record, which is checked further down before
  // the test reconnects at 5715.
  auto vault = connect(5714);
  // The RAID area's flag is one byte each way.
  EXPECT_EQ(1, vault->SetRaidAreaSettings(DIVA::DIVARaidAreaSettings{"a", true, 7}));
  const auto set = callsOf(DIVA::DIVA_SETRAIDAREASETTINS).back();
  // Ten bytes: the length word, "a", a one-byte flag and the word 7. A flag sent as a full word
  // would make thirteen. The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(std::string("\0\0\0\1a\1\0\0\0\7", 10), set.raw.substr(44));
  // The literals are split after each separator because a hex escape takes every hex digit that
  // follows: "\x1f1" in one piece would not be 0x1f and then "1".
  service->setAnswers(DIVA::DIVA_RAIDAREASETTINSLIST, {values({"b\x1f"
                                                               "1\x1f"
                                                               "9\x1e"
                                                               "c\x1f"
                                                               "0\x1f"
                                                               "3",
                                                               "2"})});
  std::list<DIVA::DIVARaidAreaSettings> areas;
  EXPECT_EQ(2, vault->RaidAreaSettingsList(1, &areas));
  ASSERT_EQ(2u, areas.size());
  EXPECT_TRUE(areas.front().flag);
  EXPECT_EQ(3u, areas.back().value);
  // A failure part-way leaves the areas read before it.
  service->setAnswers(DIVA::DIVA_RAIDAREASETTINSLIST,
                      {ManagementService::raw(word(2) + text("d") + "\x01" + word(9) + word(100))});
  // The reply promises two areas, gives "d" whole and breaks off in the second one's name. The two
  // areas from the earlier read are gone, so the list is cleared before it is filled.
  EXPECT_ANY_THROW(vault->RaidAreaSettingsList(1, &areas));
  ASSERT_EQ(1u, areas.size());
  EXPECT_EQ("d", areas.front().area);

  // Policies: five fields to 5714, nine from 5715.
  DataObjects::StoragePolicyDataObject policy;
  policy.id = 2;
  policy.absoluteUsageSize = 100;
  policy.relativeUsageSize = 80;
  policy.minFreeSpace = 10;
  policy.name = "pol";
  // With this flag and allowFileType3 set, the four fields added at 5715 read 1, 0, 0, 1, which
  // shows their order as well as their presence.
  policy.restrictFileTypes = true;
  policy.allowFileType3 = true;
  EXPECT_EQ(1, vault->setStoragePolicies({policy}));
  EXPECT_EQ(std::vector<std::string>{"2\x1f"
                                     "100\x1f"
                                     "80\x1f"
                                     "10\x1f"
                                     "pol"},
            lastArgument(DIVA::DIVA_SET_STORAGE_POLICIES));
  vault = connect(5715);
  service->setAnswers(DIVA::DIVA_IS_STORAGE_POLICY_IN_USE, {values({"3"})});
  // The answer's number is returned as it is, not reduced to true or false.
  EXPECT_EQ(3, vault->isStoragePoliciesInUse({policy}));
  EXPECT_EQ(std::vector<std::string>{"2\x1f"
                                     "100\x1f"
                                     "80\x1f"
                                     "10\x1f"
                                     "pol\x1f"
                                     "1\x1f"
                                     "0\x1f"
                                     "0\x1f"
                                     "1"},
            lastArgument(DIVA::DIVA_IS_STORAGE_POLICY_IN_USE));
  service->setAnswers(DIVA::DIVA_GET_STORAGE_POLICIES, {values({"5\x1f"
                                                                "0\x1f"
                                                                "0\x1f"
                                                                "0\x1f"
                                                                "p5\x1f"
                                                                "1\x1f"
                                                                "1\x1f"
                                                                "0\x1f"
                                                                "0",
                                                                "-1"}),
                                                        ManagementService::raw(word(1) + word(6))});
  // Two old policies against one answered. The result is -1, and the list is still replaced.
  std::vector<DataObjects::StoragePolicyDataObject> policies{policy, policy};
  EXPECT_EQ(-1, vault->getStoragePolicies(policies));
  ASSERT_EQ(1u, policies.size());
  EXPECT_EQ("p5", policies[0].name);
  // The four flags in the first answer are 1, 1, 0, 0, so allowFileType1 is the one right after
  // restrictFileTypes.
  EXPECT_TRUE(policies[0].allowFileType1);
  // A short reply leaves them.
  EXPECT_ANY_THROW(vault->getStoragePolicies(policies));
  ASSERT_EQ(1u, policies.size());
  // The second answer ends after a count of 1 and the id 6. Still finding 5 here shows that the
  // half-read policy did not reach the caller.
  EXPECT_EQ(5u, policies[0].id);

  // The result comes before the three values.
  service->setAnswers(DIVA::DIVAClient::kGetStorageMgmtSettings, {values({"-2", "4", "5", "6"})});
  DIVA::DIVAStorageMgmtSettingsReply reply;
  // The first value is both returned and stored in reply.result, and the other three are filled in
  // even when it is negative.
  EXPECT_EQ(-2, vault->getStorageMgmtSettings(reply));
  EXPECT_EQ(-2, reply.result);
  // The values become the digits of one number, 4 * 100 + 5 * 10 + 6, so any exchange between them
  // changes the sum.
  EXPECT_EQ(456u, reply.value1 * 100 + reply.value2 * 10 + reply.value3);
  EXPECT_EQ(1, vault->setStorageMgmtSettings(DIVA::DIVAStorageMgmtSettingsParam{8, 9}));
  EXPECT_EQ((std::vector<std::string>{"8", "9"}), lastArgument(DIVA::DIVAClient::kSetStorageMgmtSettings));
}

}  // namespace
