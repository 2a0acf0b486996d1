/*
 * Splits a logon name at its first backslash, joins it again, and keeps one default network
 * account in two settings. Domain and user are stored together under one setting, so loading goes
 * through the split and saving through the join. The password passes unchanged in both directions.
 */
#include "storage_locations/user_credentials.h"

#include <strings.h>

#include "foundation/nt_security_info.h"
#include "foundation/settings.h"

namespace StorageGroupsLocations {

namespace {

constexpr const char* kDefaultUncUser = "DefaultUncUser";
constexpr const char* kDefaultUncPassword = "DefaultUncPassword";

// Those two servers refuse ".\user" for a local account.
bool refusesLocalDomain() {
  const OS_TYPE platform = GetWindowsPlatform();
  return platform == OS_WIN2008 || platform == OS_WIN2008R2;
}

}  // namespace

void UserCredentials::splitDomainAndUser(const std::string& domainAndUser) {
  const std::size_t slash = domainAndUser.find('\\');
  if (slash == std::string::npos) {
    domain.clear();
    user = domainAndUser;
  } else {
    domain = domainAndUser.substr(0, slash);
    user = domainAndUser.substr(slash + 1);
  }
}

std::string UserCredentials::combineDomainAndUser() const {
  std::string text = domain;
  // On those two servers ".\backup" becomes plain "backup"; elsewhere the dot stays.
  if (strcasecmp(text.c_str(), ".") == 0 && refusesLocalDomain()) text.clear();
  if (!text.empty() && text.back() != '\\') text += '\\';
  return text + user;
}

void UserCredentials::loadDefaults() {
  sys_getconfigstr(kDefaultUncUser, user, "");
  // The copy keeps the text being split apart from user, which the split overwrites.
  splitDomainAndUser(std::string(user));
  sys_getconfigstr(kDefaultUncPassword, password, "");
}

void UserCredentials::saveAsDefault() {
  sys_setconfigstr(kDefaultUncUser, combineDomainAndUser().c_str());
  sys_setconfigstr(kDefaultUncPassword, password.c_str());
}

}  // namespace StorageGroupsLocations
