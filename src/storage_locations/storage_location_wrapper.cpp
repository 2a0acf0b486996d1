/*
 * Lets four location classes be handled as one value: the kind code picks the member that the
 * path, read-only flag, policies, id and comparisons work on. That choice is made in held() alone
 * and the accessors go through it, while the conversion operators bypass it and name a member
 * directly. The kind is set by a constructor or by assignment, and no setter changes it. Equality
 * folds case with the global C++ locale, ordering with the C library.
 */
#include "storage_locations/storage_location_wrapper.h"

#include <cctype>
#include <locale>

namespace StorageGroupsLocations {

namespace {

// Different lengths settle it before a character is compared. A default-constructed std::locale is
// a copy of the program's global C++ locale, so that locale decides which letters match.
bool equalIgnoringCase(const std::string& left, const std::string& right) {
  if (left.size() != right.size()) return false;
  const std::locale locale;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::toupper(left[i], locale) != std::toupper(right[i], locale)) return false;
  }
  return true;
}

// Lower-cased with the C library; compared as signed characters, a prefix first.
bool lessIgnoringCase(const std::string& left, const std::string& right) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    // std::tolower needs a value in the range of unsigned char, hence the inner cast. Going back
    // to signed char puts bytes above 127 before ASCII: 0xE4, if left unchanged, counts as -28 and
    // sorts before 'a' (97).
    const signed char l = static_cast<signed char>(std::tolower(static_cast<unsigned char>(left[i])));
    const signed char r = static_cast<signed char>(std::tolower(static_cast<unsigned char>(right[i])));
    if (l != r) return l < r;
  }
  return left.size() < right.size();
}

}  // namespace

StorageLocationWrapper::StorageLocationWrapper() : type(DataObjects::NoStorageLocation) {}

StorageLocationWrapper::StorageLocationWrapper(const StorageLocation& location)
    : plainLocation(location), type(DataObjects::PlainStorageLocation) {}

StorageLocationWrapper::StorageLocationWrapper(const UNCStorageLocation& location)
    : uncLocation(location), type(DataObjects::UncStorageLocation) {}

StorageLocationWrapper::StorageLocationWrapper(const RsmStorageLocation& location)
    : rsmLocation(location), type(DataObjects::RsmStorageLocation) {}

StorageLocationWrapper::StorageLocationWrapper(const RestStorageLocation& location)
    : restLocation(location), type(DataObjects::RestStorageLocation) {}

// Members not picked by the kind stay default-constructed. Kind 255 takes the default branch, so a
// path set on an empty wrapper does not come along. No move constructor is declared, so a vector
// that grows copies its wrappers by this rule too.
StorageLocationWrapper::StorageLocationWrapper(const StorageLocationWrapper& other) : type(other.type) {
  switch (type) {
    case DataObjects::PlainStorageLocation: plainLocation = other.plainLocation; break;
    case DataObjects::UncStorageLocation: uncLocation = other.uncLocation; break;
    case DataObjects::RsmStorageLocation: rsmLocation = other.rsmLocation; break;
    case DataObjects::RestStorageLocation: restLocation = other.restLocation; break;
    default: break;
  }
}

StorageLocationWrapper& StorageLocationWrapper::operator=(const StorageLocationWrapper& other) {
  uncLocation = other.uncLocation;
  plainLocation = other.plainLocation;
  rsmLocation = other.rsmLocation;
  restLocation = other.restLocation;
  type = other.type;
  return *this;
}

StorageLocationWrapper::~StorageLocationWrapper() = default;

// Returns a reference to the member itself, so the setters that use the overload below change the
// wrapper and not a temporary.
const StorageLocation& StorageLocationWrapper::held() const {
  switch (type) {
    case DataObjects::PlainStorageLocation: return plainLocation;
    case DataObjects::UncStorageLocation: return uncLocation;
    case DataObjects::RestStorageLocation: return restLocation;
    default: return rsmLocation;
  }
}

// The cast to const selects the overload above, so one switch serves both. Casting const away
// again is valid because this overload runs on non-const wrappers.
StorageLocation& StorageLocationWrapper::held() {
  return const_cast<StorageLocation&>(static_cast<const StorageLocationWrapper&>(*this).held());
}

std::string StorageLocationWrapper::path() const { return held().path; }
// A null pointer becomes the empty path, since a std::string must not be assigned from null.
void StorageLocationWrapper::path(const char* path) { held().path = path ? path : ""; }
void StorageLocationWrapper::path(const std::string& path) { held().path = path; }
bool StorageLocationWrapper::readOnly() const { return held().readOnly; }
void StorageLocationWrapper::readOnly(bool readOnly) { held().readOnly = readOnly; }
std::string StorageLocationWrapper::storagePolicy() const { return held().storagePolicy; }
unsigned StorageLocationWrapper::pathFormattingPolicy() const { return held().pathFormattingPolicy; }
unsigned StorageLocationWrapper::getLocationId() const { return held().locationId; }

DataObjects::StorageLocationType StorageLocationWrapper::getType() const {
  return static_cast<DataObjects::StorageLocationType>(type);
}

// On a UNC wrapper this gives the separate plain member, not the share seen as its base class, so
// its path can differ from path().
StorageLocationWrapper::operator StorageLocation&() { return plainLocation; }
StorageLocationWrapper::operator const StorageLocation&() const { return plainLocation; }
StorageLocationWrapper::operator UNCStorageLocation&() { return uncLocation; }
StorageLocationWrapper::operator const UNCStorageLocation&() const { return uncLocation; }
StorageLocationWrapper::operator RsmStorageLocation&() { return rsmLocation; }
StorageLocationWrapper::operator const RsmStorageLocation&() const { return rsmLocation; }
StorageLocationWrapper::operator RestStorageLocation&() { return restLocation; }
StorageLocationWrapper::operator const RestStorageLocation&() const { return restLocation; }

// Kinds compare as numbers, so an empty wrapper (255) sorts after kinds 0, 1, 2 and 4.
bool StorageLocationWrapper::operator<(const StorageLocationWrapper& other) const {
  if (type != other.type) return type < other.type;
  return lessIgnoringCase(held().path, other.held().path);
}

// Id, read-only flag, policies and credentials play no part, so equal wrappers can still differ in
// those.
bool StorageLocationWrapper::operator==(const StorageLocationWrapper& other) const {
  return type == other.type && equalIgnoringCase(held().path, other.held().path);
}

bool StorageLocationWrapper::operator!=(const StorageLocationWrapper& other) const { return !(*this == other); }

bool StorageLocationWrapper::operator==(const std::string& path) const { return equalIgnoringCase(held().path, path); }

bool StorageLocationWrapper::operator!=(const std::string& path) const { return !(*this == path); }

}  // namespace StorageGroupsLocations
