/*
 * Exercises the settings file through its public calls: parsing from memory, the checks on a pair,
 * a round trip through disk, and what remains on disk after a failed or killed store. Most
 * failures are checked by their exact message, so rewording an error breaks these tests. Disk
 * results are checked as raw bytes or by loading them again.
 */
#include "config/trivial_config_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/config_file_testing.h"

namespace {

using namespace config_testing;

// kPath and posix name the same file: the class stores through the first, and the tests read the
// raw bytes through the second.
class TrivialConfigFileTest : public testing::Test {
 protected:
  TrivialConfigFileTest() { setUpConfigFiles(); }
  vault_test::SkippedSleeps sleeps_;  // the file layer retries without waiting
  static std::string posix() { return confDir() + "/AgentInfo.cfg"; }
  static constexpr const char* kPath = "QO_CONF:\\AgentInfo.cfg";
};

// The error text of loading `content` into `file`, or "" when it loads.
std::string loadError(TrivialConfigFile& file, const std::string& content) {
  try {
    file.load(content.c_str(), static_cast<unsigned>(content.size()));
    return "";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

TEST_F(TrivialConfigFileTest, ParsesEntriesSeparatedByAnyNonPrintableRun) {
  TrivialConfigFile file;
  EXPECT_EQ("", loadError(file, "a=b"));  // three bytes: ignored
  EXPECT_EQ(nullptr, file.getValue("a"));
  // The line end brings the same pair to five bytes, enough for it to be parsed.
  EXPECT_EQ("", loadError(file, "a=b\r\n"));
  EXPECT_STREQ("b", file.getValue("a"));

  // Outer blanks are trimmed, "#" begins an ordinary name, and a tab or the bytes 0x01 0xff
  // separate entries just as line ends do.
  EXPECT_EQ("", loadError(file, "  name  =  value  \r\n\r\n\n#c=d\nx=1\ty=2\x01\xff" "z=3"));
  EXPECT_STREQ("value", file.getValue("name"));
  EXPECT_STREQ("d", file.getValue("#c"));
  EXPECT_STREQ("1", file.getValue("x"));
  EXPECT_STREQ("2", file.getValue("y"));
  EXPECT_STREQ("3", file.getValue("z"));
  EXPECT_STREQ("b", file.getValue("a"));  // load adds
  EXPECT_EQ(nullptr, file.getValue("NAME"));
}

TEST_F(TrivialConfigFileTest, BadEntriesRaiseWithTheirNumber) {
  // The first two contents get through the parser and are refused by setValue, which is why their
  // message carries no number.
  const struct {
    const char* content;
    const char* error;
  } cases[] = {
      {"a b=c\r\n", "Can't store invalid name/value pair"},
      {"ab=c d\r\n", "Can't store invalid name/value pair"},
      {"   =value\r\n", "Configuration: invalid name, line 1"},
      {"name=   \r\n", "Configuration: invalid value, line 1"},
      {"name=\r\n", "Configuration value missing, line 1"},
      {"novalue\r\n", "Invalid config file syntax, line 1"},
      {"\r\na=b\r\n", "Invalid config file syntax, line 1"},
      {"a=1\r\n\r\n\r\nbad\r\n", "Invalid config file syntax, line 2"},
      {"a=1\r\n=2\r\n", "Invalid config file syntax, line 2"},
  };
  for (const auto& c : cases) {
    TrivialConfigFile file;
    EXPECT_EQ(c.error, loadError(file, c.content)) << c.content;
  }
  // Loading does not roll back: the pair ahead of the failing entry is already in the map.
  TrivialConfigFile partial;
  loadError(partial, "a=1\r\nbad\r\n");
  EXPECT_STREQ("1", partial.getValue("a"));
}

TEST_F(TrivialConfigFileTest, SetValueChecksThePair) {
  TrivialConfigFile file;
  try {
    file.setValue("a=b", "c");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Invalid name: a=b", error.what());
  }
  // Each string is tried as a name and as a value; 0x7f is the DEL character, which is not
  // printable.
  for (const char* bad : {"", "a b", "a\tb", "\x7f"}) {
    EXPECT_THROW(file.setValue(bad, "v"), std::runtime_error) << bad;
    EXPECT_THROW(file.setValue("n", bad), std::runtime_error) << bad;
  }
  file.setValue("n", "1");
  file.setValue("n", "2");
  EXPECT_STREQ("2", file.getValue("n"));
  file.deleteValue("n");
  // Deleting a name that is already gone is accepted and changes nothing.
  file.deleteValue("n");
  EXPECT_EQ(nullptr, file.getValue("n"));

  TrivialConfigFile copy;
  copy.setValue("x", "1");
  const TrivialConfigFile& same = copy;  // self-assignment, past clang's warning
  copy = same;
  TrivialConfigFile other(copy);
  EXPECT_STREQ("1", other.getValue("x"));
}

TEST_F(TrivialConfigFileTest, StoreAndLoadRoundTrip) {
  TrivialConfigFile file;
  file.setValue("b", "lower");
  file.setValue("B", "upper");
  file.setValue("path", "C:\\Program^Files\\x=y");
  file.store(kPath);
  // Byte order puts "B" (0x42) ahead of "b" (0x62), whatever the order of the setValue calls.
  EXPECT_EQ("B=upper\r\nb=lower\r\npath=C:\\Program^Files\\x=y\r\n", vault_test::file_contents(posix()));

  TrivialConfigFile reread;
  reread.load(kPath);
  EXPECT_STREQ("C:\\Program^Files\\x=y", reread.getValue("path"));
  EXPECT_STREQ("upper", reread.getValue("B"));
  reread.deleteValue("B");
  reread.store(kPath);
  EXPECT_EQ("b=lower\r\npath=C:\\Program^Files\\x=y\r\n", vault_test::file_contents(posix()));

  // With no entries the store still replaces the file, leaving it with zero bytes.
  TrivialConfigFile empty;
  empty.store(kPath);
  EXPECT_EQ("", vault_test::file_contents(posix()));
  char buffer[16];
  unsigned written = 0;
  EXPECT_THROW(empty.store(buffer, sizeof buffer, &written), std::runtime_error);
}

TEST_F(TrivialConfigFileTest, FailuresAreReportedAndLeaveTheFile) {
  TrivialConfigFile file;
  try {
    file.load("QO_CONF:\\missing.cfg");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("File not found", error.what());
  }

  file.setValue("a", "1");
  file.store(kPath);
  // With the "=" this makes 4 + 1 + 8187 = 8192, the first length that is refused.
  file.setValue("long", std::string(8191 - 4, 'v').c_str());  // name and value: 8191 characters
  try {
    file.store(kPath);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Could not save configuration to file: QO_CONF:\\AgentInfo.cfg - line too long", error.what());
  }
  // The overlong entry raises before anything is written, so the earlier content is still there.
  EXPECT_EQ("a=1\r\n", vault_test::file_contents(posix()));
  // One character less gives 8191, the longest line accepted.
  file.setValue("long", std::string(8191 - 5, 'v').c_str());
  file.store(kPath);
  TrivialConfigFile reread;
  reread.load(kPath);
  EXPECT_EQ(8186u, std::strlen(reread.getValue("long")));

  fillDisk();
  file.setValue("b", "2");
  try {
    file.store(kPath);
    FAIL() << "the save was reported as done";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find("There is not enough space on the disk."));
  }
  // Loading only adds to what reread holds, so a "b" that had reached the disk would show up here.
  reread.load(kPath);
  EXPECT_EQ(nullptr, reread.getValue("b"));
}

TEST_F(TrivialConfigFileTest, AKilledStoreLeavesTheOldOrTheNewFile) {
  TrivialConfigFile file;
  // The text comes to 148,890 bytes, which gives the save a second write to be killed at.
  for (int i = 0; i < 3000; ++i) file.setValue(("key" + std::to_string(i)).c_str(), std::string(40, 'v').c_str());
  file.store(kPath);
  const std::string old = vault_test::file_contents(posix());
  file.setValue("fresh", "yes");
  const auto store = [&] { file.store(kPath); };
  EXPECT_TRUE(killSaveAt("write", 2, store));
  EXPECT_TRUE(killSaveAt("flush", 1, store));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
  EXPECT_TRUE(old == vault_test::file_contents(posix()));
  // By this point the new content must be in place, so the reload below finds "fresh".
  EXPECT_TRUE(killSaveAt("done", 1, store));
  TrivialConfigFile after;
  after.load(kPath);
  EXPECT_STREQ("yes", after.getValue("fresh"));
}

}  // namespace
