/*
 * Checks the registry settings store, and the CRegistry layer beneath it, against the raw registry
 * calls. The put helpers plant values of a chosen type and getRaw fetches type and bytes back, so
 * a test sees what was really stored and not only what the accessor reports. Most tests cover
 * conversion between stored and requested type, the rule that a write keeps the stored type, and
 * what happens to held keys that get deleted. Several tests rely on the Config key being absent
 * when they start.
 */
#include "config/reg_config_accessor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/registry.h"
#include "platform/registry.h"
#include "tests/support/vault_test_environment.h"

namespace {

const char kConfig[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";

// Raw access to the store beside the accessor.
void putRaw(const std::string& keyPath, const std::string& name, DWORD type, const std::string& data) {
  HKEY key;
  // Creates the key if it is missing. ASSERT needs a function returning void, and it leaves this
  // helper only, not the test that called it.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void putText(const std::string& name, const std::string& text) {
  // The size counts the closing NUL, as REG_SZ data normally does.
  putRaw(kConfig, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

void putDword(const std::string& name, std::uint32_t value) {
  putRaw(kConfig, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

// Type and data of a value; type REG_NONE when it is missing.
std::pair<DWORD, std::string> getRaw(const std::string& keyPath, const std::string& name) {
  HKEY key;
  // A missing key and a missing value look the same to the caller.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {REG_NONE, ""};
  char data[8192];
  DWORD type = REG_NONE, size = sizeof data;
  LONG result = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return {REG_NONE, ""};
  // Everything that was stored, including a text's NUL, so expected texts are built with an
  // explicit length one above their characters.
  return {type, std::string(data, size)};
}

std::string dwordData(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

class RegConfigAccessorTest : public testing::Test {
 protected:
  CRegConfigAccessor accessor;
  DatabaseInterfaces::GlobalSettingInterface& settings = accessor;
};

TEST_F(RegConfigAccessorTest, MissingSettingsGiveTheDefaultAndCreateNothing) {
  std::int32_t i = 0;
  std::uint32_t u = 0;
  std::uint16_t s = 0;
  bool b = false;
  std::string text;
  // The source is the local one even when the default was used, so it does not tell whether the
  // setting exists.
  EXPECT_EQ(settings.getGlobalSetting("Missing", i, -3), DatabaseInterfaces::ConfigSourceLocal);
  settings.getGlobalSetting("Missing", u, 7u);
  settings.getGlobalSetting("Missing", s, std::uint16_t{9});
  settings.getGlobalSetting("Missing", b, true);
  EXPECT_EQ(settings.getGlobalSetting("Missing", text, std::string("dflt")), DatabaseInterfaces::ConfigSourceLocal);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(s, 9);
  EXPECT_TRUE(b);
  EXPECT_EQ(text, "dflt");
  HKEY key;
  // Five reads have gone by and the Config key still does not exist.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfig, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegConfigAccessorTest, StoredValuesReadAsEachType) {
  putText("Text12abc", "12abc");
  putText("BlankFive", " 5");
  putText("MinusOne", "-1");
  putText("Two", "2");
  putText("True", "true");
  putText("TwentyFive", "25");
  putDword("Big", 70000);
  putDword("AllOnes", 4294967295u);
  putText("Long", std::string(200, '1'));  // more than 128 bytes

  std::int32_t i = 0;
  accessor.readSetting("Text12abc", i, 11);
  // Trailing letters spoil the whole number; the leading 12 is not taken.
  EXPECT_EQ(i, 11);
  accessor.readSetting("BlankFive", i, 12);
  // A leading blank is refused as well.
  EXPECT_EQ(i, 12);
  accessor.readSetting("TwentyFive", i, 0);
  EXPECT_EQ(i, 25);
  accessor.readSetting("AllOnes", i, 0);
  // The stored bits are kept: 0xFFFFFFFF is -1 as a signed number.
  EXPECT_EQ(i, -1);
  accessor.readSetting("Long", i, 13);
  // Numbers are read into a 128-byte buffer, and a text that does not fit there counts as
  // unreadable.
  EXPECT_EQ(i, 13);
  std::uint32_t u = 0;
  accessor.readSetting("MinusOne", u, 0u);
  // A negative text is accepted for an unsigned number and wraps around.
  EXPECT_EQ(u, 4294967295u);
  std::uint16_t s = 0;
  accessor.readSetting("Big", s, std::uint16_t{0});
  // 70000 - 65536: the low 16 bits remain.
  EXPECT_EQ(s, 4464);
  bool b = false;
  accessor.readSetting("Two", b, false);
  // A number other than 0 is true, not just 1.
  EXPECT_TRUE(b);
  accessor.readSetting("True", b, false);
  // Words are not understood as flags, so this is the default.
  EXPECT_FALSE(b);
  std::string text;
  accessor.readSetting("AllOnes", text, std::string());
  // Numbers turn into text as unsigned, while the same value read as a signed number above gave
  // -1.
  EXPECT_EQ(text, "4294967295");
}

TEST_F(RegConfigAccessorTest, WritesKeepTheStoredType) {
  putText("WasText", "x");
  settings.updateGlobalSetting("WasText", std::int32_t{7});
  // The number went in as the text "7" with its NUL, because the value was a text before. What
  // that text said does not matter.
  EXPECT_EQ(getRaw(kConfig, "WasText"), std::make_pair(REG_SZ, std::string("7", 2)));
  settings.updateGlobalSetting("Fresh", std::int32_t{7});
  // A new value has no type to keep, so a number becomes a REG_DWORD.
  EXPECT_EQ(getRaw(kConfig, "Fresh"), std::make_pair(REG_DWORD, dwordData(7)));

  putDword("WasNumber", 1);
  settings.updateGlobalSetting("WasNumber", std::string("42"));
  // The reverse case: a text that parses is stored as a number, in 4 bytes.
  EXPECT_EQ(getRaw(kConfig, "WasNumber"), std::make_pair(REG_DWORD, dwordData(42)));
  settings.updateGlobalSetting("WasNumber", std::string("-1"));
  EXPECT_EQ(getRaw(kConfig, "WasNumber"), std::make_pair(REG_DWORD, dwordData(0xFFFFFFFFu)));

  testing::internal::CaptureStdout();
  settings.updateGlobalSetting("WasNumber", std::string("abc"));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("error saving registry key SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config\\WasNumber"),
            std::string::npos)
      << log;
  // "abc" cannot become a number, so the failure was logged and the previous value left in place.
  EXPECT_EQ(getRaw(kConfig, "WasNumber"), std::make_pair(REG_DWORD, dwordData(0xFFFFFFFFu)));

  settings.updateGlobalSetting("Flag", true);
  EXPECT_EQ(getRaw(kConfig, "Flag"), std::make_pair(REG_DWORD, dwordData(1)));
  settings.updateGlobalSetting("Words", "a text");
  // Passed as a literal, it must be stored as text and not as a flag.
  EXPECT_EQ(getRaw(kConfig, "Words"), std::make_pair(REG_SZ, std::string("a text", 7)));
}

TEST_F(RegConfigAccessorTest, OtherValueTypesAreNeitherReadNorOverwritten) {
  // Lengths include the closing NULs: 3 characters and one NUL here, and for the list below two
  // one-letter texts, each with its NUL, plus a final one.
  putRaw(kConfig, "Expand", REG_EXPAND_SZ, std::string("%X%", 4));
  putRaw(kConfig, "Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
  for (const char* name : {"Expand", "Multi"}) {
    SCOPED_TRACE(name);
    std::string text;
    accessor.readSetting(name, text, std::string("dflt"));
    EXPECT_EQ(text, "dflt");
    std::int32_t number = 0;
    accessor.readSetting(name, number, 5);
    EXPECT_EQ(number, 5);
    const auto before = getRaw(kConfig, name);
    EXPECT_FALSE(accessor.writeSetting(name, std::string("new")));
    EXPECT_FALSE(accessor.writeSetting(name, std::int32_t{1}));
    // Compares type and data, so a write that merely changed the type would be caught too.
    EXPECT_EQ(getRaw(kConfig, name), before);
  }
}

TEST_F(RegConfigAccessorTest, LongTextsAreReadWhole) {
  // Beyond the 256-byte first buffer, so the read has to ask a second time with a larger one.
  const std::string text(5000, 'q');
  ASSERT_TRUE(accessor.writeSetting("Long", text));
  std::string read;
  EXPECT_TRUE(accessor.readSetting("Long", read, std::string()));
  EXPECT_EQ(read, text);
}

TEST_F(RegConfigAccessorTest, NamesWithBackslashesNameTheirKey) {
  putRaw("A\\B", "C", REG_SZ, std::string("under b", 8));
  std::string text;
  settings.getGlobalSetting("A\\B\\C", text, std::string());
  EXPECT_EQ(text, "under b");
  // Neither key of this path exists yet; the write makes them.
  settings.updateGlobalSetting("X\\Y\\Z", std::int32_t{3});
  EXPECT_EQ(getRaw("X\\Y", "Z"), std::make_pair(REG_DWORD, dwordData(3)));

  // Registry value names do not depend on case.
  putText("LogTraceLevel", "4");
  // The lower-case name must find the value stored in mixed case; the shared-memory store treats
  // the two as different settings.
  std::int32_t level = 0;
  settings.getGlobalSetting("logtracelevel", level, 0);
  EXPECT_EQ(level, 4);
}

TEST_F(RegConfigAccessorTest, KeyDeletedAndMadeAgainIsReadAgain) {
  putText("Level", "1");
  std::int32_t level = 0;
  // This read leaves the key held open, which is what the deletion below is meant to upset.
  accessor.readSetting("Level", level, 0);
  EXPECT_EQ(level, 1);
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, kConfig), ERROR_SUCCESS);
  accessor.readSetting("Level", level, 7);
  // The held handle reports a deleted key, is dropped, and cannot be opened again, so the default
  // is given.
  EXPECT_EQ(level, 7);
  putText("Level", "2");
  accessor.readSetting("Level", level, 0);
  // Nothing was held any more, so the new key was opened afresh.
  EXPECT_EQ(level, 2);
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, kConfig), ERROR_SUCCESS);
  EXPECT_TRUE(accessor.writeSetting("Level", std::int32_t{3}));
  // The write found its held key deleted and created the key again. The value is a REG_DWORD now,
  // as the earlier text went with the old key.
  EXPECT_EQ(getRaw(kConfig, "Level"), std::make_pair(REG_DWORD, dwordData(3)));
}

TEST_F(RegConfigAccessorTest, DeleteRemovesTheValueOrLogs) {
  putText("Doomed", "x");
  settings.deleteGlobalSetting("Doomed");
  EXPECT_EQ(getRaw(kConfig, "Doomed").first, REG_NONE);

  testing::internal::CaptureStdout();
  settings.deleteGlobalSetting("NeverThere");
  // Splits into key "A" and no value name, which the registry layer refuses.
  settings.deleteGlobalSetting("A\\");  // an empty value name
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Failed to delete the value from Registry: "
                     "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config\\NeverThere"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Config\\A\\"), std::string::npos) << log;
}

TEST_F(RegConfigAccessorTest, ReadSettingsGivesOneValuePerName) {
  putText("One", "1st");
  putDword("Two", 2);
  std::vector<std::string> values;
  // False because one name is missing, yet each position is filled: the text, the default, and the
  // number as text.
  EXPECT_FALSE(accessor.readSettings({"One", "Missing", "Two"}, values, {"d1", "d2", "d3"}));
  EXPECT_EQ(values, (std::vector<std::string>{"1st", "d2", "2"}));
  EXPECT_TRUE(accessor.writeSettings({"P", "Two"}, {"p", "20"}));
  // readSettings appends, so leftovers would shift the positions.
  values.clear();
  EXPECT_TRUE(accessor.readSettings({"P", "Two"}, values, {"", ""}));
  // "Two" was a number and took the text "20" as one; reading it back as text gives "20" again.
  EXPECT_EQ(values, (std::vector<std::string>{"p", "20"}));
}

TEST(CRegistry, KeyOperations) {
  // An empty key path means the Config key, and an empty value name asks about the key alone.
  EXPECT_FALSE(CRegistry::DoesKeyExist("", ""));
  EXPECT_TRUE(CRegistry::SetValue("v", "", "Name"));
  EXPECT_TRUE(CRegistry::DoesKeyExist("", ""));
  EXPECT_TRUE(CRegistry::DoesKeyExist("", "Name"));
  EXPECT_FALSE(CRegistry::DoesKeyExist("", "Other"));

  // With create, a missing value is written with the default.
  std::int32_t number = 17;
  // The value passed in doubles as the default to store, and the call reports success.
  EXPECT_TRUE(CRegistry::GetValue(number, "", "Made", true));
  EXPECT_EQ(getRaw(kConfig, "Made"), std::make_pair(REG_DWORD, dwordData(17)));

  const std::string file = vault_test::root() + "/config-export.reg";
  ASSERT_TRUE(CRegistry::ExportToFile(file, ""));
  // The exported Config key is loaded under another path, so the read below cannot be served by
  // the original.
  ASSERT_TRUE(CRegistry::ImportFromFile(file, "SOFTWARE\\Copy"));
  std::string text;
  EXPECT_TRUE(CRegistry::GetValue(text, "SOFTWARE\\Copy", "Name", false));
  EXPECT_EQ(text, "v");

  // Holds only while no earlier test in this process has switched the view, as CRegistry offers no
  // way back.
  EXPECT_FALSE(CRegistry::IsUsing64bitRegistryFrom32bit());
  CRegistry::Use64bitRegistryFrom32bit();
  EXPECT_TRUE(CRegistry::IsUsing64bitRegistryFrom32bit());
  // The switch also changes the name under which keys are held, so this read opens the key anew.
  EXPECT_TRUE(CRegistry::GetValue(text, "", "Name", false));  // one view here: the same store
}

}  // namespace
