/*
 * Supplies the steps a creation on the vault needs before and after it makes anything. The areas
 * are read from the connection object, then checked against the vault in the way its version
 * allows, and the first vault's id is looked up. Failures here leave as exceptions, either a
 * ManagerException or a bare HRESULT. What was already made is undone by the rollback, which
 * throws nothing and reports through its text.
 */
#include "account_component/creation_steps.h"

#include <algorithm>
#include <list>

#include "account_component/error_model.h"
#include "account_component/manager_exception.h"
#include "account_component/online_locations.h"
#include "account_component/tolvern_types.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "platform/bstr.h"
#include "platform/case_blind.h"

namespace Tolvern {
namespace {

using Session = DIVA::DIVAInterface::DIVAInterface2;

constexpr HRESULT kAreasMissing = static_cast<HRESULT>(0x8004000Au);
constexpr HRESULT kNoVault = static_cast<HRESULT>(0x80040012u);
// The lowest versions for each way of checking the areas; areasExist tests them from the newest
// down, so the first match decides.
const DIVA::DIVAVersion kOnlineRaidOnlyFrom{6, 1, 0};
const DIVA::DIVAVersion kStorageGroupsFrom{5, 5, 0};
const DIVA::DIVAVersion kRaidGroupFrom{5, 2, 0};
const DIVA::DIVAVersion kLogicalsFrom{5, 0, 0};

std::string dropColon(std::string area) {
  // Drops one colon at most: "D:" becomes "D", and "D::" becomes "D:".
  if (!area.empty() && area.back() == ':') area.pop_back();
  return area;
}

template <class Group>
bool namesGroup(const std::vector<Group>& groups, const std::string& name) {
  for (const Group& group : groups)
    if (platform::equal_nocase(group.name, name)) return true;
  return false;
}

bool onlineGroup(Session& session, const std::string& name) {
  std::vector<StorageGroupsLocations::PoolStorageGroup> groups;
  return session.getOnlineStorageGroups(groups) >= 0 && namesGroup(groups, name);
}

bool workareaGroup(Session& session, const std::string& name) {
  std::vector<StorageGroupsLocations::StorageGroup> groups;
  return session.getWorkareaStorageGroups(groups) >= 0 && namesGroup(groups, name);
}

// The vault's logical names, page by page; a page that adds nothing ends the read.
DIVA::LogicalNames logicals(Session& session) {
  DIVA::LogicalNames all;
  // The second argument is 1 for the first page and 0 for the following ones. A failed call ends
  // the read too, and the names gathered so far are returned.
  for (int first = 1;; first = 0) {
    DIVA::LogicalNames page;
    if (session.GetLogicals(&page, first) < 0 || page.empty()) break;
    const std::size_t before = all.size();
    all.insert(page.begin(), page.end());
    // Names already present do not enlarge the set, so a vault repeating its last page cannot keep
    // the loop running.
    if (all.size() == before) break;
  }
  return all;
}

bool logical(const DIVA::LogicalNames& names, const std::string& name) { return names.count(name) != 0; }

// The names of the server configuration's "name=value" lines.
bool configured(Session& session, const std::string& work, const std::string& raid) {
  DIVA::DIVAGetServerConfigReply reply;
  if (session.GetServerConfig(0, &reply) < 0) return false;
  bool workFound = false;
  bool raidFound = false;
  std::size_t at = 0;
  const std::string& text = reply.settingsText;
  // For "work=1\nraid=2" the first line ends at 6 and the next starts at 7; no further newline is
  // found, so the end becomes the size, 13, and the loop stops. A line without '=' counts as a
  // name in full.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::string name = line.substr(0, line.find('='));
    workFound = workFound || platform::equal_nocase(name, work);
    raidFound = raidFound || platform::equal_nocase(name, raid);
    at = end + 1;
  }
  return workFound && raidFound;
}

}  // namespace

void CreationRollback::run(std::string& text) noexcept {
  // Later things depend on earlier ones, so a user goes before its account and the account before
  // its location. Steps of equal rank keep the order in which they were added.
  std::stable_sort(steps_.begin(), steps_.end(), [](const Step& a, const Step& b) { return a.rank > b.rank; });
  for (const Step& step : steps_) {
    try {
      // An undo that throws counts like one with a negative result: its text is added and the loop
      // goes on to the next step.
      if (step.undo() < 0) text += step.failed;
    } catch (const std::exception& error) {
      text += step.failed;
      log_show(1, 4099, "A rollback step failed: %s", error.what());
    } catch (...) {
      text += step.failed;
    }
  }
  // With the list emptied, a second run undoes nothing twice.
  steps_.clear();
}

ConnectionAreas readConnectionAreas(IDispatch* vaultInfo) {
  IVaultConnection* connection = nullptr;
  HRESULT hr = vaultInfo->QueryInterface(IID_IVaultConnection, reinterpret_cast<void**>(&connection));
  if (FAILED(hr)) {
    throw ManagerException(VaultUtilities::formatMessage(kNoVaultConnectionText, static_cast<unsigned>(hr)),
                           kNoVaultConnection);
  }
  ConnectionAreas areas;
  // The three getters share one signature, so a single loop reads them in this order and stops at
  // the first failure.
  const std::pair<HRESULT (IVaultConnection::*)(BSTR*), std::string*> texts[] = {
      {&IVaultConnection::get_Address, &areas.address},
      {&IVaultConnection::get_DefaultWorkArea, &areas.work},
      {&IVaultConnection::get_DefaultRaidArea, &areas.raid}};
  for (const auto& text : texts) {
    platform::ScopedBstr value;
    hr = (connection->*text.first)(value.receive());
    if (FAILED(hr)) break;
    *text.second = value.utf8();
  }
  // Released before the throw, so a failed getter does not leave the connection with an extra
  // reference.
  connection->Release();
  if (FAILED(hr)) throw hr;
  areas.work = dropColon(areas.work);
  areas.raid = dropColon(areas.raid);
  return areas;
}

bool areasExist(Session& session, const std::string& work, const std::string& raid) {
  const DIVA::DIVAVersion version = session.getVersion();
  // From 6.1.0 the work area is not checked at all. A vault at 5.3.0 falls through to the third
  // test: work must be a logical name and raid an online storage group.
  if (atLeast(version, kOnlineRaidOnlyFrom)) return onlineGroup(session, raid);
  if (atLeast(version, kStorageGroupsFrom)) return onlineGroup(session, raid) && workareaGroup(session, work);
  if (atLeast(version, kRaidGroupFrom)) return logical(logicals(session), work) && onlineGroup(session, raid);
  if (atLeast(version, kLogicalsFrom)) {
    // One read serves both lookups, which saves paging through the names twice.
    const DIVA::LogicalNames names = logicals(session);
    return logical(names, work) && logical(names, raid);
  }
  return configured(session, work, raid);
}

void requireAreas(Session& session, const ConnectionAreas& areas) {
  if (areasExist(session, areas.work, areas.raid)) return;
  throw ManagerException(
      VaultUtilities::formatMessage(
          "Invalid parameter(s). At least one of the logicals does not exist.(work=\"%s\", raid=\"%s\")",
          areas.work.c_str(), areas.raid.c_str()),
      kAreasMissing);
}

std::uint32_t firstVaultId(Session& session) {
  std::list<DIVA::DIVAVault> vaults;
  // A failed call and an empty list give the same code and differ only in their text.
  if (session.VaultList(1, &vaults) < 0) throw ManagerException("Failed to get vault list.", kNoVault);
  if (vaults.empty()) throw ManagerException("Unexpected number of vaults in the list.", kNoVault);
  return vaults.front().id;
}

}  // namespace Tolvern
