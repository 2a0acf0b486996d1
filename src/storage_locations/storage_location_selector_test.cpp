// The selectors on drives whose free space the test fixes: the selection
// frame and its report, the quotas, and the strategies.

#include "storage_locations/storage_location_selector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "platform/file_system.h"
#include "storage_locations/storage_location_selectors.h"
#include "tests/support/selector_fixture.h"

namespace StorageGroupsLocations {
namespace {

using DataObjects::StoragePolicyDataObject;
using Database = vault_test::StoragePolicyDatabase;

using vault_test::kGiB;
constexpr std::uint64_t kMiB = 1048576ull;

StorageLocationWrapper share(const std::string& path) {
  UNCStorageLocation unc;
  unc.path = path;
  unc.usesDefaultCredentials = false;
  unc.credentials.splitDomainAndUser("DOM\\backup");
  return StorageLocationWrapper(unc);
}

StorageLocationWrapper location(const std::string& path, const std::string& policy = "", bool readOnly = false) {
  return vault_test::plainLocation(path, policy, readOnly);
}

// The free space differs per drive so that list order (D, E, F) and order by free space (E, F, D)
// can be told apart. Tests change single drives through disk when they need an edge.
class SelectorTest : public vault_test::SelectorFixture {
 protected:
  void SetUp() override {
    SelectorFixture::SetUp();
    disk("D:\\", 10 * kGiB, 100 * kGiB);
    disk("E:\\", 20 * kGiB, 100 * kGiB);
    disk("F:\\", 15 * kGiB, 100 * kGiB);
  }
  // ASSERT_TRUE returns from this helper alone; the calling test goes on after a failed override.
  static void disk(const std::string& root, std::uint64_t freeBytes, std::uint64_t total) {
    ASSERT_TRUE(platform::set_disk_space_override(root, freeBytes, total));
  }
  // No file type is given, so policies don't split the locations into preferred ones and others,
  // and the strategy alone decides. A failed selection comes out as an exception.
  template <typename Selector>
  std::string select(Selector& selector, std::uint64_t required,
                     DataObjects::StorageGroupType type = DataObjects::OnlineStorageGroup) {
    return selector.selectStorageLocation(1234, required, policy, type, StoragePolicyDataObject::NoFileType, nullptr)
        .GetPath();
  }
  // The report's lines after its header.
  std::vector<std::string> reportRows() {
    batutil_FlushLog();
    std::vector<std::string> rows;
    bool inReport = false;
    for (const std::string& line : fileLines(batutil_GetLogName())) {
      if (line.find("PhysicalSize    PhysicalFree") != std::string::npos) {
        // Stays true to the end of the log, so longer lines logged after the report count as rows
        // too. Call this right after the failing selection.
        inReport = true;
      } else if (inReport && line.size() > 12) {
        rows.push_back(line.substr(12));  // behind the message code
      }
    }
    return rows;
  }

  vault_test::RefusingShares policy;
  const std::vector<StorageLocationWrapper> three = {location("D:\\Pool\\"), location("E:\\Pool\\"),
                                                     location("F:\\Pool\\")};
};

// Sizes in a policy are in MiB, the relative limit is in percent. Each case sets the drive afresh
// and checks the space left together with the rule that decided it, which the selector keeps as
// kind and value.
TEST_F(SelectorTest, QuotasOfThePolicyLimitTheAvailableSpace) {
  GreedyStorageLocationSelector selector;
  Database::add("Min").minFreeSpace = 10240;
  Database::add("Absolute").absoluteUsageSize = 95 * 1024;
  Database::add("Relative").relativeUsageSize = 50;
  StoragePolicyDataObject& both = Database::add("Both");
  both.minFreeSpace = 5 * 1024;        // leaves 5 GiB of 10
  both.absoluteUsageSize = 95 * 1024;  // also leaves 5 GiB: the earlier rule stays
  // Min: 8 GiB free is below the 10 to keep, so the result is 0 and not a wrapped number.
  // Absolute: 100 GiB less 10 free is 90 used, and 95 allowed leaves 5. Relative: half of 1000 is
  // 500, 400 are used, so 100 remain.
  struct Case {
    const char* policy;
    std::uint64_t freeBytes, total, available;
    std::uint32_t kind, value;
  } cases[] = {
      {"Min", 8 * kGiB, 100 * kGiB, 0, 1, 10240},
      {"Min", 12 * kGiB, 100 * kGiB, 2 * kGiB, 1, 10240},
      {"Absolute", 10 * kGiB, 100 * kGiB, 5 * kGiB, 2, 95 * 1024},
      {"Relative", 600, 1000, 100, 3, 50},
      {"Both", 10 * kGiB, 100 * kGiB, 5 * kGiB, 1, 5 * 1024},
      {"Unknown", 10 * kGiB, 100 * kGiB, 10 * kGiB, 0, 0},
  };
  for (const Case& c : cases) {
    disk("D:\\", c.freeBytes, c.total);
    std::uint64_t freeBytes = 0, total = 0;
    EXPECT_EQ(c.available,
              selector.getAvailableDiskSpace(location("D:\\Pool\\", c.policy), true, freeBytes, total, nullptr))
        << c.policy;
    EXPECT_EQ(c.freeBytes, freeBytes);
    EXPECT_EQ(c.kind, selector.getQuotaKind()) << c.policy;
    EXPECT_EQ(c.value, selector.getQuotaValue()) << c.policy;
  }
  // A policy that can't be loaded limits nothing: its case gets the full 10 GiB with kind 0 and
  // leaves this line in the log.
  EXPECT_EQ(1u, countLogged("Failed to load storage policy Unknown from the data base, ignoring the policy"));
  EXPECT_EQ("Min Free Disk Space  = 10GB", StorageLocationSelector::quotaText(1, 10240));
  EXPECT_EQ("Max Disk Space Usage = 50% ", StorageLocationSelector::quotaText(3, 50));
  // A kind without a text of its own, here 9, reads as no quota. The trailing blanks are part of
  // the text.
  EXPECT_EQ("No Quota specified         ", StorageLocationSelector::quotaText(9, 0));
}

TEST_F(SelectorTest, MinimumFreeWorkSpaceAndFileTypes) {
  GreedyStorageLocationSelector selector;
  sys_setconfignum("MinimumFreeWorkSpace", 5000);
  std::string information;
  // 4 GiB is 4096 MB and below the 5000 set; 5 GiB is 5120 MB and passes, which must also clear
  // the text of the failed call.
  EXPECT_FALSE(selector.hasMinimumFreeWorkSpace(4 * kGiB, information));
  EXPECT_EQ("Physical Free Space is below 5000MB", information);
  EXPECT_TRUE(selector.hasMinimumFreeWorkSpace(5 * kGiB, information));
  EXPECT_TRUE(information.empty());
  sys_setconfignum("MinimumFreeWorkSpace", 5);
  // A setting of 5 doesn't lower the limit below 100 MB, and one byte less than that already
  // fails.
  EXPECT_FALSE(selector.hasMinimumFreeWorkSpace(100 * kMiB - 1, information));
  EXPECT_EQ("Physical Free Space is below 100MB", information);

  EXPECT_EQ(StoragePolicyDataObject::DataFileType, selector.getFileType("x.PF"));
  EXPECT_EQ(StoragePolicyDataObject::DataFileType, selector.getFileType("a.b.pf"));
  EXPECT_EQ(StoragePolicyDataObject::NoFileType, selector.getFileType("nodot"));
  EXPECT_EQ(StoragePolicyDataObject::NoFileType, selector.getFileType("x.unknown"));
}

TEST_F(SelectorTest, PreferredLocationsAreTriedFirst) {
  StoragePolicyDataObject& indexOnly = Database::add("IndexOnly");
  indexOnly.restrictFileTypes = true;
  indexOnly.allowFileType1 = true;
  FirstOnlyStorageLocationSelector selector;
  // D's policy restricts file types, while E has no policy and admits them all. The .pf file goes
  // to E although D comes first; for the .dat file D is preferred too and wins by its place in the
  // list.
  selector.init({location("D:\\Pool\\", "IndexOnly"), location("E:\\Pool\\")});
  EXPECT_EQ(
      "E:\\Pool\\",
      selector.selectStorageLocation(1, 1, policy, DataObjects::OnlineStorageGroup, std::string("file.pf"), nullptr)
          .GetPath());
  EXPECT_EQ(
      "D:\\Pool\\",
      selector.selectStorageLocation(1, 1, policy, DataObjects::OnlineStorageGroup, std::string("file.dat"), nullptr)
          .GetPath());
  // The others come after every preferred one failed.
  disk("E:\\", 0, 100 * kGiB);
  // E, the one preferred location, has 0 bytes available now, so the choice falls back to D
  // although its policy doesn't admit the type.
  EXPECT_EQ("D:\\Pool\\", selector
                              .selectStorageLocation(1, 1, policy, DataObjects::OnlineStorageGroup,
                                                     StoragePolicyDataObject::DataFileType, nullptr)
                              .GetPath());
}

// The locations whose policy admits a file type, in the selector's order;
// a policy that restricts no types admits every one.
TEST_F(SelectorTest, PreferredLocationsOfEachFileType) {
  StoragePolicyDataObject& indexOnly = Database::add("IndexOnly");
  indexOnly.restrictFileTypes = true;
  indexOnly.allowFileType1 = true;
  StoragePolicyDataObject& dataOnly = Database::add("DataOnly");
  dataOnly.restrictFileTypes = true;
  dataOnly.allowFileType2 = true;
  FirstOnlyStorageLocationSelector selector;
  selector.init({location("D:\\Pool\\", "IndexOnly"), location("E:\\Pool\\"), location("F:\\Pool\\", "DataOnly")});
  // A restricting policy shuts out the types it doesn't allow, so log files are left with E alone.
  // NoFileType is shut out by neither policy.
  const struct {
    StorageLocationSelector::FileType type;
    std::vector<std::string> paths;
  } cases[] = {
      {StoragePolicyDataObject::IndexFileType, {"D:\\Pool\\", "E:\\Pool\\"}},
      {StoragePolicyDataObject::DataFileType, {"E:\\Pool\\", "F:\\Pool\\"}},
      {StoragePolicyDataObject::LogFileType, {"E:\\Pool\\"}},
      {StoragePolicyDataObject::NoFileType, {"D:\\Pool\\", "E:\\Pool\\", "F:\\Pool\\"}},
  };
  for (const auto& c : cases) {
    std::vector<StorageLocationWrapper> out{location("C:\\Kept\\")};
    selector.getPrefereedLocations(c.type, out);
    std::vector<std::string> paths;
    for (const StorageLocationWrapper& l : out) paths.push_back(l.path());
    std::vector<std::string> expected{"C:\\Kept\\"};  // appended to what the caller holds
    expected.insert(expected.end(), c.paths.begin(), c.paths.end());
    EXPECT_EQ(expected, paths) << static_cast<int>(c.type);
  }
  // Policies given to the selector replace the database's: one of the
  // same name (in any case) that restricts nothing, none for the others.
  StoragePolicyDataObject open;
  open.id = 9;
  open.name = "indexonly";
  // D now finds the open policy despite the different case. DataOnly is gone with the replaced
  // set, so F restricts nothing any more.
  selector.setStoragePolicies({open});
  std::vector<StorageLocationWrapper> out;
  selector.getPrefereedLocations(StoragePolicyDataObject::LogFileType, out);
  EXPECT_EQ(3u, out.size());
}

TEST_F(SelectorTest, NoWritableLocationAndTheOutOfStorageReport) {
  GreedyStorageLocationSelector selector;
  selector.init({location("D:\\Pool\\", "", true), location("E:\\Pool\\", "", true)});
  // When every location is read-only, the failure is a different exception from running out of
  // space, and no usage report is logged.
  try {
    select(selector, 1);
    ADD_FAILURE();
  } catch (const VaultOutOfStorageException&) {
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ("Failed to allocate storage location, no writable location exists", error.what());
  }
  EXPECT_TRUE(reportRows().empty());

  Database::add("Min").minFreeSpace = 10240;
  // One location for each reason to refuse: read-only, quota used up (8 GiB free under a minimum
  // of 10), and unreachable. The report keeps them in list order.
  selector.init({location("D:\\Pool\\", "", true), location("E:\\Pool\\", "Min"), share("\\\\srv\\share\\Pool\\")});
  disk("E:\\", 8 * kGiB, 100 * kGiB);
  EXPECT_THROW(select(selector, 1), VaultOutOfStorageException);
  const std::vector<std::string> rows = reportRows();
  ASSERT_EQ(3u, rows.size());
  // The sizes are 0 because a read-only location is turned away before its drive is measured.
  EXPECT_EQ(
      "     0.0GB           0.0GB          0.0GB        RO     N/A             N/A                            "
      "Location is ReadOnly      D:\\Pool\\",
      rows[0]);
  EXPECT_EQ(
      "   100.0GB           8.0GB          0.0GB        RW     Min             Min Free Disk Space  = 10GB    "
      "No space available for vault usage      E:\\Pool\\",
      rows[1]);
  EXPECT_EQ(
      "     0.0GB           0.0GB          0.0GB        RW     N/A             No Quota                       "
      "Failed to connect      \\\\srv\\share\\Pool\\",
      rows[2]);
}

TEST_F(SelectorTest, GreedyTakesTheMostFreeAndRecordsItsAllocation) {
  GreedyStorageLocationSelector selector;
  selector.init(three);
  EXPECT_EQ("E:\\Pool\\", select(selector, 6 * kGiB));
  // E has 14 GiB left for this table now, F 15.
  EXPECT_EQ("F:\\Pool\\", select(selector, 6 * kGiB));
  // Equal space: the earlier one.
  GreedyStorageLocationSelector another;
  another.init({location("D:\\Pool\\"), location("E:\\Pool\\")});
  disk("D:\\", 20 * kGiB, 100 * kGiB);
  // Both selectors share one table. Without the wait, D could still count with its old 10 GiB,
  // which is enough for one byte and forces no new query; E would then win with 14.
  sys_sleep(400);  // fresh samples
  EXPECT_EQ("D:\\Pool\\", select(another, 1));
  // An exact fit is taken; nothing is never chosen, not even for 0 bytes.
  disk("F:\\", 0, 100 * kGiB);
  GreedyStorageLocationSelector full;
  full.init({location("F:\\Pool\\")});
  sys_sleep(400);
  // 0 available isn't less than 0 required, so the size check lets this through. The location
  // still can't be chosen, since it would have to beat a best of 0.
  EXPECT_THROW(select(full, 0), VaultOutOfStorageException);
  disk("F:\\", 3 * kGiB, 100 * kGiB);
  sys_sleep(400);
  EXPECT_EQ("F:\\Pool\\", select(full, 3 * kGiB));
}

TEST_F(SelectorTest, GreedyIgnoresQuotasOutsideTheOnlineGroupAndWhenOptimizing) {
  Database::add("Min").minFreeSpace = 20 * 1024;
  GreedyStorageLocationSelector selector;
  selector.init({location("D:\\Pool\\", "Min")});
  // The policy keeps 20 GiB free and the drive has 10, so the quota leaves nothing.
  EXPECT_THROW(select(selector, 1), VaultOutOfStorageException);
  EXPECT_EQ("D:\\Pool\\", select(selector, 1, DataObjects::SecondaryStorageGroup));
  // The flag lifts the quota for the online group too, so the selection that threw above now
  // succeeds.
  g_applyOptimizeStoragePolicy = true;
  EXPECT_EQ("D:\\Pool\\", select(selector, 1));
}

TEST_F(SelectorTest, RoundRobinGoesOnFromTheLastChoice) {
  RoundRobinStorageLocationSelector selector;
  selector.init(three);
  std::vector<std::string> chosen;
  for (int i = 0; i < 4; ++i) chosen.push_back(select(selector, kGiB));
  // The cursor starts at 0 and moves before it tests, so the first answer is the second location.
  EXPECT_EQ((std::vector<std::string>{"E:\\Pool\\", "F:\\Pool\\", "D:\\Pool\\", "E:\\Pool\\"}), chosen);
  RoundRobinStorageLocationSelector copy(selector);
  // The copy takes over the cursor at E and goes on with F instead of starting anew.
  EXPECT_EQ("F:\\Pool\\", select(copy, kGiB));
}

TEST_F(SelectorTest, AnExactFitIsRefusedByRoundRobinAndFirstOnly) {
  disk("D:\\", 3 * kGiB, 100 * kGiB);
  RoundRobinStorageLocationSelector roundRobin;
  roundRobin.init({location("D:\\Pool\\")});
  EXPECT_THROW(select(roundRobin, 3 * kGiB), VaultOutOfStorageException);
  FirstOnlyStorageLocationSelector firstOnly;
  firstOnly.init({location("D:\\Pool\\"), location("E:\\Pool\\")});
  EXPECT_EQ("E:\\Pool\\", select(firstOnly, 3 * kGiB));
  EXPECT_EQ("D:\\Pool\\", select(firstOnly, 3 * kGiB - 1));
  // The one line comes from the round robin failure. First only turned D down as well, but it
  // found E, and a successful selection writes no report. 3221225472 is 3 GiB in bytes.
  EXPECT_EQ(1u, countLogged("Required Space 3221225472 is more than the available space for vault usage"));
}

TEST_F(SelectorTest, RandomAnswersOnlyWritableConnectedLocations) {
  RandomStorageLocationSelector selector;
  selector.init({location("D:\\Pool\\", "", true), share("\\\\srv\\share\\Pool\\"), location("E:\\Pool\\")});
  // One of three locations is usable, so ten even draws would all miss it in about 2 of 100
  // selections. The walk through the list after the draws makes the answer certain.
  for (int i = 0; i < 5; ++i) EXPECT_EQ("E:\\Pool\\", select(selector, 1));
  selector.init({location("D:\\Pool\\", "", true), share("\\\\srv\\share\\Pool\\")});
  EXPECT_THROW(select(selector, 1), VaultOutOfStorageException);
}

}  // namespace
}  // namespace StorageGroupsLocations
