/*
 * Runs Schedule against a real Schedule.cfg in the test configuration directory. The tests write
 * the file as raw text or through a store, then compare either its bytes or the loaded entries,
 * which shown() turns into one string each. Failing stores are checked from both sides: the
 * exception comes, and the earlier file is unchanged. The fixture sets up the configuration files
 * before each test, so a test starts by writing the content it needs.
 */
#include "jobs/replication_schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/power_loss.h"
#include "tests/support/config_file_testing.h"
#include "tests/support/file_contents.h"
#include "tests/support/log_lines.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Replication::Schedule;

std::string schedulePosix() { return config_testing::confDir() + "/Schedule.cfg"; }

// Uses EXPECT because googletest's ASSERT macros need a function returning void. A pattern that
// does not parse fails the test, but an entry still comes back.
ScheduleEntry made(const std::string& pattern, const std::string& command, const std::string& description = "",
                   bool enabled = true) {
  ScheduleEntry entry;
  EXPECT_EQ(1, pln_str2crn(&entry.cron, pattern.c_str()));
  entry.command = command;
  entry.description = description;
  entry.enabled = enabled;
  return entry;
}

// "command|description|+" per entry ("-" when disabled).
std::vector<std::string> shown(const std::vector<ScheduleEntry>& entries) {
  std::vector<std::string> out;
  for (const ScheduleEntry& entry : entries) {
    // The cron pattern is printed from its parsed form, so the result can differ from the file's
    // text: "25-L" is shown as "25-LAST".
    char cron[PLN_CRON_TEXT_SIZE] = "";
    pln_crn2str(cron, &entry.cron);
    out.push_back(std::string(cron) + " " + entry.command + "|" + entry.description + "|" +
                  (entry.enabled ? "+" : "-"));
  }
  return out;
}

class ScheduleFileTest : public ::testing::Test {
 protected:
  void SetUp() override { config_testing::setUpConfigFiles(); }

  static void writeFile(const std::string& text) { vault_test::write_file(schedulePosix(), text); }
  static std::string fileText() { return vault_test::file_contents(schedulePosix()); }

  std::vector<std::string> loaded(const std::string& filter = "") {
    std::vector<ScheduleEntry> entries;
    schedule.loadEntries(entries, filter);
    return shown(entries);
  }

  // Runs the call with stdout captured and returns what it logged without the line prefixes.
  // googletest allows one capture at a time, so calls must not be nested.
  template <typename Call>
  static std::string logged(Call call) {
    testing::internal::CaptureStdout();
    call();
    return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  }

  Schedule schedule;
};

// Each row is a file's raw text and the entries it must load as. An entry without a "#@@" line
// gets its command as description, which is why "a.cmd" often appears twice in the expected text.
TEST_F(ScheduleFileTest, FileCases) {
  using Lines = std::vector<std::string>;
  // Rows holding zero bytes pass their length, since a plain literal would end at the first zero:
  // 16 bytes for the first line, 1 for the zero and 16 for the second line make 33. The row
  // without the first line end has 32, the one with two zeros 34.
  const struct {
    std::string text;
    Lines expected;
  } rows[] = {
      {"", {}},
      {"# only\n#comments\r\n\n", {}},
      {"0/2/*/*/1-5 backup.cmd\n#@@Nightly\n1/3/*/*/* other.cmd -x\n",
       {"0/2/*/*/1-5 backup.cmd|Nightly|+", "1/3/*/*/* other.cmd -x|other.cmd -x|+"}},
      // The last line without a line end is not loaded.
      {"0/2/*/*/* a.cmd\n1/3/*/*/* b.cmd", {"0/2/*/*/* a.cmd|a.cmd|+"}},
      {"#!! 0/3/1/1/0 run.cmd\n", {"0/3/1/1/0 run.cmd|run.cmd|-"}},
      {"#!!   5/3/25-L/12/1 run.cmd\r\n", {"5/3/25-LAST/12/1 run.cmd|run.cmd|-"}},
      // A description of blanks only; comments between entry and description.
      {"0/2/*/*/* a.cmd\r\n#@@   \r\n", {"0/2/*/*/* a.cmd|a.cmd|+"}},
      {"0/2/*/*/* a.cmd\n# note\n\n  #@@Desc  here \n", {"0/2/*/*/* a.cmd|Desc  here |+"}},
      {"0/2/*/*/* a.cmd\n#@@Last line", {"0/2/*/*/* a.cmd|Last line|+"}},
      // One zero byte after an entry is stepped over; one in place of its
      // line end ends the text there.
      {std::string("0/2/*/*/* a.cmd\n\0"
                   "1/3/*/*/* b.cmd\n",
                   33),
       {"0/2/*/*/* a.cmd|a.cmd|+", "1/3/*/*/* b.cmd|b.cmd|+"}},
      {std::string("0/2/*/*/* a.cmd\n\0\0"
                   "1/3/*/*/* b.cmd\n",
                   34),
       {"0/2/*/*/* a.cmd|a.cmd|+"}},
      {std::string("0/2/*/*/* a.cmd\0"
                   "1/3/*/*/* b.cmd\n",
                   32),
       {}},
      // Parsing stops at the first entry without a command.
      {"0/2/*/*/* a.cmd\n0/2/*/*/*\n1/3/*/*/* b.cmd\n", {"0/2/*/*/* a.cmd|a.cmd|+"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    writeFile(row.text);
    EXPECT_EQ(loaded(), row.expected);
  }
  // The filter ignores case and compares the whole description, so it picks "Nightly" and
  // "nightLY" and leaves out the third entry, whose description is its own command.
  writeFile("0/2/*/*/1-5 backup.cmd\n#@@Nightly\n1/3/*/*/* other.cmd\n#@@nightLY\n2/3/*/*/* third.cmd\n");
  EXPECT_EQ(loaded("NIGHTLY"), (Lines{"0/2/*/*/1-5 backup.cmd|Nightly|+", "1/3/*/*/* other.cmd|nightLY|+"}));
}

TEST_F(ScheduleFileTest, SizeLimits) {
  const std::string line = "0/2/*/*/* a.cmd\n";
  // One long comment line fills the file up to the last entry: 131072 - 16 = 131056 bytes, the
  // final one a line end, then 16 bytes of entry. That is exactly the limit and must load.
  std::string text(Schedule::MAX_FILE_SIZE - line.size(), '#');
  text.back() = '\n';
  text += line;
  writeFile(text);
  EXPECT_EQ(loaded().size(), 1u);
  // A single byte over the limit is refused by size alone, though it is only an empty line.
  writeFile(text + "\n");
  try {
    loaded();
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ("Vault schedule file is too large", error.what());
  }

  // Stores that cannot be written leave the earlier file as it was.
  writeFile(line);
  // 131072 / 32 = 4096 entries of 56 bytes each (51 for the command line, 5 for "#@@d" and its
  // line end) come to 229376 bytes, well past the limit.
  std::vector<ScheduleEntry> many(Schedule::MAX_FILE_SIZE / 32, made("0/2/*/*/*", std::string(40, 'c'), "d"));
  try {
    schedule.storeAllEntries(many);
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_STREQ("Could not save schedule: too many entries", error.what());
  }
  EXPECT_EQ(line, fileText());
  // The second entry has a command but a default cron value, which cannot be turned into text. The
  // valid entry before it must not reach the file either.
  std::vector<ScheduleEntry> noMinute{made("0/2/*/*/*", "a.cmd"), ScheduleEntry()};
  noMinute[1].command = "b.cmd";
  EXPECT_THROW(schedule.storeAllEntries(noMinute), std::runtime_error);
  EXPECT_EQ(line, fileText());
  // Neither failed store may leave its temporary file behind.
  EXPECT_NE(0, ::access((schedulePosix() + ".tmp").c_str(), F_OK));
}

// Checks the exact bytes as well as the loaded entries. A disabled entry gets the "#!! " prefix, a
// description equal to the command is still written, and an empty one gets no line, so it loads
// back as the command.
TEST_F(ScheduleFileTest, StoredEntriesLoadBack) {
  writeFile("");
  const std::vector<ScheduleEntry> entries{made("0/2/*/*/1-5", "backup.cmd", "Nightly"),
                                           made("0/3/1/1/0", "run.cmd", "run.cmd", false),
                                           made("15/*/L/*/*", "month end.cmd")};
  schedule.storeAllEntries(entries);
  EXPECT_EQ(fileText(),
            "0/2/*/*/1-5 backup.cmd\n#@@Nightly\n#!! 0/3/1/1/0 run.cmd\n#@@run.cmd\n15/*/LAST/*/* month end.cmd\n");
  EXPECT_EQ(loaded(), (std::vector<std::string>{"0/2/*/*/1-5 backup.cmd|Nightly|+", "0/3/1/1/0 run.cmd|run.cmd|-",
                                                "15/*/LAST/*/* month end.cmd|month end.cmd|+"}));
}

// A schedule whose flush failed replaces nothing.
TEST_F(ScheduleFileTest, AFailedFlushFailsTheSaveAndKeepsTheFile) {
  const std::string before = "0/2/*/*/* a.cmd\n#@@A\n";
  writeFile(before);
  // File syncs now fail with EIO, so the store must throw before its rename.
  platform::power_loss::fail_file_syncs(EIO, -1);
  EXPECT_ANY_THROW(schedule.storeAllEntries({made("0/1/*/*/*", "b.cmd")}));
  // Ends the injected failure before the checks. EXPECT_ANY_THROW does not leave the test when it
  // fails, so this line is still reached and later tests are not affected.
  platform::power_loss::reset();
  EXPECT_EQ(before, fileText());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(config_testing::confDir())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(1, std::count(left.begin(), left.end(), "Schedule.cfg"));
  // The trailing dot matches the temporary file "Schedule.cfg.tmp" but not the schedule file
  // itself.
  for (const std::string& name : left) EXPECT_EQ(std::string::npos, name.find("Schedule.cfg.")) << name;
}

TEST_F(ScheduleFileTest, LineBreaksInTextsAreRefusedAndTheFileKept) {
  const std::string before = "0/2/*/*/* a.cmd\n#@@A\n";
  writeFile(before);
  // One case each for a CR in the command, an LF in the description and a zero byte in the
  // command. The last passes its length, 5 + 1 + 1 = 7, so that the text does not end at the zero.
  const std::vector<std::vector<ScheduleEntry>> refused{
      {made("0/1/*/*/*", "b.cmd\r0/0/*/*/* evil.cmd")},
      {made("0/1/*/*/*", "b.cmd", "desc\n0/0/*/*/* evil.cmd")},
      {made("0/1/*/*/*", std::string("b.cmd\0x", 7))},
  };
  for (const auto& entries : refused) {
    EXPECT_THROW(schedule.storeAllEntries(entries), std::invalid_argument);
    EXPECT_THROW(schedule.storeReplicationEntries(entries, ""), std::invalid_argument);
    EXPECT_EQ(before, fileText());
  }
}

TEST_F(ScheduleFileTest, ReplicationEntriesReplacedOthersKeptInOrder) {
  // Two of the five are replication entries: the second, despite its capitals, and the fourth by
  // its prefix. The other three must keep their order.
  const std::vector<ScheduleEntry> start{
      made("0/1/*/*/*", "a.cmd", "first"),
      made("0/2/*/*/*", "repl.cmd", "REPLICATE VAULT"),
      made("0/3/*/*/*", "b.cmd", "second"),
      made("0/4/*/*/*", "sat.cmd", "Replication satellite vault 7"),
      made("0/5/*/*/*", "c.cmd", "Replicate vault soon"),  // not a replication entry
  };
  writeFile("");
  schedule.storeAllEntries(start);
  // An empty description replaces every replication entry. Satellite 7 goes although the new
  // entries name only satellite 9.
  schedule.storeReplicationEntries({made("0/6/*/*/*", "new1.cmd", Schedule::REPLICATION_DESC_1TO1),
                                    made("0/7/*/*/*", "new2.cmd", "Replication satellite vault 9")},
                                   "");
  EXPECT_EQ(loaded(),
            (std::vector<std::string>{"0/1/*/*/* a.cmd|first|+", "0/3/*/*/* b.cmd|second|+",
                                      "0/5/*/*/* c.cmd|Replicate vault soon|+", "0/6/*/*/* new1.cmd|Replicate vault|+",
                                      "0/7/*/*/* new2.cmd|Replication satellite vault 9|+"}));
  // By description: only those entries go.
  schedule.storeReplicationEntries({made("0/8/*/*/*", "b2.cmd", "second")}, "SECOND");
  // Still five: "second" was removed and its replacement appended, so it moves from the middle to
  // the end.
  EXPECT_EQ(loaded().size(), 5u);
  EXPECT_EQ(loaded().back(), "0/8/*/*/* b2.cmd|second|+");
  // Nothing to store: nothing happens.
  const std::string text = fileText();
  schedule.storeReplicationEntries({}, "");
  EXPECT_EQ(text, fileText());
}

TEST_F(ScheduleFileTest, DeletingASatellitesEntry) {
  writeFile("");
  // Ids 70 and 7 share a prefix, and 7 occurs twice in different case. The first call must remove
  // only b.cmd, the earlier of the two matches.
  schedule.storeAllEntries({made("0/1/*/*/*", "a.cmd", "Replication satellite vault 70"),
                            made("0/2/*/*/*", "b.cmd", "replication satellite VAULT 7"),
                            made("0/3/*/*/*", "c.cmd", "Replication satellite vault 7")});
  std::string log = logged([&] { schedule.deleteScheduleEntryForSatellite(7); });
  EXPECT_NE(std::string::npos, log.find("QOLT-I-0001    Deleting schedule entry: Replication satellite vault 7\n"))
      << log;
  EXPECT_EQ(loaded(), (std::vector<std::string>{"0/1/*/*/* a.cmd|Replication satellite vault 70|+",
                                                "0/3/*/*/* c.cmd|Replication satellite vault 7|+"}));
  // Removes the remaining entry for 7, so that the next call finds none and must log that and
  // leave the file's text as it is.
  schedule.deleteScheduleEntryForSatellite(7);
  const std::string text = fileText();
  log = logged([&] { schedule.deleteScheduleEntryForSatellite(7); });
  EXPECT_NE(std::string::npos, log.find("QOLT-I-0001    Schedule entry not found: Replication satellite vault 7\n"))
      << log;
  EXPECT_EQ(text, fileText());
  EXPECT_EQ(loaded().size(), 1u);
}

}  // namespace
