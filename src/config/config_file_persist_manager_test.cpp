/*
 * Checks the nested configuration format from both ends: text is parsed into a ConfigGroup tree,
 * and changes to a tree are compared with the bytes they leave on disk. Hardly any test calls a
 * save, because an element that is added, changed or deleted tells the manager above it, which
 * writes the file within that same call. Save errors therefore come out of calls such as
 * createValue. Checks of the parser alone call parse on a manager whose path plays no part.
 */
#include "config/config_file_persist_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/config_file_testing.h"

namespace {

using VaultUtilities::ConfigFilePersistManager;
using VaultUtilities::ConfigGroup;
using namespace config_testing;

class NestedConfigTest : public testing::Test {
 protected:
  // Members are constructed before this body runs, so manager already exists when the config
  // folder is set up.
  NestedConfigTest() { setUpConfigFiles(); }
  vault_test::SkippedSleeps sleeps_;  // the file layer retries without waiting
  // The host path of the file that manager knows as QO_CONF:\repl.cfg, used to look at the raw
  // bytes.
  std::string posix() const { return confDir() + "/repl.cfg"; }
  ConfigFilePersistManager manager{"QO_CONF:\\repl.cfg"};
};

// The error text of loading `content`, or "" when it loads.
std::string loadError(const std::string& content) {
  // Only std::runtime_error is turned into text; any other exception escapes and fails the calling
  // test.
  ConfigFilePersistManager manager("C:\\unused.cfg");
  try {
    manager.parse(content);
    return "";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

TEST_F(NestedConfigTest, WritesTheDocumentedLayoutAndReadsItBack) {
  ConfigGroup root = manager.getConfig();  // creates the file
  EXPECT_TRUE(posixExists(posix()));
  root.createValue("Name", std::string("repl"));
  root["Target"].createValue("Path", std::string("C:\\a b"));
  // Values come before groups, and a blank line follows each item and each brace. The space inside
  // the value is escaped as "^ ", while the backslash is written as it is.
  EXPECT_EQ("Name = repl\r\n\r\nTarget {\r\n\r\n    Path = C:\\a^ b\r\n\r\n}\r\n\r\n", vault_test::file_contents(posix()));

  // A second manager has to read the file, so this tests the disk and not the tree in memory. The
  // lower-case lookups work because names match without regard to case.
  ConfigGroup again = ConfigFilePersistManager("QO_CONF:\\repl.cfg").getConfigReadOnly();
  EXPECT_EQ("repl", again.value("name").svalue());
  EXPECT_EQ("C:\\a b", again["target"].value("path").svalue());
}

TEST_F(NestedConfigTest, CommentsEscapesAndLayoutSurviveARoundTrip) {
  // A caret makes the next character literal, so the name a^{b^}c^=d^^e^ f^#g is read as
  // "a{b}c=d^e f#g". Unescaped line ends around '=' are mere space, which lets "spread" take its
  // value from two lines below.
  vault_test::write_file(posix(),
                         "# the first line\n#  indented\nplain = 1\n"
                         "spread\n=\r\n  text\n"
                         "group {\n  # inner doc\n  a^{b^}c^=d^^e^ f^#g = x^ y\n  deeper { v = 2 }\n}\n");
  ConfigGroup root = manager.getConfig();
  EXPECT_EQ(" the first line\n  indented", root.value("plain").doc());
  EXPECT_EQ("text", root.value("spread").svalue());
  EXPECT_EQ("x y", root["group"].value("a{b}c=d^e f#g").svalue());
  EXPECT_EQ(" inner doc", root["group"].value("a{b}c=d^e f#g").doc());
  EXPECT_EQ("2", root["group"]["deeper"].value("v").svalue());

  // A change rewrites everything; the comments come back before their elements.
  root.createValue("added", std::string("tab\there\r\nnewline"));
  const std::string written = vault_test::file_contents(posix());
  // Only the start of the file is compared. "added" was created last but stands before the group,
  // since values are written first; its tab, CR and LF each get a caret.
  EXPECT_EQ(0u, written.find("# the first line\r\n#  indented\r\nplain = 1\r\n\r\nspread = text\r\n\r\n"
                             "added = tab^\there^\r^\r\nnewline\r\n\r\ngroup {\r\n\r\n    # inner doc\r\n"))
      << written;
  ConfigGroup reread = ConfigFilePersistManager("QO_CONF:\\repl.cfg").getConfigReadOnly();
  EXPECT_EQ("tab\there\r\nnewline", reread.value("added").svalue());
  EXPECT_EQ("x y", reread["group"].value("a{b}c=d^e f#g").svalue());
  EXPECT_EQ("2", reread["group"]["deeper"].value("v").svalue());
}

TEST_F(NestedConfigTest, DeletionsLeaveTheFileAndLaterGroupsReplaceEarlierOnes) {
  // g and G are one name. The second group replaces the first whole instead of merging with it, so
  // "a" is gone, and the later spelling G is the one saved.
  vault_test::write_file(posix(), "g { a = 1 }\nG { b = 2 }\nv = 1\nw = 2\n");
  ConfigGroup root = manager.getConfig();
  EXPECT_FALSE(root["g"].valueExists("a"));
  EXPECT_EQ("2", root["g"].value("b").svalue());
  root.deleteValue("v");
  // The manager is told of the deletion while v is still in the tree, yet the file must already
  // lack it.
  EXPECT_EQ("w = 2\r\n\r\nG {\r\n\r\n    b = 2\r\n\r\n}\r\n\r\n", vault_test::file_contents(posix()));
  root.deleteGroup("g");
  EXPECT_EQ("w = 2\r\n\r\n", vault_test::file_contents(posix()));
}

TEST_F(NestedConfigTest, BadInputGetsAClearError) {
  const struct {
    const char* content;
    const char* error;
  } cases[] = {
      {"a = 1\nA = 2\n", "Attempt to create config value with duplicate name: A"},
      {"a\r\n= 1\r\nb# = 2\n", "Unexpected '#', line 3"},
      {"a = b#c\n", "Unexpected '#', line 1"},
      {"x = ^\n1\nb^\r\n#", "Unexpected '#', line 2"},  // escaped line ends do not count
      {"= 1\n", "Config: unexpected '=', line 1"},
      {"a\n# between\n= 1\n", "Config: unexpected '=', line 3"},
      {"a = = 1", "Config: unexpected '=', line 1"},
      {"{ }", "Config: unexpected '{', line 1"},
      {"g {} { }", "Config: unexpected '{', line 1"},
      {"a = 1\n}\n", "Unexpected '}' at line 2 (no group name)"},
      {"g {\n a = 1\n", "Unexpected end of file"},
      {"g { # open comment", "Unexpected end of file"},
      {"stray\nb = 1\n", "Config: 'stray' has no '=' or '{', line 2"},
      {"a =\n# note\nb = 1\n", "Config: 'a' has no '=' or '{', line 3"},
      {"g { a }", "Config: 'a' has no '=' or '{', line 1"},
      {"tail", "Config: 'tail' has no '=' or '{', line 1"},
      {"a = 1^", "Config: '^' at the end of the file, line 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, loadError(c.content)) << c.content;
  }
  // No group is closed here, so without a depth limit that triggers within 200 levels the error
  // would be the one for an unexpected end of file.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "g{";
  EXPECT_EQ("Config: groups nested too deeply, line 1", loadError(deep));
}

TEST_F(NestedConfigTest, BinaryBytesLongWordsAndTheValueBeforeABraceAreKept) {
  std::string binary = "k = \x01\xff\x80";
  // The zero byte is appended separately because a string built from a plain literal ends at the
  // first one.
  binary += std::string(1, '\0') + "z\ng { last = v}";
  ConfigFilePersistManager reader("C:\\unused.cfg");
  ConfigGroup root = reader.parse(binary);
  EXPECT_EQ(std::string("\x01\xff\x80", 3) + std::string(1, '\0') + "z", root.value("k").svalue());
  EXPECT_EQ("v", root["g"].value("last").svalue());
  // The explicit length 14 (8 for the first line, 6 for the second) keeps the text from ending at
  // the zero byte. Compared as C strings, both names would be "a" and the parse would fail as a
  // duplicate.
  const ConfigGroup zero = reader.parse(std::string("a\0b = 1\na = 2\n", 14));  // names keep zero bytes
  ASSERT_EQ(2u, zero.values().size());
  EXPECT_EQ(std::string("a\0b", 3), zero.values()[0].name());
  EXPECT_EQ(reader.toText(zero), reader.toText(reader.parse(reader.toText(zero))));
  // A single word of 1,048,576 characters must come through uncut.
  const std::string longWord(1 << 20, 'w');
  EXPECT_EQ(longWord, reader.parse("n = " + longWord).value("n").svalue());
}

TEST_F(NestedConfigTest, OpenFailuresAndUnwritableValues) {
  try {
    // Unlike getConfig, the read-only call does not create a missing file.
    ConfigFilePersistManager("QO_CONF:\\missing.cfg").getConfigReadOnly();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Could not open config file 'QO_CONF:\\missing.cfg'", error.what());
  }
  ConfigFilePersistManager nowhere("C:\\no\\such\\dir\\x.cfg");
  ConfigGroup detached;
  // This group has no manager, so nothing is written until saveAll.
  detached.createValue("a", std::string("1"));
  try {
    nowhere.saveAll(detached);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Could not open config file for writing: C:\\no\\such\\dir\\x.cfg", error.what());
  }

  // Items the file cannot hold fail the save and leave the file as it was.
  ConfigGroup root = manager.getConfig();
  // The item is an int, which the manager writes as text; svalue() on it would throw, as it
  // accepts only std::string.
  root.createValue("n", 7);
  EXPECT_EQ("n = 7\r\n\r\n", vault_test::file_contents(posix()));
  // The value joins the tree before the manager is told, so the failed save leaves "d" in memory,
  // where the next line finds it.
  EXPECT_THROW(root.createValue("d", 1.5), boost::bad_any_cast);
  EXPECT_THROW(root.value("d").value(std::string()), std::runtime_error);
  EXPECT_EQ("n = 7\r\n\r\n", vault_test::file_contents(posix()));
  EXPECT_EQ(0, temporariesIn(confDir()));
}

// A save killed at any step leaves the old file or the new one, whole.
TEST_F(NestedConfigTest, AKilledSaveLeavesTheOldOrTheNewFile) {
  ConfigGroup root = manager.getConfig();
  // Without a manager the 3000 additions report to nobody. After it is attached again, creating
  // "seed" causes one save of the whole tree.
  root.persistManager(nullptr);  // filled without a save per value
  for (int i = 0; i < 3000; ++i) root["bulk"].createValue("value" + std::to_string(i), std::string(40, 'x'));
  root.persistManager(&manager);
  root.createValue("seed", std::string("1"));
  const std::string old = vault_test::file_contents(posix());
  // Each bulk entry takes at least 57 bytes: 4 of indent, 6 of name, 3 for " = ", 40 of text and 4
  // of line ends. That makes 171,000 or more, above the 131,072 needed for a second write to
  // exist.
  ASSERT_GT(old.size(), 128u * 1024);  // more than one block

  // This saves only while the tree lacks "fresh", because an existing value is returned without a
  // report. It can serve for several kills only as long as this process's own tree stays
  // unchanged.
  const auto change = [&] { root.value("fresh", std::string("yes")); };
  EXPECT_TRUE(killSaveAt("write", 2, change));
  EXPECT_TRUE(killSaveAt("flush", 1, change));
  EXPECT_TRUE(killSaveAt("rename", 1, change));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of over 128 KiB.
  EXPECT_TRUE(old == vault_test::file_contents(posix()));
  EXPECT_EQ(3000u, ConfigFilePersistManager("QO_CONF:\\repl.cfg").getConfigReadOnly()["bulk"].values().size());

  // By this step the new file has taken the old one's place, so the kill no longer loses the
  // change.
  EXPECT_TRUE(killSaveAt("done", 1, change));
  ConfigGroup after = ConfigFilePersistManager("QO_CONF:\\repl.cfg").getConfigReadOnly();
  EXPECT_EQ("yes", after.value("fresh").svalue());
  EXPECT_EQ(3000u, after["bulk"].values().size());
}

TEST_F(NestedConfigTest, AFullDiskFailsTheSaveAndKeepsTheFile) {
  ConfigGroup root = manager.getConfig();
  root.createValue("a", std::string("1"));
  // The first save must come before this, since its text is what has to survive.
  fillDisk();
  try {
    root.createValue("b", std::string("2"));
    FAIL() << "the save was reported as done";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find("There is not enough space on the disk."))
        << error.what();
  }
  EXPECT_EQ("a = 1\r\n\r\n", vault_test::file_contents(posix()));
  EXPECT_EQ(0, temporariesIn(confDir()));
}

}  // namespace
