/*
 * Checks the typed gets and updates against a store that keeps only text in a map. Tests fill the
 * map and read through the interface, or write through the interface and inspect the map.
 */
#include "config/global_setting_interface.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "tests/support/memory_global_settings.h"

namespace {

using DatabaseInterfaces::ConfigSourceDatabase;
using vault_test::MemoryGlobalSettings;

class TextOnlyStore : public testing::Test {
 protected:
  std::map<std::string, std::string> values;
  // The store is built over the map declared above it, so a test can change or read `values`
  // directly at any time.
  MemoryGlobalSettings store{values};
  DatabaseInterfaces::GlobalSettingInterface& settings = store;
};

TEST_F(TextOnlyStore, TypedGetsConvertTheStoredText) {
  values = {{"Port", "809"}, {"Negative", "-1"}, {"Flag", "+1"}, {"Big", "70000"}};
  std::int32_t port = 0;
  EXPECT_EQ(settings.getGlobalSetting("Port", port, 5), ConfigSourceDatabase);
  EXPECT_EQ(port, 809);
  std::uint32_t wrapped = 0;
  settings.getGlobalSetting("Negative", wrapped, 0u);
  // The text "-1" is accepted for an unsigned type and wraps: 4294967296 - 1 = 4294967295.
  EXPECT_EQ(wrapped, 4294967295u);
  bool flag = false;
  settings.getGlobalSetting("Flag", flag, false);
  EXPECT_TRUE(flag);
  std::uint16_t small = 0;
  // 70000 is above 65535, the largest 16-bit value, so it raises instead of being cut.
  EXPECT_THROW(settings.getGlobalSetting("Big", small, std::uint16_t{1}), boost::bad_lexical_cast);
}

TEST_F(TextOnlyStore, DefaultsGoDownAsTextAndEmptyTextKeepsThem) {
  std::uint16_t small = 0;
  settings.getGlobalSetting("Missing", small, std::uint16_t{65535});
  EXPECT_EQ(store.lastDefault, "65535");
  EXPECT_EQ(small, 65535);
  bool flag = false;
  settings.getGlobalSetting("Missing", flag, true);
  EXPECT_EQ(store.lastDefault, "1");

  // Here the setting exists but is empty, which must give the default just as a missing one does.
  values["Empty"] = "";
  std::int32_t number = 0;
  settings.getGlobalSetting("Empty", number, 42);
  EXPECT_EQ(number, 42);
}

TEST_F(TextOnlyStore, TextThatDoesNotConvertRaises) {
  values = {{"Word", "abc"}, {"Padded", " 5"}, {"Zeros", "00"}};
  std::int32_t number = 0;
  EXPECT_THROW(settings.getGlobalSetting("Word", number, 1), boost::bad_lexical_cast);
  // Leading blanks are not skipped, so " 5" is no number.
  EXPECT_THROW(settings.getGlobalSetting("Padded", number, 1), boost::bad_lexical_cast);
  bool flag = false;
  EXPECT_THROW(settings.getGlobalSetting("Zeros", flag, false), boost::bad_lexical_cast);
}

TEST_F(TextOnlyStore, TypedUpdatesStoreDecimalText) {
  settings.updateGlobalSetting("A", std::uint16_t{65535});
  settings.updateGlobalSetting("B", std::int32_t{-5});
  settings.updateGlobalSetting("C", std::uint32_t{4294967295u});
  settings.updateGlobalSetting("D", true);
  // Without the const char* overload the pointer would convert to bool, a standard conversion that
  // beats the one to std::string, and "1" would be stored.
  settings.updateGlobalSetting("E", "text");  // a literal stays text
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"A", "65535"}, {"B", "-5"}, {"C", "4294967295"}, {"D", "1"}, {"E", "text"}}));
}

}  // namespace
