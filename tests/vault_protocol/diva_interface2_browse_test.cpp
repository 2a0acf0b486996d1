// Safeset lists, secondary-location queries and browse lists through
// DIVAInterface2, against the stand-in management service in its own
// process.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "platform/window_messages.h"
#include "tests/support/management_api_test.h"
#include "tests/support/stand_in_values.h"
#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_storage_calls.h"

namespace {

using DIVA::DIVAFileEntry;
using DIVA::DIVATaskSafeset;
using vault_test::ManagementService;

using vault_test::joined;
using vault_test::values;
using vault_test::with;

// The sample has a value above 32 bits: StorageBytes is low word 6 and high word 1, that is
// 4294967302. The three other byte counts are left as constructed.
DIVATaskSafeset safeset() {
  DIVATaskSafeset s;
  s.state = 1;
  s.SynchNum = 12;
  s.SynchCmp = 3;
  s.SerialNumber = 4;
  s.fifthNumber = 5;
  s.StorageBytes = VBigInt(6u, 1u);
  s.Peripheral = 0x100;
  s.FileName = VFileName("S12", 8);
  s.RetentionOption = {1, 2, 3, 4, 5};
  s.IsEmbeddedOptimizedIndex = true;
  return s;
}
// The safeset's fields as the stand-in reads them at protocol v.
std::vector<std::string> safesetWire(const DIVATaskSafeset& s, std::uint32_t v) {
  // The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  auto n64 = [](const VBigInt& x) {
    return std::to_string((static_cast<std::uint64_t>(x.HiBits()) << 32) | x.LoBits());
  };
  // The sixth field is a fixed run of 40 zeros and is not read from s, so this writer fits only
  // records that leave that field as constructed.
  std::vector<std::string> out = {std::to_string(s.state),
                                  std::to_string(s.SynchNum),
                                  std::to_string(s.SynchCmp),
                                  std::to_string(s.SerialNumber),
                                  std::to_string(s.fifthNumber),
                                  std::string(40, '0'),
                                  n64(s.StorageBytes),
                                  n64(s.OriginalBytes),
                                  n64(s.TotalComprBytes),
                                  n64(s.DeltaComprBytes),
                                  std::to_string(s.Peripheral),
                                  s.FileName.GetPath(),
                                  std::to_string(s.FileName.GetNameSpace()),
                                  std::to_string(s.RetentionOption.on_generation),
                                  std::to_string(s.RetentionOption.on_retention),
                                  std::to_string(s.RetentionOption.nr_generation),
                                  std::to_string(s.RetentionOption.nr_retention),
                                  std::to_string(s.RetentionOption.of_retention)};
  // The flag is the last field and exists from 5716 on: 18 fields at 5715, 19 at 5716.
  if (v >= 5716) out.push_back(s.IsEmbeddedOptimizedIndex ? "1" : "0");
  return out;
}
// Only the path and the three credentials are set; the rest of the location stays as constructed.
StorageGroupsLocations::UNCStorageLocation share() {
  StorageGroupsLocations::UNCStorageLocation l;
  l.path = "\\\\srv\\secondary";
  l.credentials = {"user", "stored", "dom"};
  return l;
}
// What share() must look like as an argument: the path is second and the credentials are sixth to
// eighth. The other five values are not set by share() and are expected all the same.
const std::vector<std::string> kShareWire = {"1", "\\\\srv\\secondary", "4", "", "0", "user", "stored", "dom", "1"};

using DIVAInterface2BrowseTest = vault_test::ManagementApiTest;

// Runs on both sides of the 5716 gate, reading a safeset from a list and sending one back through
// both change calls.
TEST_F(DIVAInterface2BrowseTest, SafesetListsAndChangesByProtocolVersion) {
  for (std::uint32_t v : {5715u, 5716u}) {
    SCOPED_TRACE(v);
    auto vault = connect(v, 5, 4, 0);
    // The first page: the status the vault answers, 0 here.
    service->setAnswers(DIVA::DIVA_SAFESETLIST, {values({joined(safesetWire(safeset(), 5716)), "0"})});
    // Two entries are put in first, so a size of 1 afterwards shows that the list was replaced.
    std::list<DIVATaskSafeset> safesets(2);
    EXPECT_EQ(0, vault->TaskSafesetList(1, 40, &safesets));
    ASSERT_EQ(1u, safesets.size());
    EXPECT_EQ((std::vector<std::string>{"1", "40"}), lastArgument(DIVA::DIVA_SAFESETLIST));
    EXPECT_EQ(12u, safesets.front().SynchNum);
    // The answer is built with the flag for both versions, but at 5715 it must not reach the
    // record.
    EXPECT_EQ(v >= 5716, safesets.front().IsEmbeddedOptimizedIndex);

    DIVATaskSafeset changed = safeset();
    EXPECT_EQ(1, vault->ChangeTaskSafeset(&changed, 2));
    // The number passed beside the record follows the record's last field, so at 5715 it directly
    // follows the retention values.
    EXPECT_EQ(with(safesetWire(changed, v), {"2"}), lastArgument(DIVA::DIVA_CHANGESAFESET));
    EXPECT_EQ(1, vault->ChangeSecondaryTaskSafeset(&changed, 3));
    EXPECT_EQ(with(safesetWire(changed, v), {"3"}), lastArgument(DIVA::DIVAClient::kChangeSecondaryTaskSafeset));
  }
}

// The two procedures put the status on opposite sides of the records. In both cases a negative
// status is returned as it is, and the list still takes on what the reply holds.
TEST_F(DIVAInterface2BrowseTest, SecondaryLocationRepliesPutTheStatusApart) {
  auto vault = connect();
  // Procedure 152: the status first, then the pools.
  service->setAnswers(DIVA::DIVA_GET_SECONDARY_STORAGE_LOCATION_TASKS,
                      {values({"-1", ""}), values({"2", joined({"a", "b", "c", "d", "e"})})});
  std::list<DIVA::SecondaryPoolInfo> pools(3);
  // The two answers are used up in order. This first one has no pools, so the three entries put in
  // before must go.
  EXPECT_EQ(-1, vault->GetSecondaryStorageLocationTasks(share(), pools));
  EXPECT_TRUE(pools.empty());
  EXPECT_EQ(kShareWire, lastArgument(DIVA::DIVA_GET_SECONDARY_STORAGE_LOCATION_TASKS));
  // The 2 is the status and not a count: the reply holds a single pool of five texts.
  EXPECT_EQ(2, vault->GetSecondaryStorageLocationTasks(share(), pools));
  ASSERT_EQ(1u, pools.size());
  EXPECT_EQ("e", pools.front().text5);

  // Procedure 153: the safesets, then the status.
  service->setAnswers(
      DIVA::DIVA_GET_SECONDARY_STORAGE_LOCATION_SAFESETS,
      {values({joined({joined(safesetWire(safeset(), 5724)), joined(safesetWire(DIVATaskSafeset(), 5724))}, '\x1e'),
               "-7"})});
  std::list<DIVATaskSafeset> safesets(1);
  // Both records arrive despite the status -7; the second is one with nothing set.
  EXPECT_EQ(-7, vault->GetSecondaryStorageLocationSafesets(share(), safesets));
  ASSERT_EQ(2u, safesets.size());
  EXPECT_EQ("S12", safesets.front().FileName.GetPath());
  EXPECT_EQ(kShareWire, lastArgument(DIVA::DIVA_GET_SECONDARY_STORAGE_LOCATION_SAFESETS));

  // MoveCommand answers -1 by itself. The count of all calls is compared, so a call under any
  // procedure number would show.
  const std::size_t calls = service->calls().size();
  EXPECT_EQ(-1, vault->MoveCommand("a", "b", 1, 2));
  EXPECT_EQ(calls, service->calls().size());
}

TEST_F(DIVAInterface2BrowseTest, FileEntriesAndTheirRequests) {
  // The size 4294967305 is 2^32 + 9, so it must come back as high word 1 and low word 9.
  const std::vector<std::string> entry = {"f.dat", "8", "1", "2", "4294967305", "", ""};
  for (std::uint32_t v : {3299u, 3300u}) {
    SCOPED_TRACE(v);
    auto vault = connect(v);
    std::vector<std::string> wire = entry;
    // Before 3300 the fourth field is not on the wire. If it were still read, the size and the
    // texts after it would shift by one; secondNumber stays 0 instead.
    if (v < 3300) wire.erase(wire.begin() + 3);
    service->setAnswers(DIVA::DIVA_PATHLIST, {values({joined(wire), "5"})});
    std::list<DIVAFileEntry> entries(2);
    EXPECT_EQ(5, vault->PathList(1, VFileName("C:\\data", 8), &entries));
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("f.dat", entries.front().name.GetPath());
    EXPECT_EQ(v < 3300 ? 0u : 2u, entries.front().secondNumber);
    EXPECT_EQ(9u, entries.front().size.LoBits());
    EXPECT_EQ(1u, entries.front().size.HiBits());
    // A file name travels as two arguments, its path and then its name space.
    EXPECT_EQ((std::vector<std::string>{"1", "C:\\data", "8"}), lastArgument(DIVA::DIVA_PATHLIST));
  }

  auto vault = connect();
  std::list<DIVA::DIVAMountPointEntry> mounts;
  service->setAnswers(DIVA::DIVAClient::kMountPointList, {values({joined({"C:", "8"}), "1"})});
  EXPECT_EQ(1, vault->MountPointList(mounts));
  ASSERT_EQ(1u, mounts.size());
  EXPECT_EQ("C:", mounts.front().name.GetPath());
  // The method has no such parameters: all three arguments are supplied by the client itself.
  EXPECT_EQ((std::vector<std::string>{"1", "*.*", "8"}), lastArgument(DIVA::DIVAClient::kMountPointList));

  std::list<DIVAFileEntry> entries(1);
  // No answer is set for the next three lists. They are expected to return 1, and the entry put in
  // before must be gone.
  EXPECT_EQ(1, vault->FileList(3, "a", "b", entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ((std::vector<std::string>{"3", "a", "b"}), lastArgument(DIVA::DIVA_FILELIST));
  EXPECT_EQ(1, vault->ServerFileList(4, "p", "q", "r", "s", entries));
  EXPECT_EQ((std::vector<std::string>{"4", "p", "q", "r", "s"}), lastArgument(DIVA::DIVA_SRVFILELIST));
  EXPECT_EQ(1, vault->getTroubleShootingListByID(1, 6, 7, "t", &entries));
  EXPECT_EQ((std::vector<std::string>{"1", "6", "7", "t"}),
            lastArgument(DIVA::DIVAClient::kGetTroubleShootingListById));

  // An empty path is a text of length 0.
  EXPECT_EQ(1, vault->CreatePath(""));
  EXPECT_EQ(std::vector<std::string>{""}, lastArgument(DIVA::DIVA_CREATE_PATH));
  // The first 44 bytes come before the argument. What is left must be the four bytes of the length
  // 0 and nothing else.
  EXPECT_EQ(std::string(4, '\0'), callsOf(DIVA::DIVA_CREATE_PATH).back().raw.substr(44));
  // A null pointer is sent like an empty path.
  EXPECT_EQ(1, vault->CreatePath(nullptr));
  EXPECT_EQ(std::vector<std::string>{""}, lastArgument(DIVA::DIVA_CREATE_PATH));
}

// The list has room for a fixed number of entries, so the test goes up to that number and one
// beyond it.
TEST_F(DIVAInterface2BrowseTest, EncryptListHoldsAtMostFiveEntries) {
  auto vault = connect();
  std::vector<std::string> entries;
  for (int i = 0; i < 6; ++i)
    entries.push_back(joined({"n" + std::to_string(i), "k", "1", "2", "3", std::to_string(i)}));
  // Fields are joined with the default separator and whole entries with \x1e; this text holds the
  // entries n0 to n4.
  const std::string five = joined(std::vector<std::string>(entries.begin(), entries.begin() + 5), '\x1e');
  // The first call gets the five entries, the second all six.
  service->setAnswers(DIVA::DIVA_ENCRYPTLIST, {values({five, "1"}), values({joined(entries, '\x1e'), "1"})});
  DIVA::DIVAEncryptList list;
  EXPECT_EQ(1, vault->EncryptList(9, list));
  EXPECT_EQ(5u, list.count);
  EXPECT_EQ("n4", list.entries[4].first);
  // The last field of each entry is its own index, which shows that the entries kept their order.
  EXPECT_EQ(4u, list.entries[4].value4);
  EXPECT_EQ(std::vector<std::string>{"9"}, lastArgument(DIVA::DIVA_ENCRYPTLIST));
  try {
    vault->EncryptList(9, list);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ("Too many encryption entries", e.what());
  }
  // The count is stored before it is checked, so after the exception it says 6 although there is
  // room for five. It must not be used to walk the entries then.
  EXPECT_EQ(6u, list.count);
}

// The order is fixed: the Async call sends and names a window and a message, the message reports
// that the reply is there, and only then does Receive collect it on the same vault.
TEST_F(DIVAInterface2BrowseTest, AsynchronousPathListThroughTheWindowQueue) {
  // A 5.5 vault answers next pages itself, but the asynchronous form sends.
  auto vault = connect(5724, 5, 5, 0);
  HWND window = platform::create_message_window();
  service->setAnswers(DIVA::DIVA_PATHLIST, {values({joined({"x", "8", "1", "2", "3", "", ""}), "6"})});
  vault->PathListAsync(0, VFileName("D:\\", 8), window, 1400);
  MSG message{};
  // The wait ends after 10000 milliseconds, so a lost message fails the test and does not hang it.
  ASSERT_TRUE(platform::wait_message(window, &message, 10000));
  EXPECT_EQ(1400u, message.message);
  std::list<DIVAFileEntry> entries(3);
  // Receive gives the status from the reply, 6, and replaces the three entries put in before.
  EXPECT_EQ(6, vault->PathListReceive(entries));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("x", entries.front().name.GetPath());
  EXPECT_EQ((std::vector<std::string>{"0", "D:\\", "8"}), lastArgument(DIVA::DIVA_PATHLIST));

  // The other pair collects the same way.
  service->setAnswers(DIVA::DIVA_FILELISTBYID, {values({"", "7"})});
  vault->FileListByIDAsync(1, 2, 3, "t", window, 1401);
  ASSERT_TRUE(platform::wait_message(window, &message, 10000));
  // An empty list with status 7 also clears the entry left over from PathListReceive.
  EXPECT_EQ(7, vault->FileListByIDReceive(entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "t"}), lastArgument(DIVA::DIVA_FILELISTBYID));
  // The vault was given this window for its messages, so it is released while the window still
  // exists.
  vault.reset();
  platform::destroy_message_window(window);

  // Before 5500 nothing is read.
  vault = connect(5499);
  // No asynchronous call was made on this connection; the version alone makes Receive throw. The
  // exception is caught by hand because its reason is compared too.
  try {
    vault->PathListReceive(entries);
    ADD_FAILURE() << "no exception";
  } catch (const DIVA::DIVAClient::DIVACommError& e) {
    EXPECT_EQ("DIVA version must be >=5500 for asynchronous calls.", e.reason());
  }
}

}  // namespace
