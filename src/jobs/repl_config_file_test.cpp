/*
 * Exercises the numbered parameter file on real files in a test configuration directory:
 * numbering, reopening, gaps, removal and use before opening. A small subclass exposes the
 * protected adding step, so the tests can check the number it returns.
 */
#include "jobs/repl_config_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/config_file_testing.h"

namespace {

using namespace config_testing;

// Opens the protected step to the test.
class ParamFile : public ReplConfigFile {
 public:
  using ReplConfigFile::AddEntry;
};

class ReplConfigFileTest : public ::testing::Test {
 protected:
  ReplConfigFileTest() { setUpConfigFiles(); }
  vault_test::SkippedSleeps sleeps_;
};

TEST_F(ReplConfigFileTest, ParametersAreNumberedFromOneAndSkipEmptyTexts) {
  ParamFile file;
  ASSERT_TRUE(file.create("report.cfg"));
  EXPECT_EQ(0, file.AddEntry(""));
  file.AddObject("emailto=ops", "");
  file.AddObject("-days=", 7u);
  // The empty text used no number: "emailto=ops", "-days=" and "7" took 1 to 3, which leaves 4.
  EXPECT_EQ(4, file.AddEntry("last"));
  EXPECT_EQ(std::vector<std::string>({"emailto=ops", "-days=", "7", "last"}), file.getParams());
  file.close();
  const std::string text = vault_test::file_contents(confDir() + "/report.cfg");
  EXPECT_NE(std::string::npos, text.find("Param_4 = last")) << text;
  EXPECT_EQ(std::string::npos, text.find("Param_5")) << text;
}

TEST_F(ReplConfigFileTest, ReopeningCountsOnAndKeepsValuesAlreadyThere) {
  ParamFile file;
  file.create("keep.cfg");
  file.AddEntry("one");
  file.AddEntry("two");
  // Not truncated: the count goes on and an existing Param_1 keeps its text.
  ParamFile other;
  other.open("keep.cfg", false);
  // A new object counts from 0, so "new" is aimed at Param_1. That number is returned although the
  // stored "one" stays.
  EXPECT_EQ(1, other.AddEntry("new"));
  EXPECT_EQ(std::vector<std::string>({"one", "two"}), other.getParams());
  file.open("keep.cfg", false);
  // This object had already added two texts, and reopening does not reset its count, so the next
  // number is 3.
  EXPECT_EQ(3, file.AddEntry("three"));
  EXPECT_EQ(std::vector<std::string>({"one", "two", "three"}), file.getParams());
  // Truncated: the file starts empty.
  file.create("keep.cfg");
  EXPECT_TRUE(file.getParams().empty());
}

TEST_F(ReplConfigFileTest, ReadingStopsAtTheFirstGapAndRemoveDeletes) {
  // Param_3 stands ahead of Param_2 to show that the number decides the order, and the missing
  // Param_4 hides Param_5.
  std::ofstream(confDir() + "/gap.cfg") << "Param_1 = a\r\nParam_3 = c\r\nParam_2 = b\r\nParam_5 = e\r\n";
  ReplConfigFile file;
  file.open("gap.cfg", false);
  EXPECT_EQ(std::vector<std::string>({"a", "b", "c"}), file.getParams());
  file.remove();
  EXPECT_FALSE(posixExists(confDir() + "/gap.cfg"));
}

TEST_F(ReplConfigFileTest, AddingBeforeOpeningIsRefused) {
  ParamFile file;
  // An empty text is skipped before the check for an open file, so only the non-empty one below
  // throws.
  EXPECT_EQ(0, file.AddEntry(""));
  try {
    file.AddEntry("x");
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Configuration file hasn't opened yet", error.what());
  }
}

}  // namespace
