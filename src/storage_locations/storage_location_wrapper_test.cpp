/*
 * Checks which member of a wrapper answers, what copying and assigning carry over, and how
 * wrappers and groups compare. The helpers build a share with marked fields and a plain location
 * with just a path; the tests wrap these and read the members back, through the accessors for the
 * held one and through the conversion operators for the others. The last test turns to storage
 * groups: their default settings, comparison by name and assignment. The tests share no state, so
 * their order does not matter.
 */
#include "storage_locations/storage_location_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_locations/storage_group.h"

namespace StorageGroupsLocations {
namespace {

// The fields that expectDefaults looks at get values other than the defaults (id 12 instead of 0,
// policy 2 instead of 4), so a field lost on the way through a wrapper shows up.
UNCStorageLocation share(const std::string& path) {
  UNCStorageLocation location;
  location.path = path;
  location.locationId = 12;
  location.readOnly = true;
  location.pathFormattingPolicy = 2;
  location.storagePolicy = "Index";
  location.credentials.user = "backup";
  location.credentials.domain = "CORP";
  location.credentials.password = "0A1B";
  location.usesDefaultCredentials = false;
  return location;
}

StorageLocation plain(const std::string& path) {
  StorageLocation location;
  location.path = path;
  return location;
}

// A template, so that the plain and the REST member are each checked as their own class. The
// caller picks the member by its cast.
template <class Location>
void expectDefaults(const Location& location) {
  EXPECT_EQ("", location.path);
  EXPECT_EQ(0u, location.locationId);
  EXPECT_FALSE(location.readOnly);
  EXPECT_EQ(4u, location.pathFormattingPolicy);
  EXPECT_EQ("", location.storagePolicy);
}

TEST(StorageLocationWrapperTest, AnEmptyWrapperAnswersWithANewLocationsDefaults) {
  const StorageLocationWrapper empty;
  EXPECT_EQ(DataObjects::NoStorageLocation, empty.getType());
  EXPECT_EQ("", empty.path());
  EXPECT_FALSE(empty.readOnly());
  EXPECT_EQ(4u, empty.pathFormattingPolicy());
  EXPECT_EQ(0u, empty.getLocationId());
  EXPECT_EQ("", empty.storagePolicy());
  // The casts run the conversion operators and so look at single members, which the accessors
  // above cannot do.
  EXPECT_EQ(1u, static_cast<const RsmStorageLocation&>(empty).rsmValue);
  EXPECT_TRUE(static_cast<const UNCStorageLocation&>(empty).usesDefaultCredentials);
}

TEST(StorageLocationWrapperTest, ACopyHoldsOnlyItsKindAndAnAssignmentEverything) {
  StorageLocationWrapper source(share("\\\\srv\\vault"));
  // The wrapper holds a share, yet these three writes go to the members beside it. They mark those
  // members, so that the copy and the assignment below can be told apart; path() still gives the
  // share.
  static_cast<StorageLocation&>(source).path = "D:\\plain";
  static_cast<RestStorageLocation&>(source).path = "cloud:bucket";
  static_cast<RsmStorageLocation&>(source).rsmValue = 9;
  EXPECT_EQ(DataObjects::UncStorageLocation, source.getType());
  EXPECT_EQ("\\\\srv\\vault", source.path());
  EXPECT_EQ(12u, source.getLocationId());
  EXPECT_TRUE(source.readOnly());
  EXPECT_EQ(2u, source.pathFormattingPolicy());
  EXPECT_EQ("Index", source.storagePolicy());

  const StorageLocationWrapper copy(source);
  const UNCStorageLocation& copied = copy;
  EXPECT_EQ("\\\\srv\\vault", copied.path);
  EXPECT_EQ("backup", copied.credentials.user);
  EXPECT_EQ("CORP", copied.credentials.domain);
  EXPECT_EQ("0A1B", copied.credentials.password);
  EXPECT_FALSE(copied.usesDefaultCredentials);
  // The marks are gone from the copy: the plain and REST paths are empty again and rsmValue is 1,
  // not 9.
  expectDefaults(static_cast<const StorageLocation&>(copy));
  expectDefaults(static_cast<const RestStorageLocation&>(copy));
  EXPECT_EQ(1u, static_cast<const RsmStorageLocation&>(copy).rsmValue);

  // Starts out empty, so the kind and each value checked below must have come through the
  // assignment.
  StorageLocationWrapper assigned;
  assigned = source;
  EXPECT_EQ(DataObjects::UncStorageLocation, assigned.getType());
  EXPECT_EQ("D:\\plain", static_cast<const StorageLocation&>(assigned).path);
  EXPECT_EQ("cloud:bucket", static_cast<const RestStorageLocation&>(assigned).path);
  EXPECT_EQ(9u, static_cast<const RsmStorageLocation&>(assigned).rsmValue);
  EXPECT_EQ("backup", static_cast<const UNCStorageLocation&>(assigned).credentials.user);
}

TEST(StorageLocationWrapperTest, SettersReachTheHeldLocationOfEveryKind) {
  RsmStorageLocation rsm;
  RestStorageLocation rest;
  const std::vector<StorageLocationWrapper> wrappers = {StorageLocationWrapper(), StorageLocationWrapper(plain("")),
                                                        StorageLocationWrapper(share("")), StorageLocationWrapper(rsm),
                                                        StorageLocationWrapper(rest)};
  // Taken by value because the vector is const and the setters need a wrapper that can be changed.
  for (StorageLocationWrapper wrapper : wrappers) {
    SCOPED_TRACE(wrapper.getType());
    wrapper.readOnly(true);
    // A literal selects the const char* overload and the std::string below the other one. The two
    // texts differ, so the second call has to replace the first.
    wrapper.path("X:\\Set");
    EXPECT_TRUE(wrapper.readOnly());
    EXPECT_EQ("X:\\Set", wrapper.path());
    wrapper.path(std::string("Y:\\Again"));
    EXPECT_EQ("Y:\\Again", wrapper.path());
  }
}

// Each row gives the expected result of left < right and of equality. For D:\Vault and d:\vault2
// the first 8 characters match once lower-cased, and the shorter path, 8 against 9, comes first.
// In the last row '_' is 95 and lies below 'a' (97) but above 'A' (65).
TEST(StorageLocationWrapperTest, OrderAndEqualityFollowKindThenPathIgnoringCase) {
  RestStorageLocation rest;
  rest.path = "a:";
  RsmStorageLocation rsm;
  rsm.path = "b:";
  struct Case {
    StorageLocationWrapper left;
    StorageLocationWrapper right;
    bool less;
    bool equal;
  } cases[] = {
      // The kind decides before the path.
      {StorageLocationWrapper(plain("Z:\\")), StorageLocationWrapper(share("\\\\a\\b")), true, false},
      {StorageLocationWrapper(share("\\\\a\\b")), StorageLocationWrapper(rsm), true, false},
      {StorageLocationWrapper(rsm), StorageLocationWrapper(rest), true, false},
      // Same path, other kind: never equal, the plain one first.
      {StorageLocationWrapper(plain("\\\\srv\\vault")), StorageLocationWrapper(share("\\\\srv\\vault")), true, false},
      {StorageLocationWrapper(share("\\\\SRV\\Vault")), StorageLocationWrapper(share("\\\\srv\\vault")), false, true},
      // Lower-cased paths; a prefix orders first.
      {StorageLocationWrapper(plain("D:\\Vault")), StorageLocationWrapper(plain("d:\\vault2")), true, false},
      {StorageLocationWrapper(plain("D:\\b")), StorageLocationWrapper(plain("d:\\A")), false, false},
      // '_' lies between the cases: upper case would order it the other way.
      {StorageLocationWrapper(plain("D:\\_")), StorageLocationWrapper(plain("D:\\a")), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.path() + " / " + c.right.path());
    EXPECT_EQ(c.less, c.left < c.right);
    // Where left sorts first, the reverse must not hold as well. Rows with less set to false pass
    // here whatever the reverse comparison gives.
    EXPECT_FALSE(c.right < c.left && c.less);
    EXPECT_EQ(c.equal, c.left == c.right);
    EXPECT_EQ(!c.equal, c.left != c.right);
  }
  // Against a text the kind plays no part.
  EXPECT_TRUE(StorageLocationWrapper(share("\\\\SRV\\Vault")) == std::string("\\\\srv\\vault"));
  // The lengths differ by the final backslash, so the texts are unequal. A caller that wants to
  // accept both forms has to try both, as getPathFormattingPolicy does.
  EXPECT_TRUE(StorageLocationWrapper(plain("D:\\Vault")) != std::string("D:\\Vault\\"));
}

TEST(StorageGroupTest, PoolGroupsStartWithTheirDefaultsAndGroupsCompareByName) {
  EXPECT_EQ(8u, PoolStorageGroup::POOL_MIN_FILESIZE_LIMIT);
  // Both constructors have to set the same defaults, with or without a name.
  for (const PoolStorageGroup& group : {PoolStorageGroup(), PoolStorageGroup("Online")}) {
    EXPECT_EQ(75u, group.minPoolUsage);
    EXPECT_EQ(512u, group.poolFileSizeLimit);
    EXPECT_EQ(1u, group.thirdSetting);
  }
  StorageGroup online("Online");
  online.locations.push_back(StorageLocationWrapper(plain("D:\\")));
  // The left group has a location and the right one has none, so the match rests on the name,
  // ignoring case.
  EXPECT_TRUE(online == StorageGroup("ONLINE"));
  EXPECT_FALSE(online == StorageGroup("Online2"));
  PoolStorageGroup pool("Pool");
  pool.minPoolUsage = 60;
  pool.locations = online.locations;
  PoolStorageGroup copy;
  // Assigning has to carry the pool setting as well as the locations: 60 replaces the default 75.
  copy = pool;
  EXPECT_EQ(60u, copy.minPoolUsage);
  EXPECT_EQ(1u, copy.locations.size());
}

}  // namespace
}  // namespace StorageGroupsLocations
