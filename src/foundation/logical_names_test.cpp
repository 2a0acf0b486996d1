/*
 * Checks logical-name translation and the store lookups beneath it against registry values the
 * tests write themselves. define and defineExecutive fill the current and the old form of the
 * store, viaString and viaBuffer run an input through one sys_trans overload each, and failureOf
 * turns an exception into text that can be compared. State passes through the key kLogicals and
 * the setting "ViRadoruVersion", so order matters within a test: a later write replaces what
 * earlier expectations relied on. The fixture starts with three names defined; the ReadLogicals
 * test does without it because it first needs the key absent.
 */
#include "foundation/logical_names.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "foundation/settings.h"
#include "platform/path_map.h"
#include "platform/registry.h"

namespace {

const char kLogicals[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals";

void define(const char* name, const std::string& dir) {
  // The size counts the terminating zero, as REG_SZ data does. A failed ASSERT_EQ leaves only this
  // helper, and the calling test runs on.
  ASSERT_EQ(1, _WriteRegVal(kLogicals, name, REG_SZ, reinterpret_cast<const unsigned char*>(dir.c_str()),
                            static_cast<std::uint32_t>(dir.size() + 1)));
}

// The old form: one value "Executive" holding `bytes` as they stand.
void defineExecutive(const std::string& bytes, std::uint32_t type = REG_MULTI_SZ) {
  ASSERT_EQ(1, _WriteRegVal(kLogicals, "Executive", type, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<std::uint32_t>(bytes.size())));
}

std::string viaString(const std::string& input, unsigned* result = nullptr) {
  // The old content must be gone afterwards, also when nothing is translated and the output
  // becomes a copy of the input.
  std::string output = "garbage";
  const unsigned n = sys_trans(output, input);
  if (result) *result = n;
  return output;
}

std::string viaBuffer(const std::string& input, unsigned* result = nullptr) {
  // Exactly the size the buffer form is promised, filled with non-zero bytes so that the
  // terminator has to come from sys_trans itself.
  std::vector<char> output(MAX_PATH, 'x');
  const unsigned n = sys_trans(output.data(), input.c_str());
  if (result) *result = n;
  return output.data();
}

std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Differs from the messages expected below, so a call that wrongly succeeds fails the
  // comparison.
  return "no failure";
}

class LogicalNames : public ::testing::Test {
 protected:
  void SetUp() override {
    define("QO_CONF", "C:\\conf");
    define("QO_SLASHED", "C:\\conf\\");
    define("QO_LOGS", "D:\\logs");
  }
};

TEST_F(LogicalNames, TranslatesBothForms) {
  struct Case {
    const char* input;
    const char* viaString;  // nullptr: unchanged, result 0
    const char* viaBuffer;  // nullptr: unchanged
  };
  // The forms differ where the rest has no leading backslash: for "QO_CONF:Schedule.cfg" the
  // string form inserts one, while the buffer form joins the pieces directly to
  // "C:\confSchedule.cfg".
  const Case cases[] = {
      {"QO_CONF:\\VaultDB.cfg", "C:\\conf\\VaultDB.cfg", "C:\\conf\\VaultDB.cfg"},
      {"QO_SLASHED:\\VaultDB.cfg", "C:\\conf\\VaultDB.cfg", "C:\\conf\\VaultDB.cfg"},
      {"QO_CONF:Schedule.cfg", "C:\\conf\\Schedule.cfg", "C:\\confSchedule.cfg"},
      {"QO_LOGS:", "D:\\logs\\", "D:\\logs"},
      {"qo_conf:\\x", "C:\\conf\\x", "C:\\conf\\x"},
      {"QO_CONF:\\a\\..\\b", "C:\\conf\\a\\..\\b", "C:\\conf\\a\\..\\b"},
      {"no colon here", nullptr, nullptr},
      {"\\\\server\\share\\x", nullptr, nullptr},
      {"\\\\?\\C:\\x", nullptr, nullptr},
      {"C:\\x", nullptr, nullptr},
      {"QO_UNKNOWN:\\x", nullptr, nullptr},
      {":\\x", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // 99 is no expected result, so a 0 seen below was really returned by the call.
    unsigned n = 99;
    const std::string out = viaString(c.input, &n);
    EXPECT_EQ(c.viaString ? c.viaString : c.input, out);
    EXPECT_EQ(c.viaString ? out.size() : 0u, n);
    const std::string buffered = viaBuffer(c.input, &n);
    EXPECT_EQ(c.viaBuffer ? c.viaBuffer : c.input, buffered);
    // Unlike the string form, the buffer form returns the length of an unchanged path too, not 0.
    EXPECT_EQ(buffered.size(), n);
  }
  std::string same = "QO_CONF:\\x";
  EXPECT_EQ(9u, sys_trans(same, same));  // output and input may be one string
  EXPECT_EQ("C:\\conf\\x", same);
  std::string out;
  EXPECT_EQ(9, mis_trans(out, "QO_CONF:\\x"));
}

TEST_F(LogicalNames, AChangedNameTakesEffectAtTheNextTranslation) {
  EXPECT_EQ("C:\\conf\\x", viaString("QO_CONF:\\x"));
  define("QO_CONF", "E:\\other");
  EXPECT_EQ("E:\\other\\x", viaString("QO_CONF:\\x"));
  EXPECT_EQ("E:\\other\\x", viaBuffer("QO_CONF:\\x"));
}

TEST_F(LogicalNames, ANameWithASeparatorAddressesNoOtherKey) {
  // The value QO_CONF of the key Logicals\A must not be reachable as the name "A\QO_CONF".
  const std::string sub = std::string(kLogicals) + "\\A";
  // Five bytes are the four characters of F:\x and the terminating zero.
  ASSERT_EQ(1, _WriteRegVal(sub.c_str(), "QO_CONF", REG_SZ, reinterpret_cast<const unsigned char*>("F:\\x"), 5));
  for (const char* input : {"A\\QO_CONF:\\y", "A/QO_CONF:\\y", "..\\Logicals\\QO_CONF:\\y"}) {
    unsigned n = 99;
    EXPECT_EQ(input, viaString(input, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(input, viaBuffer(input));
  }
  char value[MAX_PATH];
  EXPECT_EQ(0, sys_getvar_v5("A\\QO_CONF", value, 0));
  EXPECT_STREQ("", value);
}

TEST_F(LogicalNames, NestedNamesAreTranslatedInTurnByTheBufferFormOnly) {
  define("QO_A", "QO_B:\\sub");
  define("QO_B", "QO_C:\\b");
  define("QO_C", "D:\\");
  EXPECT_EQ("D:\\b\\sub\\x", viaBuffer("QO_A:\\x"));
  EXPECT_EQ("QO_B:\\sub\\x", viaString("QO_A:\\x"));
  define("QO_D", "QO_UNDEFINED:\\d");
  // Translation stops without an error at the first name the store does not define, keeping the
  // steps already done.
  EXPECT_EQ("QO_UNDEFINED:\\d\\x", viaBuffer("QO_D:\\x"));
}

TEST_F(LogicalNames, NestingIsLimited) {
  // A chain of sixteen translations works, seventeen do not.
  for (int i = 1; i < 17; ++i) define(("QO_N" + std::to_string(i)).c_str(), "QO_N" + std::to_string(i + 1) + ":");
  define("QO_N17", "D:\\end");
  // Replaces the link to QO_N17 made by the loop, so QO_N1 reaches the directory in exactly
  // sixteen steps. Pointing QO_N16 at QO_N17 again below adds the seventeenth.
  define("QO_N16", "D:\\end");
  EXPECT_EQ("D:\\end\\x", viaBuffer("QO_N1:\\x"));
  define("QO_N16", "QO_N17:");
  const std::string tooLong = "Can't translate path, it is too long: QO_N1:\\x";
  EXPECT_EQ(tooLong, failureOf([] { viaBuffer("QO_N1:\\x"); }));

  // Cycles end with the same refusal; the std::string form translates once.
  define("QO_X", "QO_Y:");
  define("QO_Y", "QO_X:");
  // Each step adds the five characters of \more, so sixteen steps give only 8 + 80 = 88
  // characters: the nesting limit ends this cycle, not the buffer length.
  define("QO_SELF", "QO_SELF:\\more");
  EXPECT_EQ("Can't translate path, it is too long: QO_X:\\x", failureOf([] { viaBuffer("QO_X:\\x"); }));
  EXPECT_EQ("Can't translate path, it is too long: QO_SELF:", failureOf([] { viaBuffer("QO_SELF:"); }));
  EXPECT_EQ("QO_Y:\\x", viaString("QO_X:\\x"));
}

TEST_F(LogicalNames, BufferLengthLimits) {
  define("QO_S", "C:");
  const std::string input259 = "QO_S:\\" + std::string(253, 'a');
  ASSERT_EQ(259u, input259.size());
  EXPECT_EQ("C:\\" + std::string(253, 'a'), viaBuffer(input259));
  // The input's own length is enough for a refusal: translated, this path would have only 257
  // characters.
  const std::string input260 = input259 + "b";
  EXPECT_EQ("Can't translate path, it is too long: " + input260, failureOf([&] { viaBuffer(input260); }));
  // 259 characters and the terminating zero fill the buffer exactly; the limit applies to paths
  // without a logical name as well.
  const std::string plain259 = "C:\\" + std::string(256, 'p');
  EXPECT_EQ(plain259, viaBuffer(plain259));

  // A result that grows to MAX_PATH is refused rather than overrunning the caller's buffer.
  define("QO_LONG", "C:\\" + std::string(200, 'l'));
  // The input has just 69 characters, but its translation would have 3 + 200 + 1 + 60 = 264.
  const std::string grows = "QO_LONG:\\" + std::string(60, 'g');
  EXPECT_EQ("Can't translate path, it is too long: " + grows, failureOf([&] { viaBuffer(grows); }));
  EXPECT_EQ(3u + 200 + 1 + 60, viaString(grows).size());  // no such limit for std::string
}

TEST_F(LogicalNames, DotsInTheRestKeepTheirWindowsMeaning) {
  // The installer's "AdminProgDir" default names a directory beside QO_PROG's.
  define("QO_PROG", "C:\\Program\\Vault\\bin");
  EXPECT_EQ("C:\\Program\\Vault\\bin\\..\\Admin\\", viaString("QO_PROG:\\..\\Admin\\"));
  EXPECT_EQ("C:\\Program\\Vault\\bin\\..\\Admin\\", viaBuffer("QO_PROG:\\..\\Admin\\"));
  std::string full;
  // sys_trans leaves ".." in the text; it is full_windows_path that resolves it, dropping the
  // closing backslash too.
  ASSERT_TRUE(platform::full_windows_path(viaString("QO_PROG:\\..\\Admin\\"), full));
  EXPECT_EQ("C:\\Program\\Vault\\Admin", full);
}

TEST_F(LogicalNames, AnUntrustedValueIsNotUsedToEscape) {
  // Each value breaks the rooted-directory rule differently: a relative path, ".." after a drive,
  // a server without a share, a backslash without a drive, and ".." after another logical name.
  define("QO_REL", "..\\..\\etc");
  define("QO_DOTS", "C:\\conf\\..\\..");
  define("QO_BARE", "\\\\server");
  define("QO_ROOTLESS", "\\conf");
  define("QO_INNER", "QO_CONF:\\..\\other");
  const std::string unrooted = "Can't translate path, its logical name does not stand for a rooted directory: ";
  for (const char* input : {"QO_REL:\\x", "QO_DOTS:\\x", "QO_BARE:\\x", "QO_ROOTLESS:\\x", "QO_INNER:\\x"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(unrooted + input, failureOf([&] { viaString(input); }));
    EXPECT_EQ(unrooted + input, failureOf([&] { viaBuffer(input); }));
  }
  // A nested name translates through the name it is built on.
  define("QO_OUTER", "QO_CONF:\\sub");
  // The ".." is accepted here because it comes from the rest of the input, not from a stored
  // directory.
  EXPECT_EQ("C:\\conf\\sub\\a\\..\\x", viaBuffer("QO_OUTER:\\a\\..\\x"));

  define("QO_UNC", "\\\\server\\share\\dir");
  define("QO_LONGFORM", "\\\\?\\C:\\dir");
  define("QO_LONGUNC", "\\\\?\\UNC\\server\\share");
  define("QO_CLOUD", "cloud:bucket/dir");
  EXPECT_EQ("\\\\server\\share\\dir\\x", viaString("QO_UNC:\\x"));
  EXPECT_EQ("\\\\?\\C:\\dir\\x", viaString("QO_LONGFORM:\\x"));
  EXPECT_EQ("\\\\?\\UNC\\server\\share\\x", viaString("QO_LONGUNC:\\x"));
  EXPECT_EQ("cloud:bucket/dir\\x", viaString("QO_CLOUD:\\x"));
}

TEST_F(LogicalNames, CurrentFormLookup) {
  char value[MAX_PATH];
  EXPECT_EQ(7, sys_getvar_v5("qo_conf", value, 0));
  EXPECT_STREQ("C:\\conf", value);
  EXPECT_EQ(0, sys_getvar_v5("QO_NONE", value, 0));
  EXPECT_STREQ("", value);
  // 303 characters, more than the MAX_PATH buffer holds; the lookup must then return -1 and still
  // leave an empty text.
  define("QO_HUGE", "C:\\" + std::string(300, 'h'));
  EXPECT_EQ(-1, sys_getvar_v5("QO_HUGE", value, 0));  // would overrun the buffer
  EXPECT_STREQ("", value);
}

TEST_F(LogicalNames, OldFormComesFromTheExecutiveMultiString) {
  // Major version 4 selects the old form, so from here on the fixture's definitions are ignored.
  ASSERT_EQ(1, sys_setconfigstr("ViRadoruVersion", "4.50.1"));
  std::string entries;
  // The entries vary in blanks and tabs around the name, in letter case and in a missing "=".
  // QO_LATE comes last to show that the entry without "=" does not end the search.
  for (const char* entry : {"  QO_CONF=C:\\old,x", "QO_LOGS\t=D:\\old", "\tqo_tabs=a\tb,c", "QO_NOFIELDS", "QO_LATE=E:\\late"}) {
    entries += entry;
    entries += '\0';
  }
  // The extra zero is the empty string that closes a multi-string.
  defineExecutive(entries + '\0');
  EXPECT_EQ("C:\\old\\VaultDB.cfg", viaString("QO_CONF:\\VaultDB.cfg"));  // not the current form's C:\conf
  EXPECT_EQ("D:\\old\\x", viaBuffer("QO_LOGS:\\x"));
  char value[MAX_PATH];
  // Commas separate the fields and a tab ends a field's text: "a", tab, "b,c" gives "a" for index
  // 0 and "c" for index 1, with b in neither.
  const struct {
    const char* name;
    int index;
    int result;
    const char* value;
  } cases[] = {
      {"QO_CONF", 0, 6, "C:\\old"}, {"qo_conf", 1, 1, "x"},   {"QO_CONF", 2, 0, ""},    {"QO_TABS", 0, 1, "a"},
      {"QO_TABS", 1, 1, "c"},       {"QO_NOFIELDS", 0, 0, ""}, {"QO_LATE", 0, 7, "E:\\late"}, {"QO_NONE", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
    EXPECT_EQ(c.result, sys_getvar_v4(c.name, value, c.index));
    EXPECT_STREQ(c.value, value);
  }

  // A multi-string without its closing terminators is read within its size.
  defineExecutive("QO_CONF=C:\\cut");
  EXPECT_EQ(6, sys_getvar_v4("QO_CONF", value, 0));
  EXPECT_STREQ("C:\\cut", value);

  // A value of the wrong type is reported and leaves paths untranslated.
  defineExecutive(std::string("QO_CONF=C:\\old\0", 15), REG_SZ);
  // The lookup tells this failure from an undefined name by -1; sys_trans gives 0 and a copy of
  // the input for both.
  EXPECT_EQ(-1, sys_getvar_v4("QO_CONF", value, 0));
  unsigned n = 99;
  EXPECT_EQ("QO_CONF:\\x", viaString("QO_CONF:\\x", &n));
  EXPECT_EQ(0u, n);

  // Major version 5 and later read the current form; text without a number reads as 0.
  ASSERT_EQ(1, sys_setconfigstr("ViRadoruVersion", "5"));
  EXPECT_EQ("C:\\conf\\x", viaString("QO_CONF:\\x"));
  // Reading as 0 selects the old form, where "Executive" still has the wrong type from above, so
  // the path stays as it is although the current form defines QO_CONF.
  ASSERT_EQ(1, sys_setconfigstr("ViRadoruVersion", "vault"));
  EXPECT_EQ("QO_CONF:\\x", viaString("QO_CONF:\\x"));
}

TEST(ReadLogicals, ListsTheStringValuesOfTheKey) {
  EXPECT_EQ("", readLogicals());  // no key yet: logged, empty
  define("QO_CONF", "C:\\conf");
  define("QO_LONG", "C:\\" + std::string(600, 'l'));  // more than the first buffer
  // It is a string value like the others, so only its name, matched without regard to case, keeps
  // it out of the list. QO_NUMBER is left out for its type.
  define("executive", "skipped");
  const std::uint32_t number = 5;
  ASSERT_EQ(1, _WriteRegVal(kLogicals, "QO_NUMBER", REG_DWORD, reinterpret_cast<const unsigned char*>(&number), 4));
  EXPECT_EQ("QO_CONF=C:\\conf\nQO_LONG=C:\\" + std::string(600, 'l') + "\n", readLogicals());
}

}  // namespace
