/*
 * Drives the configuration tree through a fixture whose root reports to a manager that logs each
 * callback as text. The tests build groups and values below the root, act on them, and compare the
 * log with the exact expected sequence, so a missing report fails as surely as a surplus one.
 * Where the setup itself reports, some tests clear the log first. Errors, deep copies and parent
 * links are checked beside the reports.
 */
#include "config/config_group.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using VaultUtilities::ConfigGroup;
using VaultUtilities::ConfigValue;

// Records every report as "<kind> <element name>".
class RecordingManager : public VaultUtilities::ConfigPersistManagerBase {
 public:
  ConfigGroup getConfig() override { return createConfigGroup(); }
  void onElementAdded(const ConfigValue& v) override { log.push_back("added value " + v.name()); }
  void onElementAdded(const ConfigGroup& g) override { log.push_back("added group " + g.name()); }
  void onElementChanged(const ConfigValue& v) override { log.push_back("changed value " + v.name()); }
  void onElementChanged(const ConfigGroup& g) override { log.push_back("changed group " + g.name()); }
  void onElementDeleted(const ConfigValue& v) override { log.push_back("deleted value " + v.name()); }
  void onElementDeleted(const ConfigGroup& g) override { log.push_back("deleted group " + g.name()); }
  std::vector<std::string> log;
};

class ConfigGroupTest : public testing::Test {
 protected:
  // The root keeps a bare pointer to the manager. The manager is declared first, so it is
  // destroyed after the root and the pointer stays good for the root's whole life.
  ConfigGroupTest() { root.persistManager(&manager); }
  RecordingManager manager;
  ConfigGroup root;
};

TEST_F(ConfigGroupTest, NamesMatchWithoutCaseAndDuplicatesAreRefused) {
  root.createValue("Port", std::string("80"));
  try {
    root.createValue("PORT", std::string("81"));
    FAIL() << "duplicate accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Attempt to create config value with duplicate name: PORT", error.what());
  }
  EXPECT_EQ("80", root.value("port").svalue());
  EXPECT_EQ(80, root.value("pOrT").ivalue());
  try {
    root.value("missing");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Unknown config value: missing", error.what());
  }
  // Neither the refused duplicate nor the failed lookup reports anything, and the logged name
  // keeps the spelling it was created with.
  EXPECT_EQ(std::vector<std::string>{"added value Port"}, manager.log);
}

TEST_F(ConfigGroupTest, GroupsAreAddedOnceAndLiveBesideValuesOfTheirName) {
  ConfigGroup& first = root["Repl"];
  // This lookup finds "Repl" and adds nothing, so `first` is still valid for the address
  // comparison.
  ConfigGroup& second = root["REPL"];
  EXPECT_EQ(&first, &second);
  root.createValue("repl", std::string("x"));
  EXPECT_TRUE(root.groupExists("repl"));
  EXPECT_TRUE(root.valueExists("Repl"));
  EXPECT_EQ((std::vector<std::string>{"added group Repl", "added value repl"}), manager.log);
}

TEST_F(ConfigGroupTest, ChangesReportThroughTheRootOnlyInsideAManagedTree) {
  root["a"]["b"].createValue("v", std::string("1"));
  // The line above reports three additions (a, b and v); they are dropped so that the final
  // comparison starts empty.
  manager.log.clear();

  root.value("w", std::string("dflt"));            // added
  root.value("w", std::string("other"));           // exists: nothing
  EXPECT_EQ("dflt", root.value("w").svalue());
  // The report climbs from v through b and a to the root, the only element here with a manager of
  // its own.
  root["a"]["b"].value("v").value(std::string("2"));  // changed
  root["a"]["b"].value("v").doc("note");
  root["a"].name("A");
  // Deleting an unknown name is silent: the expected log has no entry for it.
  root.deleteValue("nothing");
  root["A"]["b"].deleteValue("V");
  // The group still holds b, yet its deletion gives one report, for the named group alone.
  root.deleteGroup("a");
  EXPECT_EQ((std::vector<std::string>{"added value w", "changed value v", "changed value v", "changed group A",
                                      "deleted value v", "deleted group A"}),
            manager.log);
  EXPECT_FALSE(root.groupExists("a"));

  // No manager stands above this tree, so additions and changes work but go unreported; the log
  // keeps its six entries.
  ConfigGroup loose;
  loose["x"].createValue("y", std::string("z"));
  loose["x"].value("y").value(1);
  EXPECT_EQ(6u, manager.log.size());
}

TEST_F(ConfigGroupTest, ItemsOtherThanTextAreNoText) {
  root.createValue("n", 5);
  EXPECT_THROW(root.value("n").svalue(), boost::bad_any_cast);
  // ivalue goes through svalue, so even an item that is already an int is refused.
  EXPECT_THROW(root.value("n").ivalue(), boost::bad_any_cast);
  EXPECT_EQ(5, boost::any_cast<int>(root.value("n").value()));
}

TEST_F(ConfigGroupTest, CopiesAreDeepAndDetached) {
  root["g"].createValue("v", std::string("1"));
  root["g"]["inner"].createValue("w", std::string("2"));
  manager.log.clear();

  std::vector<ConfigGroup> groups = root.enumGroups();
  ASSERT_EQ(1u, groups.size());
  groups[0].value("v").value(std::string("changed"));
  groups[0]["inner"].value("w").doc("d");
  std::vector<ConfigValue> values = root["g"].enumValues();
  values[0].value(std::string("changed too"));
  EXPECT_EQ("1", root["g"].value("v").svalue());
  EXPECT_TRUE(manager.log.empty());

  // A copy's children name the copy as their parent, also after the source is gone.
  ConfigGroup* source = new ConfigGroup(root["g"]);
  ConfigGroup copy(*source);
  // With the source freed, a child still linked to it would fail the parent check below.
  delete source;
  EXPECT_EQ(&copy, copy["inner"].parent());
  // The right side lives inside the left, so the assignment must not destroy the old children
  // before it has taken their content. Afterwards w, once in inner, sits directly in `copy`.
  copy = copy["inner"];  // assigning a part of itself
  EXPECT_EQ("2", copy.value("w").svalue());
  EXPECT_EQ(&copy, copy.value("w").parent());
}

// Many additions move the groups held by value; reports still reach the root.
TEST_F(ConfigGroupTest, ParentLinksSurviveGrowingSequences) {
  ConfigGroup& first = root["g0"];
  first.createValue("v", std::string("x"));
  // Adds 49 groups beside g0. The vector may reallocate, so `first` is not used after this point
  // and g0 is looked up again.
  for (int i = 1; i < 50; ++i) root["g" + std::to_string(i)]["sub"].createValue("v", std::string("x"));
  manager.log.clear();
  root["g0"].value("v").value(std::string("y"));
  root["g7"]["sub"].value("v").value(std::string("y"));
  EXPECT_EQ((std::vector<std::string>{"changed value v", "changed value v"}), manager.log);
}

}  // namespace
