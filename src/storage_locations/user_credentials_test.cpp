/*
 * Checks that a logon name splits into domain and user and joins again, and that the default
 * account survives a trip through the settings. The first test runs a table of names through both
 * directions; the second loads with nothing stored, then saves one object and loads into a fresh
 * one.
 */
#include "storage_locations/user_credentials.h"

#include <gtest/gtest.h>

#include "foundation/settings.h"

namespace StorageGroupsLocations {
namespace {

TEST(UserCredentialsTest, SplitsAndCombinesDomainAndUser) {
  struct Case {
    const char* text;
    const char* domain;
    const char* user;
    const char* combined;
  } cases[] = {
      {"CORP\\backup", "CORP", "backup", "CORP\\backup"},
      {"backup", "", "backup", "backup"},
      {"\\backup", "", "backup", "backup"},
      {"CORP\\", "CORP", "", "CORP\\"},
      {"CORP\\ops\\backup", "CORP", "ops\\backup", "CORP\\ops\\backup"},  // further backslashes stay in the user
      {".\\backup", ".", "backup", ".\\backup"},  // no Windows Server 2008 here
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UserCredentials credentials;
    // Splitting must leave the password alone, so a value is planted before and compared after.
    credentials.password = "0A1B";
    credentials.splitDomainAndUser(c.text);
    EXPECT_EQ(c.domain, credentials.domain);
    EXPECT_EQ(c.user, credentials.user);
    EXPECT_EQ("0A1B", credentials.password);
    // The row "\backup" does not come back as it went in: an empty domain joins without a
    // backslash.
    EXPECT_EQ(c.combined, credentials.combineDomainAndUser());
  }
  UserCredentials ended;
  ended.domain = "CORP\\";  // no second backslash
  ended.user = "backup";
  EXPECT_EQ("CORP\\backup", ended.combineDomainAndUser());
}

TEST(UserCredentialsTest, DefaultsAreSavedAndLoadedThroughTheSettings) {
  UserCredentials absent;
  // Filled beforehand, so that empty results prove the fields were overwritten.
  absent.user = "x";
  absent.password = "y";
  absent.domain = "z";
  absent.loadDefaults();  // neither setting stored
  EXPECT_EQ("", absent.user);
  EXPECT_EQ("", absent.password);
  EXPECT_EQ("", absent.domain);

  UserCredentials saved;
  saved.domain = "CORP";
  saved.user = "backup";
  saved.password = "00FF10AB";
  saved.saveAsDefault();
  std::string stored;
  sys_getconfigstr("DefaultUncUser", stored, "");
  EXPECT_EQ("CORP\\backup", stored);
  UserCredentials loaded;
  loaded.loadDefaults();
  EXPECT_EQ("CORP", loaded.domain);
  EXPECT_EQ("backup", loaded.user);
  EXPECT_EQ("00FF10AB", loaded.password);
}

}  // namespace
}  // namespace StorageGroupsLocations
