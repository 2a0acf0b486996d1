// The location path check as Windows reads paths, the Unicode comparison of
// locations, and the share location of a UNC test.

#include "account_component/online_locations.h"

#include <gtest/gtest.h>

#include "account_component/manager_exception.h"
#include "foundation/password_encryptor.h"

namespace {

using namespace Tolvern;

// "" when the path passes, else the refusal's text (0x80040063 each).
std::string refusal(const std::string& path) {
  try {
    checkLocationPath(path);
    return "";
  } catch (const ManagerException& error) {
    // Checked here so that each refused row of the table proves the code along with the text.
    EXPECT_EQ(kBadLocation, error.code()) << path;
    return error.what();
  }
}

TEST(OnlineLocationsTest, ThePathCheckReadsWindowsPaths) {
  // Each row pairs a path with its refusal text. "D:/x" breaks both rules and so fixes their
  // order: the character check answers first.
  const std::pair<const char*, const char*> cases[] = {
      {"cloud:bucket/dir/x", ""},
      {"D:\\a?b", "Path D:\\a?b contains invalid characters."},
      {"D:\\a*", "Path D:\\a* contains invalid characters."},
      {"D:/x", "Path D:/x contains invalid characters."},
      {"x\\y", "Path x\\y is not absolute."},
      {"D:", "Path D: is not absolute."},
      {"D:x", "Path D:x is not absolute."},
      {"D:\\x", ""},
      {"d:\\", ""},
      {"\\\\srv\\share", ""},
      {"\\\\srv", "Path \\\\srv is not absolute."},
      {"\\\\\\share", "Path \\\\\\share is not absolute."},
      {"\\x", "Path \\x is not absolute."},
      {"", "Path  is not absolute."},
      {"D:\\..\\.", ""},  // the administrator's choice
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, refusal(c.first)) << c.first;
}

TEST(OnlineLocationsTest, LocationsCompareByAUnicodeUpperCase) {
  EXPECT_TRUE(sameLocationPath("\\\\srv\\Share\\", "\\\\SRV\\share\\"));
  // The bytes decode to U+00E4 and U+00C4, which are equal after the upper case. This needs the
  // C.UTF-8 locale on the test machine.
  EXPECT_TRUE(sameLocationPath("D:\\daten\\\xc3\xa4rger", "D:\\DATEN\\\xc3\x84RGER"));  // ä and Ä
  // The comparison adds no backslash; callers bring paths into the stored form first.
  EXPECT_FALSE(sameLocationPath("D:\\a", "D:\\a\\"));
  EXPECT_FALSE(sameLocationPath("D:\\\xff", "D:\\\xfe")) << "bytes that are no UTF-8 compare as they are";
}

TEST(OnlineLocationsTest, AUncTestLocationCarriesTheProtectedPassword) {
  LocationFields fields;
  fields.path = "\\\\srv\\share";
  fields.policy = "P";
  fields.user = "u";
  fields.domain = "d";
  fields.password = "pw";
  // Default credentials are asked for together with a user, to show that the credentials are
  // carried even then.
  const auto location = uncLocationForTest(fields, true);
  EXPECT_EQ("\\\\srv\\share\\", location.path);
  EXPECT_TRUE(location.usesDefaultCredentials);
  EXPECT_EQ("u", location.credentials.user);
  // The password must not travel in clear, yet has to decrypt to the same text.
  EXPECT_NE("pw", location.credentials.password);
  EXPECT_EQ("pw", PasswordEncryptor::decrypt(location.credentials.password));
  EXPECT_FALSE(uncLocationForTest(fields, false).usesDefaultCredentials);
  // A drive path passes the general path check, so this refusal can come only from the UNC test.
  fields.path = "D:\\x";
  try {
    uncLocationForTest(fields, false);
    ADD_FAILURE() << "a drive path is no share";
  } catch (const ManagerException& error) {
    EXPECT_EQ(std::string("Path D:\\x is not an UNC location"), error.what());
  }
}

}  // namespace
