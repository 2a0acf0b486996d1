#pragma once
// The policy-switching selector: for every request it measures how full the
// group's locations are, reads the policy "StoragePolicySetting" names for
// that fill level and hands the request to a new selector of that policy.
// Two policies bound to the task live here too: everything on the task's
// location, and pool files away from it.

#include <boost/shared_ptr.hpp>

#include "storage_locations/storage_location_selector.h"

namespace StorageGroupsLocations {

class AMStorageLocationSelector : public StorageLocationSelector {
 public:
  VFileName selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                                  DataObjects::StorageGroupType groupType, FileType fileType,
                                  DataObjects::TaskDataObject* task) override;
  VFileName selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                                  DataObjects::StorageGroupType groupType, const std::string& fileName,
                                  DataObjects::TaskDataObject* task) override;

  // The selector for this request, given this selector's locations; empty
  // for a policy number it does not know.
  boost::shared_ptr<StorageLocationSelector> createStorageLocation(DataObjects::StorageGroupType groupType,
                                                                   const std::string& fileName,
                                                                   DataObjects::TaskDataObject* task);

 protected:
  VFileName findLocation(std::vector<StorageLocationWrapper>&, std::uint32_t, std::uint64_t, AbstractConnectionPolicy&,
                         DataObjects::StorageGroupType, UsageRows&) override {
    return VFileName();
  }

  boost::shared_ptr<StorageLocationSelector> greedyPolicy();
  boost::shared_ptr<StorageLocationSelector> roundRobinPolicy();
  boost::shared_ptr<StorageLocationSelector> firstLocationPolicy();
  boost::shared_ptr<StorageLocationSelector> randomPolicy();
  boost::shared_ptr<StorageLocationSelector> oneLocationPolicy(DataObjects::TaskDataObject* task);
  // Throws: new data is refused.
  boost::shared_ptr<StorageLocationSelector> noSpacePolicy();
  boost::shared_ptr<StorageLocationSelector> sepIdxPoolPolicy();

 private:
  boost::shared_ptr<StorageLocationSelector> initialised(StorageLocationSelector* selector);
};

// Every file of a task on the task's own location (no space check).
class OneLocationPolicy : public StorageLocationSelector {
 public:
  VFileName selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                                  DataObjects::StorageGroupType groupType, FileType fileType,
                                  DataObjects::TaskDataObject* task) override;
  VFileName selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                                  DataObjects::StorageGroupType groupType, const std::string& fileName,
                                  DataObjects::TaskDataObject* task) override;

 protected:
  VFileName findLocation(std::vector<StorageLocationWrapper>&, std::uint32_t, std::uint64_t, AbstractConnectionPolicy&,
                         DataObjects::StorageGroupType, UsageRows&) override {
    return VFileName();
  }
};

// Pool files ("pf", "pf-map") on another location than the task's; the
// task's other files on its location.
class SeparateIdxPoolPolicy : public AMStorageLocationSelector {
 public:
  VFileName selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                                  DataObjects::StorageGroupType groupType, FileType fileType,
                                  DataObjects::TaskDataObject* task) override;
  VFileName selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize, AbstractConnectionPolicy& policy,
                                  DataObjects::StorageGroupType groupType, const std::string& fileName,
                                  DataObjects::TaskDataObject* task) override;
};

}  // namespace StorageGroupsLocations
