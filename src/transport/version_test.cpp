#include "transport/version.h"

#include <gtest/gtest.h>

#include "foundation/settings.h"

namespace {

TEST(Version, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {nullptr, "0.00."},            // nothing parsed
      {"5.0", "5.00."},              // no build
      {"6.01.1234", "6.01.1234"},    // unchanged
      {"7", "7.00."},                // no dots
      {"4.5", "4.05."},              // minor kept as two digits
      {"4.50", "4.50."},
      {" 6.1.77 rest", "6.01.77"},   // build ends at white space
      {"6.01.123456789012345", "6.01.12345678901"},  // build cut to 11 characters
      {"x.1.2", "0.00."},            // stops at the first mismatch
      {"3.y.2", "3.00."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(Version(c.text)), c.printed) << (c.text ? c.text : "null");
  }
}

TEST(Version, ComparesFieldByFieldWithOnlyTheLeftFlag) {
  struct Case {
    const char* left;
    bool coarse;
    const char* right;
    int expected;
  } cases[] = {
      {"4.5", false, "4.05.1", -1},   // empty build below "1"
      {"5.0", true, "5.09.2", 0},     // coarse stops after the minor tens
      {"5.09.2", false, "5.0", 1},    // right's flag is not looked at
      {"5.1", false, "5.09", -1},     // (0,1) < (0,9)
      {"5.09", false, "5.10", -1},    // (0,9) < (1,0)
      {"6.01.10", false, "6.01.9", -1},  // builds compare as text
      {"6.01.1234", false, "6.01.1234", 0},
      {"7", false, "6.99.9", 1},
      {"4.3", false, "4.2", 1},
      {"4.05", false, "4.5", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Version(c.left, c.coarse).Compare(Version(c.right)), c.expected) << c.left << " vs " << c.right;
  }
  const Version a("5.0"), b("5.01");
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a <= b);
  EXPECT_FALSE(a > b);
  EXPECT_FALSE(a >= b);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(Version("5.00") == a);
  Version copy(nullptr);
  copy = b;
  EXPECT_TRUE(copy == b);
}

TEST(Version, LocalReadsTheSettingEachCall) {
  EXPECT_EQ(std::string(Version::local()), "0.00.0");
  sys_setconfigstr("VIRadoruVersion", "6.20.1234");
  EXPECT_EQ(std::string(Version::local()), "6.20.1234");
}

}  // namespace
