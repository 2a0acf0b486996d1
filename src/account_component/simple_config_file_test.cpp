/*
 * Exercises the part of SimpleConfigFile that works in memory: building the text, parsing single
 * lines and whole texts, and storing passwords, with no vault session. Expected syntax and size
 * failures go through one helper that turns the exception into its message, so success and failure
 * are both compared as strings. Each test makes its own objects, so no state passes from one test
 * to another.
 */
#include "account_component/simple_config_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "foundation/error.h"
#include "foundation/password_encryptor.h"

namespace {

using Tolvern::SimpleConfigFile;

// Gives the message of the error the step throws, or "" when it throws nothing, and checks module
// and error number on the way. An exception of an unrelated type passes through and fails the
// test.
std::string raised(const std::function<void()>& step) {
  try {
    step();
  } catch (const VaultUtilities::Error& error) {
    EXPECT_EQ(1, error.getModuleId());
    EXPECT_EQ(4096u, error.getErrorId());
    return error.what();
  }
  return "";
}

TEST(SimpleConfigFileTest, EntriesAreSavedInNameOrderWithCrLf) {
  SimpleConfigFile file;
  file.set("COMMAND", "DELETE");
  file.set("BILLINGCODE", "17");
  file.set("CONTENT_VERSION", "1");
  file.set("CONFIGVERSION", "3");
  // CONFIGVERSION comes before CONTENT_VERSION because the first differing byte is F against T.
  EXPECT_EQ("BILLINGCODE=17\r\nCOMMAND=DELETE\r\nCONFIGVERSION=3\r\nCONTENT_VERSION=1\r\n", file.text(65536));
  file.remove("COMMAND");
  // Removing a name that is already gone must do nothing.
  file.remove("COMMAND");
  EXPECT_EQ("", file.get("MISSING"));
  EXPECT_EQ(1u, file.entries().count("MISSING")) << "get adds a missing name";
}

TEST(SimpleConfigFileTest, ALineFitsOnlyWithRoomForTheClosingZero) {
  SimpleConfigFile file;
  file.set("ABCD", "EFGHI");  // 10 characters, 12 with CR LF
  EXPECT_EQ("Buffer too small to carry config file.", raised([&] { file.text(12); }));
  EXPECT_EQ("ABCD=EFGHI\r\n", file.text(13));
  file.set("B", "1");  // 3 more, 5 with CR LF: needs 18 in all
  // The first line takes 12 of the 17 bytes and leaves 5; a line of 5 is refused because the
  // closing zero needs one more. With 18 the room is 6 and it fits.
  EXPECT_EQ("Buffer too small to carry config file.", raised([&] { file.text(17); }));
  EXPECT_EQ(17u, file.text(18).size());
}

TEST(SimpleConfigFileTest, LinesParseAsTheFileFormatSays) {
  // A tab or CR is not printable and ends the value, while trailing spaces stay in it. An
  // underscore is no name byte, so CONTENT_VERSION is read as the name CONTENT, followed by
  // something other than '='.
  struct Case {
    const char* line;
    const char* name;  // null: nothing set
    const char* value;
    const char* error;  // null: none
  } cases[] = {
      {"  KEY = some value\r", "KEY", "some value", nullptr},
      {"K1=v\tafter tab", "K1", "v", nullptr},
      {"K2=", "K2", "", nullptr},
      {"K3 =  trailing  ", "K3", "trailing  ", nullptr},
      {"K4=caf\xc3\xa9", "K4", "caf\xc3\xa9", nullptr},
      {"   \r", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"CONTENT_VERSION=1", nullptr, nullptr, "Syntax error: '=' missing."},
      {"=value", nullptr, nullptr, "Syntax error: missing value name."},
      {"-K=1", nullptr, nullptr, "Syntax error: missing value name."},
      {"KEY value", nullptr, nullptr, "Syntax error: '=' missing."},
  };
  for (const Case& c : cases) {
    SimpleConfigFile file;
    EXPECT_EQ(c.error ? c.error : "", raised([&] { file.parseLine(c.line); })) << c.line;
    if (c.name) {
      ASSERT_EQ(1u, file.entries().size()) << c.line;
      EXPECT_EQ(c.value, file.entries().at(c.name)) << c.line;
    } else {
      EXPECT_TRUE(file.entries().empty()) << c.line;
    }
  }
  SimpleConfigFile file;
  EXPECT_EQ("Invalid parseLine argument", raised([&] { file.parseLine(nullptr); }));
}

TEST(SimpleConfigFileTest, ParsingReplacesEntriesAndStopsAtAnEmptyLine) {
  SimpleConfigFile file;
  file.set("OLD", "x");
  // The second A overwrites the first, and the empty line stops the parse before C is reached.
  const std::string text = "B=2\r\nA=1\nA=3\r\n\nC=never\n";
  file.parse(text.data(), text.size());
  EXPECT_EQ((std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}), file.entries());
  // The explicit length, 3 + 1 + 7 + 1 + 3 = 15, keeps the bytes after the zero, which a plain C
  // string would lose.
  const std::string zero("D=4\0garbage\nE=5", 15);  // a zero byte ends its line's text
  file.parse(zero.data(), zero.size());
  EXPECT_EQ((std::map<std::string, std::string>{{"D", "4"}, {"E", "5"}}), file.entries());
  // What save writes loads back whole.
  SimpleConfigFile saved;
  saved.set("NAME", "value with  blanks \xe2\x82\xac");
  saved.set("EMPTY", "");
  const std::string written = saved.text(65536);
  file.parse(written.data(), written.size());
  EXPECT_EQ(saved.entries(), file.entries());
}

TEST(SimpleConfigFileTest, PasswordsAreKeptProtectedAndReadBackPlain) {
  SimpleConfigFile file;
  file.setPassword("PASSWORD", "s3cret");
  const std::string stored = file.entries().at("PASSWORD");
  EXPECT_NE(std::string::npos, stored.find_first_not_of("s3cret"));
  EXPECT_EQ(256u, stored.size());
  // No CONFIGVERSION entry exists yet, and getPassword decrypts in that case too.
  EXPECT_EQ("s3cret", file.getPassword("PASSWORD"));
  file.set("CONFIGVERSION", "3");
  EXPECT_EQ("s3cret", file.getPassword("PASSWORD"));
  file.set("CONFIGVERSION", "1");
  EXPECT_EQ(stored, file.getPassword("PASSWORD")) << "version 1 kept passwords as given";
  file.set("EMPTY", "");
  file.set("CONFIGVERSION", "3");
  EXPECT_EQ("", file.getPassword("EMPTY"));
  EXPECT_THROW(file.setPassword("LONG", std::string(128, 'p')), std::exception);
}

}  // namespace
