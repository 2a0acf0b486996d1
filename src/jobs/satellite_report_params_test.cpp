/*
 * Saves report parameters to configuration files and checks both the raw words on disk and what
 * load() makes of them. paramsOf() reads the words without the class under test, so an error
 * shared by save() and load() would still show. The remaining checks cover case, rejected files
 * and removal.
 */
#include "jobs/satellite_report_params.h"

#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_file_persist_manager.h"
#include "jobs/repl_config_file.h"
#include "tests/support/config_file_testing.h"

namespace {

using namespace config_testing;
using DataObjects::SatelliteReportParams;

std::vector<std::string> paramsOf(const std::string& name) {
  ReplConfigFile file;
  file.open(name, false);
  return file.getParams();
}

// Returns the error text, or an empty string when loading succeeds. It always asks for removal, so
// a file that is still there afterwards shows that a failure deletes nothing.
std::string loadFailure(const std::string& name, SatelliteReportParams& params) {
  try {
    params.load(name, true);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

class SatelliteReportParamsTest : public ::testing::Test {
 protected:
  SatelliteReportParamsTest() { setUpConfigFiles(); }
  vault_test::SkippedSleeps sleeps_;
};

TEST_F(SatelliteReportParamsTest, SavesTheWordsInOrderAndLoadsThemBack) {
  SatelliteReportParams saved;
  saved.method = SatelliteReportParams::CrcComparison;
  saved.daysOrLastSafeset = 1;
  saved.scheduled = true;
  saved.email = "ops";
  saved.arguments = {"x"};
  // Set to a non-zero value so that the 0 found after loading proves it was not written.
  saved.reserved = 9;
  saved.save("sat.cfg");
  EXPECT_EQ(std::vector<std::string>(
                {"gensatreport", "-lastsafeset", "Scheduled=YES", "-diffmethod=crc", "emailto=ops", "x"}),
            paramsOf("sat.cfg"));

  SatelliteReportParams loaded;
  loaded.load("sat.cfg", true);
  EXPECT_EQ(SatelliteReportParams::CrcComparison, loaded.method);
  EXPECT_EQ(1, loaded.daysOrLastSafeset);
  EXPECT_TRUE(loaded.scheduled);
  EXPECT_EQ("ops", loaded.email);
  EXPECT_EQ(std::list<std::string>({"x"}), loaded.arguments);
  EXPECT_EQ(0, loaded.reserved);
  EXPECT_TRUE(posixExists(confDir() + "/sat.cfg"));  // scheduled: kept
}

TEST_F(SatelliteReportParamsTest, WordsAreReadWithoutRegardToCase) {
  struct Case {
    const char* word;
    std::int32_t method;
  } cases[] = {{"-DiffMethod=IDX", 1}, {"-diffmethod=Crc", 2}, {"-DIFFMETHOD=DATA", 3}, {"-diffmethod=none", 4}};
  // The first three words select a method. The last is not in the table, so it becomes an argument
  // and the method keeps its default of 4.
  for (const Case& c : cases) {
    // Written by hand, since save() would produce only its own spelling. In the file ^= and ^@
    // stand for = and @.
    std::ofstream(confDir() + "/mixed.cfg")
        << "Param_1 = GENSATREPORT\r\nParam_2 = " << VaultUtilities::ConfigFilePersistManager::encodeWord(c.word)
        << "\r\nParam_3 = EmailTo^=Ops^@corp\r\nParam_4 = scheduled^=yes\r\n";
    SatelliteReportParams loaded;
    loaded.load("mixed.cfg", false);
    EXPECT_EQ(c.method, loaded.method) << c.word;
    EXPECT_EQ("Ops@corp", loaded.email);
    EXPECT_TRUE(loaded.scheduled);
    EXPECT_EQ(c.method == 4 ? 1u : 0u, loaded.arguments.size()) << c.word;
  }
}

TEST_F(SatelliteReportParamsTest, LateReportIsSavedButCannotBeLoaded) {
  SatelliteReportParams late;
  late.method = SatelliteReportParams::LateSatellites;
  late.daysOrLastSafeset = 7;
  late.email = "ops";
  late.save("late.cfg");
  EXPECT_EQ(std::vector<std::string>({"late", "-days=7", "emailto=ops"}), paramsOf("late.cfg"));
  SatelliteReportParams loaded;
  EXPECT_EQ("Invalid configuration file for Satellite replication status report", loadFailure("late.cfg", loaded));
  EXPECT_TRUE(posixExists(confDir() + "/late.cfg"));  // nothing removed after a failure
  // A file that does not exist gives the same message as one of the wrong kind.
  EXPECT_EQ("Invalid configuration file for Satellite replication status report", loadFailure("missing.cfg", loaded));
}

TEST_F(SatelliteReportParamsTest, UnscheduledReportIsRemovedWhenAsked) {
  SatelliteReportParams once;
  // With default settings only the report word is written.
  once.save("once.cfg");
  EXPECT_EQ(std::vector<std::string>({"gensatreport"}), paramsOf("once.cfg"));
  SatelliteReportParams loaded;
  loaded.load("once.cfg", false);
  EXPECT_TRUE(posixExists(confDir() + "/once.cfg"));
  // The object is reused, but load() sets scheduled afresh, so only this file's words decide the
  // removal.
  loaded.load("once.cfg", true);
  EXPECT_FALSE(posixExists(confDir() + "/once.cfg"));
}

}  // namespace
