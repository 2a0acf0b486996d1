#pragma once
// The account a network share or REST storage is reached with, as the
// storage model carries it, and the default UNC account of the settings
// "DefaultUncUser" and "DefaultUncPassword".

#include <string>

namespace StorageGroupsLocations {

struct UserCredentials {
  // "CORP\backup" -> domain CORP, user backup; without a backslash the whole
  // text is the user and the domain is empty. The password stays.
  void splitDomainAndUser(const std::string& domainAndUser);
  // The logon name: domain, a backslash and the user, or the bare user
  // (empty domain; "." on a Windows Server 2008 or 2008 R2).
  std::string combineDomainAndUser() const;
  // All three fields from the default UNC account of the settings.
  void loadDefaults();
  // The credentials become the default UNC account, the password as it is.
  void saveAsDefault();

  std::string user;
  // Always in the stored, enciphered form; never deciphered here.
  std::string password;
  std::string domain;  // "." names the local machine
};

}  // namespace StorageGroupsLocations
