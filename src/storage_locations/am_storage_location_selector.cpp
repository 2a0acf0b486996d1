/*
 * Chooses the location that a new file is written to. Each request builds a fresh selector from
 * the group's current fill level, gives it this selector's own locations and forwards the call to
 * it, so the chosen policy lives only as long as the request. The two task-bound policies share
 * one search, which walks the locations in list order and takes the first writable one that passes
 * a path test and connects. They differ only in that test: equal to the task's location, or
 * different from it. Locations must be set through init before a request arrives.
 */
#include "storage_locations/am_storage_location_selector.h"

#include <strings.h>

#include <stdexcept>

#include "logging/log_show.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/storage_location_selectors.h"

namespace StorageGroupsLocations {

namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;

// Ignores case but normalises nothing: "e:\pool\" equals "E:\Pool\", while "E:\Pool" without the
// last backslash does not.
bool sameText(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string taskLocation(const DataObjects::TaskDataObject* task) { return task ? task->synchLocation : std::string(); }

// Connects as the selectors do, but a failure only moves on to the next location.
bool connects(StorageLocationWrapper& location, AbstractConnectionPolicy& policy,
              DataObjects::StorageGroupType groupType) {
  try {
    // A location of UNC type carries its own credentials, so these go to the manager with the
    // path. For the rest the manager gets only the path and the group type.
    if (VFileName::isUNC(location.path()) && location.getType() == DataObjects::UncStorageLocation) {
      UNCStorageLocation& unc = location;
      DeviceShareManager::instance().connectPath(unc.path, policy, unc.credentials, nullptr, true);
    } else {
      DeviceShareManager::instance().connectPath(location.path(), policy, groupType, true);
    }
    return true;
  } catch (const std::exception& error) {
    // The reason for skipping a location appears only here, since the error firstConnected finally
    // throws does not name it.
    log_show(kModule, kWarning, "%s", error.what());
    return false;
  }
}

// The first writable location that `wanted` accepts and that connects.
template <typename Wanted>
VFileName firstConnected(std::vector<StorageLocationWrapper>& locations, AbstractConnectionPolicy& policy,
                         DataObjects::StorageGroupType groupType, Wanted wanted) {
  // A separate pass, made before any connection is tried, so that a group with nothing but
  // read-only locations (or none at all) fails with its own message.
  bool writable = false;
  for (StorageLocationWrapper& location : locations) writable = writable || !location.readOnly();
  if (!writable) throw std::runtime_error("Failed to allocate storage location, no writable location exists");
  for (StorageLocationWrapper& location : locations) {
    if (!location.readOnly() && wanted(location) && connects(location, policy, groupType)) {
      return VFileName(location.path());
    }
  }
  // Reached when `wanted` turned down every writable location or none of the accepted ones
  // connected. No free space is measured in this search, whatever the text suggests.
  throw std::runtime_error(
      "Failed to allocate storage location, no quota available or all the group's locations are full");
}

}  // namespace

boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::initialised(StorageLocationSelector* selector) {
  // The shared pointer takes ownership before init runs, so the selector is freed if init throws.
  boost::shared_ptr<StorageLocationSelector> made(selector);
  made->init(locations);
  return made;
}

boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::greedyPolicy() {
  return initialised(new GreedyStorageLocationSelector);
}
boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::roundRobinPolicy() {
  return initialised(new RoundRobinStorageLocationSelector);
}
boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::firstLocationPolicy() {
  return initialised(new FirstOnlyStorageLocationSelector);
}
boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::randomPolicy() {
  return initialised(new RandomStorageLocationSelector);
}
boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::oneLocationPolicy(
    DataObjects::TaskDataObject* task) {
  // Without a numbered task there is no location to bind to, so the file is placed by space
  // instead.
  if (!task || task->id == 0) return greedyPolicy();
  return initialised(new OneLocationPolicy);
}
boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::noSpacePolicy() {
  throw std::runtime_error("FAILURE: NO available storages.");
}
boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::sepIdxPoolPolicy() {
  return initialised(new SeparateIdxPoolPolicy);
}

boost::shared_ptr<StorageLocationSelector> AMStorageLocationSelector::createStorageLocation(
    DataObjects::StorageGroupType groupType, const std::string& fileName, DataObjects::TaskDataObject* task) {
  // The group type and the extension are tested before the policy is read. This keeps secondary
  // storage and temporary files out of reach of noSpacePolicy: "x.Tmp" is still placed when the
  // online drives are 99% full.
  if (groupType != DataObjects::OnlineStorageGroup) return greedyPolicy();
  if (sameText(getFileExt(fileName), "TMP")) return greedyPolicy();
  switch (getLocationSelectorPolicy()) {
    case GreedyPolicy: return greedyPolicy();
    case RoundRobinPolicy: return roundRobinPolicy();
    case FirstLocationPolicy: return firstLocationPolicy();
    case RandomPolicy: return randomPolicy();
    case OneLocationPolicyKind: return oneLocationPolicy(task);
    case NoSpacePolicy: return noSpacePolicy();
    case SeparateIdxPoolPolicyKind: return sepIdxPoolPolicy();
  }
  // A value outside the switch gives an empty pointer, which both selectStorageLocation overloads
  // turn into an empty VFileName. Other callers must test for it before use.
  return boost::shared_ptr<StorageLocationSelector>();
}

VFileName AMStorageLocationSelector::selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                                           AbstractConnectionPolicy& policy,
                                                           DataObjects::StorageGroupType groupType, FileType fileType,
                                                           DataObjects::TaskDataObject* task) {
  // This overload has no file name to pass on, so the exemption for "TMP" files does not come into
  // play here.
  boost::shared_ptr<StorageLocationSelector> selector = createStorageLocation(groupType, std::string(), task);
  if (!selector) return VFileName();
  return selector->selectStorageLocation(pid, requiredSize, policy, groupType, fileType, task);
}

VFileName AMStorageLocationSelector::selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                                           AbstractConnectionPolicy& policy,
                                                           DataObjects::StorageGroupType groupType,
                                                           const std::string& fileName,
                                                           DataObjects::TaskDataObject* task) {
  boost::shared_ptr<StorageLocationSelector> selector = createStorageLocation(groupType, fileName, task);
  if (!selector) return VFileName();
  return selector->selectStorageLocation(pid, requiredSize, policy, groupType, fileName, task);
}

VFileName OneLocationPolicy::selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                                   AbstractConnectionPolicy& policy,
                                                   DataObjects::StorageGroupType groupType, FileType,
                                                   DataObjects::TaskDataObject* task) {
  return selectStorageLocation(pid, requiredSize, policy, groupType, std::string(), task);
}

VFileName OneLocationPolicy::selectStorageLocation(std::uint32_t, std::uint64_t, AbstractConnectionPolicy& policy,
                                                   DataObjects::StorageGroupType groupType, const std::string&,
                                                   DataObjects::TaskDataObject* task) {
  const std::string own = taskLocation(task);
  // The lambda holds `own` by reference. That is sound because firstConnected finishes with it
  // before this method returns.
  return firstConnected(locations, policy, groupType,
                        [&own](const StorageLocationWrapper& location) { return sameText(location.path(), own); });
}

VFileName SeparateIdxPoolPolicy::selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                                       AbstractConnectionPolicy& policy,
                                                       DataObjects::StorageGroupType groupType, FileType,
                                                       DataObjects::TaskDataObject* task) {
  // The file type is not looked at; the request goes on as one without a name.
  return selectStorageLocation(pid, requiredSize, policy, groupType, std::string(), task);
}

VFileName SeparateIdxPoolPolicy::selectStorageLocation(std::uint32_t pid, std::uint64_t requiredSize,
                                                       AbstractConnectionPolicy& policy,
                                                       DataObjects::StorageGroupType groupType,
                                                       const std::string& fileName,
                                                       DataObjects::TaskDataObject* task) {
  // With a single location, ruling out the task's own could leave nothing to choose from, so the
  // greedy selector decides instead.
  if (!task || task->id == 0 || locations.size() == 1) {
    return greedyPolicy()->selectStorageLocation(pid, requiredSize, policy, groupType, fileName, task);
  }
  const std::string extension = getFileExt(fileName);
  // The extension is compared without its dot and in any case, so "a.PF-MAP" counts as a pool
  // file.
  if (!sameText(extension, "pf-map") && !sameText(extension, "pf")) {
    // The task is known to be numbered here, so oneLocationPolicy cannot fall back to greedy.
    return oneLocationPolicy(task)->selectStorageLocation(pid, requiredSize, policy, groupType, fileName, task);
  }
  const std::string own = taskLocation(task);
  // Takes the first other location, not the emptiest. With D, E and F in the list and the task on
  // D, pool files go to E until it is read-only or fails to connect, and only then to F.
  return firstConnected(locations, policy, groupType,
                        [&own](const StorageLocationWrapper& location) { return !sameText(location.path(), own); });
}

}  // namespace StorageGroupsLocations
