/*
 * Edits the vault's online storage groups by reading the whole list, changing it in memory and
 * sending the whole list back. A save builds the kind of location its path calls for, has the
 * vault test shares and REST stores, and then replaces the entries of the same path in the named
 * group. A removal puts the same read and save around one erase. Failed checks, lookups and reads
 * for a change leave as ManagerException before the list is sent. Passwords are encrypted on the
 * way into a location and decrypted on the way into the client's fields.
 */
#include "account_component/online_locations.h"

#include <locale.h>
#include <wctype.h>

#include <list>

#include "account_component/manager_exception.h"
#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/password_encryptor.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {
namespace {

using StorageGroupsLocations::PoolStorageGroup;
using StorageGroupsLocations::RestStorageLocation;
using StorageGroupsLocations::StorageLocation;
using StorageGroupsLocations::StorageLocationWrapper;
using StorageGroupsLocations::UNCStorageLocation;

[[noreturn]] void refuse(const char* format, const std::string& path) {
  throw ManagerException(VaultUtilities::formatMessage(format, path.c_str()), kBadLocation);
}

bool driveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The code points of UTF-8 text, upper-cased; a byte that starts no valid
// sequence stands for itself.
std::u32string upperCase(const std::string& text) {
  // Created once and kept for the life of the process. newlocale gives null when the system lacks
  // this locale; the code points then stay as they are and paths compare case-sensitively.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0xA4 fits no pattern and gets 0.
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    char32_t code = lead;
    // The length is held against the end of the text first, so a sequence cut short is not read
    // past the end.
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
    if (valid && length > 1) {
      // Drops the length bits of the lead byte. For 0xC3 0xA4 the mask is 0x1F and leaves 3; the
      // loop then makes (3 << 6) | 0x24 = 0xE4.
      code = lead & (0x7F >> length);
      for (int k = 1; k < length && valid; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        valid = (next & 0xC0) == 0x80;
        code = (code << 6) | (next & 0x3F);
      }
    }
    if (!valid) {
      // One byte is consumed, not the claimed length, so decoding resumes at the very next byte
      // and a valid character after a stray byte is still recognised.
      out.push_back(lead);
      ++i;
      continue;
    }
    out.push_back(unicode ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(code), unicode)) : code);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// Gives share and drive paths one stored form, so that saving "D:\a" meets an entry held as
// "D:\a\"; the path comparison itself does not ignore a trailing backslash.
std::string withBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

std::string protect(const std::string& password) {
  return PasswordEncryptor::encrypt(password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
}

// The location `fields` describe, tested by the vault where it can be.
StorageLocationWrapper buildLocation(DIVA::DIVAInterface::DIVAInterface2& session, const LocationFields& fields) {
  checkLocationPath(fields.path);
  if (VFileName::isUNC(fields.path)) {
    UNCStorageLocation location;
    location.path = withBackslash(fields.path);
    location.readOnly = false;
    location.storagePolicy = fields.policy;
    // Without a user the vault's default credentials apply, and a domain or password in the fields
    // is ignored.
    location.usesDefaultCredentials = fields.user.empty();
    if (!fields.user.empty()) {
      location.credentials.user = fields.user;
      location.credentials.domain = fields.domain;
      location.credentials.password = protect(fields.password);
    }
    if (!session.testUNC(location)) refuse("Network path %s failed validation", fields.path);
    return StorageLocationWrapper(location);
  }
  if (VFileName::isRest(fields.path)) {
    RestStorageLocation location;
    // A REST path is kept exactly as given; the closing backslash belongs to Windows paths.
    location.path = fields.path;
    location.readOnly = false;
    location.storagePolicy = fields.policy;
    location.credentials.user = fields.user;
    location.credentials.domain = fields.domain;
    location.credentials.password = protect(fields.password);
    if (!session.testRest(location)) refuse("REST path %s failed validation", fields.path);
    return StorageLocationWrapper(location);
  }
  if (fields.path.empty()) refuse("Path %s failed validation", fields.path);
  StorageLocation location;
  location.path = withBackslash(fields.path);
  location.readOnly = false;
  location.storagePolicy = fields.policy;
  return StorageLocationWrapper(location);
}

// The groups a save starts from: a failed read must not be written back.
std::vector<PoolStorageGroup> groupsToChange(DIVA::DIVAInterface::DIVAInterface2& session) {
  std::vector<PoolStorageGroup> groups;
  // A negative status is the failure. A list left empty passes here and is refused later by
  // findGroup.
  if (session.GetOnlineStorageGroups(groups) < 0) {
    throw ManagerException("Failed to get online storage groups", kNoSuchGroup);
  }
  return groups;
}

void saveGroups(DIVA::DIVAInterface::DIVAInterface2& session, const std::vector<PoolStorageGroup>& groups) {
  // A result of 0 is a refusal too, not just a negative one.
  if (session.SaveOnlineStorageGroups(groups) > 0) return;
  DIVA::ErrorList errors;
  session.GetErrors(1, errors);
  std::string text = "Failed to save online storage location";
  // The general text stands when the vault reports no error or one without text.
  if (errors.count > 0 && !errors.entries[0].text.empty()) text = errors.entries[0].text;
  throw ManagerException(text, kLocationSaveRefused);
}

}  // namespace

void checkLocationPath(const std::string& path) {
  // Has to come before the character check, which would refuse the slashes of
  // "cloud:bucket/dir/x".
  if (VFileName::isRest(path)) return;
  // Tested before absoluteness, so "D:/x" is refused for its slash and not as a relative path.
  if (path.find_first_of("?*/") != std::string::npos) refuse("Path %s contains invalid characters.", path);
  const bool drive = path.size() >= 3 && driveLetter(path[0]) && path[1] == ':' && path[2] == '\\';
  bool share = false;
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\') {
    // The search starts at the first character of the server name. "\\srv\share" gives 5 and
    // passes, "\\srv" finds nothing, and "\\\share" gives 2, an empty server name.
    const std::size_t end = path.find('\\', 2);
    share = end != std::string::npos && end > 2;
  }
  if (!drive && !share) refuse("Path %s is not absolute.", path);
}

bool sameLocationPath(const std::string& a, const std::string& b) { return upperCase(a) == upperCase(b); }

// Unlike buildLocation, this fills in the credentials even when the default ones are asked for,
// and it leaves the test call to the caller.
StorageGroupsLocations::UNCStorageLocation uncLocationForTest(const LocationFields& fields, bool defaultCredentials) {
  checkLocationPath(fields.path);
  if (!VFileName::isUNC(fields.path)) refuse("Path %s is not an UNC location", fields.path);
  UNCStorageLocation location;
  location.path = withBackslash(fields.path);
  location.usesDefaultCredentials = defaultCredentials;
  location.readOnly = false;
  location.storagePolicy = fields.policy;
  location.credentials.user = fields.user;
  location.credentials.domain = fields.domain;
  location.credentials.password = protect(fields.password);
  return location;
}

// Fit for showing the groups, not for changing them: the caller cannot see that the read failed,
// so a save has to start from groupsToChange.
std::vector<PoolStorageGroup> readOnlineGroups(DIVA::DIVAInterface::DIVAInterface2& session) {
  std::vector<PoolStorageGroup> groups;
  session.GetOnlineStorageGroups(groups);
  return groups;
}

// The reference points into the caller's vector and holds until groups are added to or taken from
// it. Names compare case-sensitively, unlike paths.
PoolStorageGroup& findGroup(std::vector<PoolStorageGroup>& groups, const std::string& name) {
  for (PoolStorageGroup& group : groups)
    if (group.name == name) return group;
  throw ManagerException("Failed to locate Group", kNoSuchGroup);
}

std::size_t findLocation(const PoolStorageGroup& group, const std::string& path) {
  for (std::size_t i = 0; i < group.locations.size(); ++i)
    if (sameLocationPath(group.locations[i].path(), path)) return i;
  throw ManagerException("Failed to locate location", kBadLocation);
}

LocationFields locationFields(const std::string& group, const StorageLocationWrapper& location, bool withId) {
  LocationFields fields;
  if (withId) fields.id = location.getLocationId();
  fields.group = group;
  fields.path = location.path();
  fields.policy = location.storagePolicy();
  // Locations of other kinds leave user, domain and password empty.
  if (location.getType() == DataObjects::UncStorageLocation) {
    const UNCStorageLocation& share = location;
    fields.user = share.credentials.user;
    fields.domain = share.credentials.domain;
    fields.password = PasswordEncryptor::decrypt(share.credentials.password);
  } else if (location.getType() == DataObjects::RestStorageLocation) {
    const RestStorageLocation& rest = location;
    fields.user = rest.credentials.user;
    fields.domain = rest.credentials.domain;
    fields.password = PasswordEncryptor::decrypt(rest.credentials.password);
  }
  return fields;
}

void saveLocation(DIVA::DIVAInterface::DIVAInterface2& session, const LocationFields& fields) {
  std::vector<PoolStorageGroup> groups = groupsToChange(session);
  // Built and tested before the list is touched, so a refused location changes nothing.
  const StorageLocationWrapper location = buildLocation(session, fields);
  PoolStorageGroup& group = findGroup(groups, fields.group);
  auto& held = group.locations;
  for (auto it = held.begin(); it != held.end();) {
    // erase returns the following position, so the loop moves on either way and drops duplicates
    // of the path as well. Entries in other groups are not looked at.
    it = sameLocationPath(it->path(), location.path()) ? held.erase(it) : it + 1;
  }
  // The new entry goes to the end of the group, not to the place of the one it replaces.
  held.push_back(location);
  saveGroups(session, groups);
}

void removeLocation(DIVA::DIVAInterface::DIVAInterface2& session, const std::string& group, const std::string& path) {
  std::vector<PoolStorageGroup> groups = groupsToChange(session);
  PoolStorageGroup& found = findGroup(groups, group);
  // findLocation throws when the path is missing, so erase gets a valid position. As found refers
  // into groups, the list saved next carries the change.
  found.locations.erase(found.locations.begin() + static_cast<std::ptrdiff_t>(findLocation(found, path)));
  saveGroups(session, groups);
}

}  // namespace Tolvern
