// CManager's lookups and existence checks, its vault services (processes,
// maintenance, replication, share tests) and its online storage methods.

#include <new>

#include "account_component/account.h"
#include "account_component/collection_impl.h"
#include "account_component/computer.h"
#include "account_component/customer.h"
#include "account_component/error_model.h"
#include "account_component/lookups.h"
#include "account_component/manager.h"
#include "account_component/manager_exception.h"
#include "account_component/object_update.h"
#include "account_component/online_locations.h"
#include "account_component/process_control.h"
#include "account_component/replication_roles.h"
#include "account_component/replication_satellite_config.h"
#include "account_component/storage_location.h"
#include "account_component/task.h"
#include "account_component/vault.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"
#include "platform/safe_array.h"

namespace Tolvern {
namespace {

using Session = DIVA::DIVAInterface::DIVAInterface2;

// Each code here has its top bit set, so once cast to the signed HRESULT it is negative and
// FAILED() holds: 0x80040012 becomes -2147221486. The cast has to be written out because the
// unsigned literal does not fit the signed type. Callers can tell the failures apart by these
// values, so a number must not be reused for a second meaning.
constexpr HRESULT kVaultListFailed = static_cast<HRESULT>(0x80040012u);
constexpr HRESULT kNoMembersInVault = static_cast<HRESULT>(0x80040057u);
constexpr HRESULT kNeitherBaseNorSatellite = static_cast<HRESULT>(0x80040049u);
constexpr HRESULT kTaskNotFound = static_cast<HRESULT>(0x80040052u);
constexpr HRESULT kComputerNotFound = static_cast<HRESULT>(0x80040053u);
constexpr HRESULT kAccountNotFound = static_cast<HRESULT>(0x8004005Bu);
constexpr HRESULT kCustomerNotFound = static_cast<HRESULT>(0x8004005Du);
constexpr HRESULT kBadReplicationMode = static_cast<HRESULT>(0x80040064u);
constexpr HRESULT kReplicationConfigUnread = static_cast<HRESULT>(0x80040065u);
constexpr HRESULT kReplicationConfigUnsaved = static_cast<HRESULT>(0x80040066u);
constexpr HRESULT kMaintenanceUnread = static_cast<HRESULT>(0x80040067u);
constexpr HRESULT kMaintenanceUnsaved = static_cast<HRESULT>(0x80040068u);
constexpr HRESULT kMaintenanceJobsKept = static_cast<HRESULT>(0x80040069u);
// replicationSwitch compares the vault's version with this one: 6.9.9 has a single switch for
// replication, 7.0.0 itself already has two.
const DIVA::DIVAVersion kSplitSwitchesFrom{7, 0, 0};

// Ends the running body by throwing; the guard around it turns the exception into the method's
// result. Because it never returns, code after a failed test may rely on that test having passed,
// and a function may end in it without a return value.
[[noreturn]] void fail(HRESULT code, const std::string& text) { throw ManagerException(text, code); }

const char* foundWord(bool found) { return found ? "found" : "not found"; }

// Hands a new object to the caller as IDispatch (its first reference).
template <class Object>
void give(Object* object, IDispatch** out) {
  *out = object;
}

// Raises the failure itself, so callers get roles that were really read and never a default
// record. Both callers ask for it before they create their object, when there is nothing to
// release yet.
DIVA::DIVAReplicationRoles roles(Session& session) {
  DIVA::DIVAReplicationRoles read;
  if (!readReplicationRoles(session, read)) fail(kRolesUnreadable, "Failed to get vault replication role(s)");
  return read;
}

// The object's location fields through IStorageLocation; a failed query or
// get raises its HRESULT.
LocationFields fieldsOf(IDispatch* object) {
  // The reference gained here has to be given back on each way out, which is why the loop below
  // leaves by break and not by throw.
  IStorageLocation* location = nullptr;
  HRESULT hr = object->QueryInterface(IID_IStorageLocation, reinterpret_cast<void**>(&location));
  // Thrown as a bare HRESULT and not through fail, so the code of the COM call travels on
  // unchanged, without a text of its own.
  if (FAILED(hr)) throw hr;
  LocationFields fields;
  // Pairs each getter with the string it fills, so one loop serves the six properties. A further
  // text property needs one more row here and a member in LocationFields.
  const std::pair<HRESULT (IStorageLocation::*)(BSTR*), std::string*> texts[] = {
      {&IStorageLocation::get_OnlineGroup, &fields.group}, {&IStorageLocation::get_location, &fields.path},
      {&IStorageLocation::get_Policy, &fields.policy},     {&IStorageLocation::get_user, &fields.user},
      {&IStorageLocation::get_Domain, &fields.domain},     {&IStorageLocation::get_Password, &fields.password}};
  for (const auto& text : texts) {
    // A fresh holder for each turn, so that no getter writes its string over one that is still
    // held.
    platform::ScopedBstr value;
    hr = (location->*text.first)(value.receive());
    if (FAILED(hr)) break;
    *text.second = value.utf8();
  }
  // Runs after success and failure alike, and before the throw, since nothing behind a throw would
  // run. Fields read before a failed getter are dropped with the local record.
  location->Release();
  if (FAILED(hr)) throw hr;
  return fields;
}

// The configuration's switch of one replication type.
bool& replicationSwitch(const DIVA::DIVAVersion& version, DIVA::DIVAReplicationGlobalConfigBase& config,
                        VaultReplicationType type) {
  // A true switch means replication is off. Before 7.0.0 the one flag serves whatever type is
  // asked for; from 7.0.0 on active and passive share one flag, base and satellite the other.
  // Switching off active on a 7.0.0 vault therefore switches off passive too, and leaves base and
  // satellite alone. The result is a reference into config, so a caller can write through it but
  // must keep config alive.
  if (olderThan(version, kSplitSwitchesFrom)) return config.replicationDisabled;
  if (type == Replication_Active || type == Replication_Passive) return config.disableReplication1to1;
  if (type == Replication_Base_Vault || type == Replication_Satellite_Vault) return config.disableReplicationNto1;
  fail(kBadReplicationMode, "Invalid Replication Mode");
}

// Steps 1 and 2 of the replication service calls: the type checked, the configuration read.
DIVA::DIVAReplicationGlobalConfigBase replicationConfig(Session& session, VaultReplicationType type) {
  // The type has to be among those this vault reports, not merely a valid enum value. Testing it
  // first means a wrong type is refused before any configuration is read or, in the setter,
  // written back.
  const auto types = replicationTypes(session);
  if (std::find(types.begin(), types.end(), type) == types.end()) fail(kBadReplicationMode, "Invalid Replication Mode");
  DIVA::DIVAReplicationGlobalConfigBase config;
  const long result = session.getReplicationConfig(1, config);
  // A negative result is a failure, zero and above is success; the raw number goes into the text
  // because the HRESULT is the same for each such failure.
  if (result < 0)
    fail(kReplicationConfigUnread,
         VaultUtilities::formatMessage("Failed to get Replication config, error=%ld", result));
  return config;
}

// The caller passes the session's read method as a member pointer, and Group is deduced from it,
// so storage groups of different types share this one body.
template <class Group>
std::vector<Group> groupsOf(Session& session, long (Session::*read)(std::vector<Group>&)) {
  std::vector<Group> groups;
  (session.*read)(groups);
  return groups;
}

}  // namespace

// The check has two outputs: it stores the answer through the pointer its lambda captured, and
// returns the sentence to log. That sentence is written after the check has returned, so a check
// that throws leaves no result entry. The detected text must hold exactly one %s, which takes the
// request id.
HRESULT CManager::runCheck(IDispatch* vaultInfo, const char* detected,
                           const std::function<std::string(Session&)>& check) {
  return runOperation(VaultUtilities::formatMessage(detected, requestId_.c_str()),
                      VaultUtilities::formatMessage("Request failed %s.", requestId_.c_str()), [&] {
                        // The session is opened for this one call and handed to the check by
                        // reference, so a check must not keep it beyond its return.
                        auto session = openSession(vaultInfo);
                        log_->writeEntry(check(*session).c_str(), 0);
                      });
}

// Unlike runCheck it logs nothing on success. A body reports failure by throwing, and a plain
// return counts as success even if the body did nothing.
HRESULT CManager::runQuiet(IDispatch* vaultInfo, const std::function<void(Session&)>& body) {
  return runGuarded(
      [&] {
        auto session = openSession(vaultInfo);
        body(*session);
      },
      [&](Failure& failure) {
        // The failure lines go to a log that is already open; with a closed log the caller still
        // gets the failure through the return value.
        if (log_->isOpen())
          writeFailureLines({failure.text, VaultUtilities::formatMessage("Request failed %s.", requestId_.c_str())});
      });
}

HRESULT CManager::billingCodeExists(IDispatch* vaultInfo, BSTR BillingCode, VARIANT_BOOL* codeExists) {
  if (!vaultInfo || !codeExists) return pointerFailure();
  const std::string code = platform::utf8_from_bstr(BillingCode);
  return runCheck(vaultInfo, "Detected location code check request...%s", [&](Session& session) {
    unsigned id = 0;
    // Both parts are needed: a call that succeeds but leaves id at 0 found no code. With result 0
    // and id 17 the answer is found, with result 0 and id 0 it is not. A negative result also
    // reads as not found and does not fail the request.
    const bool found = session.GetBillingByCode(code, &id) >= 0 && id != 0;
    *codeExists = found ? VARIANT_TRUE : VARIANT_FALSE;
    return VaultUtilities::formatMessage("location code %s was %s %s.", code.c_str(), foundWord(found),
                                         requestId_.c_str());
  });
}

HRESULT CManager::customerExists(IDispatch* vaultInfo, BSTR customerShortName, VARIANT_BOOL* codeExists) {
  if (!vaultInfo || !codeExists) return pointerFailure();
  const std::string shortName = platform::utf8_from_bstr(customerShortName);
  return runCheck(vaultInfo, "Detected customer short name check request...%s", [&](Session& session) {
    // Any nonzero result of customerCheck counts as found, so the caller gets a yes or no and not
    // the value itself.
    const bool found = customerCheck(session, shortName, std::string()) != 0;
    *codeExists = found ? VARIANT_TRUE : VARIANT_FALSE;
    return VaultUtilities::formatMessage("Customer short name %s was %s %s.", shortName.c_str(), foundWord(found),
                                         requestId_.c_str());
  });
}

HRESULT CManager::accountAndUserExists(IDispatch* vaultInfo, BSTR accountName, BSTR userName,
                                       VARIANT_BOOL* codeExists) {
  if (!vaultInfo || !codeExists) return pointerFailure();
  const std::string account = platform::utf8_from_bstr(accountName);
  const std::string user = platform::utf8_from_bstr(userName);
  return runCheck(vaultInfo, "Detected account and user name check request...%s", [&](Session& session) {
    // The two names are checked as a pair, and the log line joins them the same way: account
    // "sales" and user "ann" appear as sales/ann.
    const bool found = accountAndUserCheck(session, account, user);
    *codeExists = found ? VARIANT_TRUE : VARIANT_FALSE;
    return VaultUtilities::formatMessage("Account and user name %s/%s was %s %s.", account.c_str(), user.c_str(),
                                         foundWord(found), requestId_.c_str());
  });
}

HRESULT CManager::getCustomerByShortName(IDispatch* vaultInfo, BSTR customerShortName, IDispatch** customerObject) {
  if (!vaultInfo || !customerObject) return pointerFailure();
  const std::string shortName = platform::utf8_from_bstr(customerShortName);
  return runQuiet(vaultInfo, [&](Session& session) {
    DIVA::DIVACustomer found;
    bool hit = false;
    // The vault's version decides the route: a direct query by short name where that is available,
    // otherwise a search through the customer list. Both routes end with found and hit set, so the
    // code after them need not know which one ran.
    if (directLookupVault(session.getVersion())) {
      hit = session.GetCustomerByShortName(shortName, found) > 0;
    } else {
      // Every page: a customer beyond the first is no less there.
      for (const auto& customer :
           readPages<DIVA::DIVACustomer>([&](unsigned first, std::list<DIVA::DIVACustomer>*page) {
             // CustomerList answers a page with a positive number, while readPages is given 0 for
             // a page and -1 for none. So 3 becomes 0, and 0 becomes -1, as does an error.
             return session.CustomerList(first, page) > 0 ? 0L : -1L;
           })) {
        // The comparison is exact, including upper and lower case, and the first match wins.
        if (customer.shortName != shortName) continue;
        found = customer;
        hit = true;
        break;
      }
    }
    // The flag is needed because found is a valid but blank record when nothing matched. Failing
    // here, before the object is made, leaves the caller's pointer as it was.
    if (!hit) fail(kCustomerNotFound, "Failed to find the customer");
    CCustomer* customer = new CCustomer;
    customer->fill(found);
    give(customer, customerObject);
  });
}

HRESULT CManager::getAccountByName(IDispatch* vaultInfo, BSTR accountName, IDispatch** accountObject) {
  if (!vaultInfo || !accountObject) return pointerFailure();
  const std::string name = platform::utf8_from_bstr(accountName);
  return runQuiet(vaultInfo, [&](Session& session) {
    DIVA::DIVAAccount found;
    if (!accountLookup(session, name, found)) {
      fail(kAccountNotFound, VaultUtilities::formatMessage("Failed to get account with name '%s'", name.c_str()));
    }
    CAccount* account = new CAccount;
    // The account needs the vault's replication types besides its own record, so it has to be
    // filled while the session is still open.
    account->fill(found, replicationTypes(session));
    give(account, accountObject);
  });
}

HRESULT CManager::getTaskByGuid(IDispatch* vaultInfo, BSTR taskGuid, IDispatch** taskObject) {
  if (!vaultInfo || !taskObject) return pointerFailure();
  const std::string guid = platform::utf8_from_bstr(taskGuid);
  return runQuiet(vaultInfo, [&](Session& session) {
    DIVA::DIVAComputerTask found;
    // Zero is a miss here, not a success, hence <= 0 where the list and settings calls test for <
    // 0. An absent task and a failed call give the caller the same code.
    if (session.GetTaskByGUID(guid, found) <= 0) fail(kTaskNotFound, "Failed to find the task");
    CTask* task = new CTask;
    task->fill(found, replicationTypes(session));
    give(task, taskObject);
  });
}

HRESULT CManager::getComputerByGuid(IDispatch* vaultInfo, BSTR computerGuid, IDispatch** computerObject) {
  if (!vaultInfo || !computerObject) return pointerFailure();
  const std::string guid = platform::utf8_from_bstr(computerGuid);
  return runQuiet(vaultInfo, [&](Session& session) {
    DIVA::DIVALocationComputer found;
    // As with tasks, zero and negative results both end as not found, before any object is
    // created.
    if (session.GetComputerByGUID(guid, found) <= 0) fail(kComputerNotFound, "Failed to find the computer");
    CComputer* computer = new CComputer;
    computer->fill(found);
    give(computer, computerObject);
  });
}

HRESULT CManager::getFirstVault(IDispatch* vaultInfo, IDispatch** vaultObject) {
  if (!vaultInfo || !vaultObject) return pointerFailure();
  return runQuiet(vaultInfo, [&](Session& session) {
    std::list<DIVA::DIVAVault> vaults;
    if (session.VaultList(1, &vaults) < 0) fail(kVaultListFailed, "Failed to get vault list.");
    // An empty list must stop here, since front() on it is undefined. More than one vault is
    // accepted, and the first is taken.
    if (vaults.empty()) fail(kNoMembersInVault, "Unexpected number of vaults in the list.");
    const DIVA::DIVAReplicationRoles read = roles(session);
    CVault* vault = new CVault;
    vault->fill(vaults.front(), read);
    give(vault, vaultObject);
  });
}

HRESULT CManager::getSatelliteConfiguration(IDispatch* vaultInfo, ULONG CustomerId, IDispatch** satelliteConfig) {
  if (!vaultInfo || !satelliteConfig) return pointerFailure();
  return runQuiet(vaultInfo, [&](Session& session) {
    const DIVA::DIVAReplicationRoles read = roles(session);
    DIVA::DIVAReplicationGlobalConfigNto1 record;
    bool onBase = false;
    // The base role is tested first, so a vault with both roles on is treated as a base.
    // CustomerId matters on this branch alone; a satellite reads its one configuration whatever id
    // was passed.
    if (read.baseRoleState == On) {
      onBase = true;
      std::vector<DataObjects::ReplicationSatelliteDataObject> satellites;
      if (session.getSatellitesVector(satellites) < 0) fail(kInnerStepFailed, "Failed to get BAV's satellites");
      for (const auto& satellite : satellites) {
        // The stored id is signed, so the caller's unsigned one is converted before comparing: 5
        // stays 5, 4294967295 becomes -1. If no satellite belongs to the customer, the loop ends
        // with record still blank and the call succeeds with that blank configuration.
        if (satellite.customerId != static_cast<std::int32_t>(CustomerId)) continue;
        // An entry that cannot be read must not pass for an empty one: its
        // update would send id 0 and create an entry.
        if (session.getSatellite(satellite.id, record) < 0)
          fail(kInnerStepFailed, "Failed to get satellite configuration");
        break;
      }
    } else if (read.satelliteRoleState == On) {
      if (session.getSatellite(0, record) < 0) fail(kInnerStepFailed, "Failed to get satellite configuration");
    } else {
      fail(kNeitherBaseNorSatellite, "Provided vault is neither BAV nor Satellite");
    }
    // The nothrow form returns null instead of throwing bad_alloc, so lack of memory is reported
    // with this method's own code and text.
    CReplicationSatelliteConfig* config = new (std::nothrow) CReplicationSatelliteConfig;
    if (!config) fail(kInnerStepFailed, "Failed to create instance of CReplicationSatelliteConfig");
    // The last argument is true for a base whose passive role is on as well; on a satellite it is
    // false whatever the passive role says.
    config->fill(record, onBase, onBase && read.passiveRoleState == On);
    give(config, satelliteConfig);
  });
}

HRESULT CManager::stopProcess(IDispatch* vaultInfo, IDispatch* processToStop) {
  if (!vaultInfo || !processToStop) return pointerFailure();
  return runQuiet(vaultInfo, [&](Session& session) {
    IProcess* process = nullptr;
    const HRESULT hr = processToStop->QueryInterface(IID_IProcess, reinterpret_cast<void**>(&process));
    if (FAILED(hr))
      fail(kNoVaultConnection, VaultUtilities::formatMessage(kNoProcessObjectText, static_cast<unsigned>(hr)));
    // Stopping the process may throw, and the reference from the query must be released once in
    // either case. The rethrow passes the original exception on, so its code and text are kept.
    try {
      stopVaultProcess(session, *process);
    } catch (...) {
      process->Release();
      throw;
    }
    process->Release();
  });
}

HRESULT CManager::testUNC(IDispatch* vaultInfo, IDispatch* onlineLocationObject, bool defaultCredentials) {
  if (!vaultInfo || !onlineLocationObject) return pointerFailure();
  return runQuiet(vaultInfo, [&](Session& session) {
    const LocationFields fields = fieldsOf(onlineLocationObject);
    // The session answers yes or no without a reason, so the failure text can name just the path.
    // The fields also hold a password, which must stay out of this text because failure texts are
    // logged.
    if (!session.testUNC(uncLocationForTest(fields, defaultCredentials))) {
      fail(kBadLocation, VaultUtilities::formatMessage("Network path %s failed validation", fields.path.c_str()));
    }
  });
}

HRESULT CManager::testUNCCustomCredentials(IDispatch* vaultInfo, IDispatch* onlineLocationObject) {
  return testUNC(vaultInfo, onlineLocationObject, false);
}

HRESULT CManager::testUNCDefaultCredentials(IDispatch* vaultInfo, IDispatch* onlineLocationObject) {
  return testUNC(vaultInfo, onlineLocationObject, true);
}

HRESULT CManager::getMaintenanceStatus(IDispatch* vaultInfo, VARIANT_BOOL* isEnabled) {
  if (!vaultInfo || !isEnabled) return pointerFailure();
  return runQuiet(vaultInfo, [&](Session& session) {
    DIVA::DIVAMaintenanceSettingsParam settings;
    const long result = session.getMaintenanceSettings(settings);
    if (result < 0)
      fail(kMaintenanceUnread, VaultUtilities::formatMessage("Failed to get Maintenance status, error=%ld", result));
    *isEnabled = settings.maintenanceStatus ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT CManager::setMaintenanceStatus(IDispatch* vaultInfo, VARIANT_BOOL isEnabled) {
  if (!vaultInfo) return pointerFailure();
  return runQuiet(vaultInfo, [&](Session& session) {
    DIVA::DIVAMaintenanceSettingsParam settings;
    // Any nonzero value switches maintenance on, so a caller passing 1 is treated like one passing
    // VARIANT_TRUE, which is -1.
    settings.maintenanceStatus = isEnabled != 0;
    const long rc = session.setMaintenanceSettings(settings);
    // A negative result alone does not say whether the setting was stored, so the code below reads
    // it back to choose between the failure codes.
    if (rc >= 0) return;
    DIVA::DIVAMaintenanceSettingsParam back;
    if (session.getMaintenanceSettings(back) < 0) {
      fail(kMaintenanceUnsaved, VaultUtilities::formatMessage("Failed to set Maintenance status, error=%ld", rc));
    }
    // The vault holds the requested value although the call failed, so what is left undone is
    // cancelling the pending jobs. Asked for true, with rc -5 and true read back, the caller gets
    // kMaintenanceJobsKept; with false read back, kMaintenanceUnsaved. Each text carries rc, the
    // result of the set call.
    if (back.maintenanceStatus == settings.maintenanceStatus) {
      fail(kMaintenanceJobsKept,
           VaultUtilities::formatMessage(
               "%s, error=%ld", "Maintenance settings saved. Failed to cancel the pending maintenance jobs.", rc));
    }
    fail(kMaintenanceUnsaved,
         VaultUtilities::formatMessage("%s, error=%ld", "Failed to save maintenance settings.", rc));
  });
}

HRESULT CManager::getReplServiceStatus(IDispatch* vaultInfo, VaultReplicationType replMode, VARIANT_BOOL* isEnabled) {
  if (!vaultInfo || !isEnabled) return pointerFailure();
  return runQuiet(vaultInfo, [&](Session& session) {
    // The configuration stores "disabled" and the caller asks for "enabled", hence the swapped
    // values.
    DIVA::DIVAReplicationGlobalConfigBase config = replicationConfig(session, replMode);
    *isEnabled = replicationSwitch(session.getVersion(), config, replMode) ? VARIANT_FALSE : VARIANT_TRUE;
  });
}

HRESULT CManager::setReplServiceStatus(IDispatch* vaultInfo, VaultReplicationType replMode, VARIANT_BOOL isEnabled) {
  if (!vaultInfo) return pointerFailure();
  return runQuiet(vaultInfo, [&](Session& session) {
    // The whole configuration is read, one flag changed and the whole written back. Sending a
    // blank record instead would overwrite the other settings in it.
    DIVA::DIVAReplicationGlobalConfigBase config = replicationConfig(session, replMode);
    replicationSwitch(session.getVersion(), config, replMode) = isEnabled == VARIANT_FALSE;
    const long result = session.setReplicationConfig(config);
    if (result < 0)
      fail(kReplicationConfigUnsaved,
           VaultUtilities::formatMessage("Failed to set Replication config, error=%ld", result));
  });
}

HRESULT CManager::setOnlineStorageLocation(IDispatch* vaultInfo, IDispatch* onlineLocation) {
  if (!vaultInfo || !onlineLocation) return pointerFailure();
  IStorageLocation* location = nullptr;
  // The object's update opens the session; a failed query is an inner COM failure.
  const HRESULT failed = runGuarded([&] {
    const HRESULT hr = onlineLocation->QueryInterface(IID_IStorageLocation, reinterpret_cast<void**>(&location));
    if (FAILED(hr)) throw hr;
  });
  // After a failed query there is no reference to release, so returning at once is enough.
  if (FAILED(failed)) return failed;
  // This call runs outside the guard, and its HRESULT goes back as it is. The reference is
  // released before the return because location is a raw pointer.
  const HRESULT hr = location->update(vaultInfo);
  location->Release();
  return hr;
}

HRESULT CManager::removeOnlineStorageLocation(IDispatch* vaultInfo, BSTR groupName, BSTR storageLocation) {
  if (!vaultInfo) return pointerFailure();
  const std::string group = platform::utf8_from_bstr(groupName);
  const std::string path = platform::utf8_from_bstr(storageLocation);
  return runQuiet(vaultInfo, [&](Session& session) { removeLocation(session, group, path); });
}

HRESULT CManager::getOnlineStorageLocation(IDispatch* vaultInfo, BSTR groupName, BSTR storageLocation,
                                           IDispatch** onlineLocation) {
  if (!vaultInfo || !onlineLocation) return pointerFailure();
  const std::string name = platform::utf8_from_bstr(groupName);
  const std::string path = platform::utf8_from_bstr(storageLocation);
  return runQuiet(vaultInfo, [&](Session& session) {
    auto groups = readOnlineGroups(session);
    // group refers into groups, so the local vector has to outlive it. The same holds for the
    // location picked out by index two lines down.
    const auto& group = findGroup(groups, name);
    CStorageLocation* location = new CStorageLocation;
    location->fill(locationFields(group.name, group.locations[findLocation(group, path)], false));
    give(location, onlineLocation);
  });
}

HRESULT CManager::getOnlineStorageLocations(IDispatch* vaultInfo, BSTR groupName, ICollection** onlineLocationList) {
  if (!vaultInfo || !onlineLocationList) return pointerFailure();
  const std::string name = platform::utf8_from_bstr(groupName);
  return runQuiet(vaultInfo, [&](Session& session) {
    auto groups = readOnlineGroups(session);
    const auto& group = findGroup(groups, name);
    // A group without locations gives an empty collection and success, not a failure.
    CCollectionImpl* collection = new CCollectionImpl(kClass_CStorageLocationCollection);
    for (const auto& held : group.locations) {
      CStorageLocation* location = new CStorageLocation;
      location->fill(locationFields(group.name, held, true));
      collection->add(held.getLocationId(), location);
      // Ends the reference from creation; from here on the object belongs to the collection.
      // Without this each location would outlive the collection that lists it.
      location->Release();
    }
    // The query gives the caller a reference of its own, after which the one from creation can go.
    // Releasing first would destroy the collection before the query; if the query fails, the
    // release below frees it with its contents.
    const HRESULT hr = collection->QueryInterface(IID_ICollection, reinterpret_cast<void**>(onlineLocationList));
    collection->Release();
    if (FAILED(hr)) throw hr;
  });
}

// The list methods below differ in the session call they pass, and Group follows from that call.
// *names is cleared first and set after the last element is in, so a caller sees either a full
// array or null.
template <class Group>
HRESULT CManager::groupNames(IDispatch* vaultInfo, SAFEARRAY** names, long (Session::*read)(std::vector<Group>&)) {
  if (!vaultInfo || !names) return pointerFailure();
  *names = nullptr;
  // Declared outside the body because a plain return from it counts as success; the flag carries
  // the missing array past runQuiet to the last line.
  bool noArray = false;
  const HRESULT hr = runQuiet(vaultInfo, [&](Session& session) {
    const std::vector<Group> groups = groupsOf(session, read);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(groups.size()));
    // A null array is no answer: the caller could not tell it from no groups.
    noArray = !array;
    if (!array) return;
    for (LONG i = 0; i < static_cast<LONG>(groups.size()); ++i) {
      // SafeArrayPutElement stores its own copy of the string, so this one may be freed at the end
      // of each turn.
      platform::ScopedBstr name(groups[static_cast<std::size_t>(i)].name);
      const HRESULT hr = SafeArrayPutElement(array, &i, name.get());
      if (FAILED(hr)) {
        // The array is not yet the caller's, so it must be destroyed here, which also frees the
        // strings already put in.
        SafeArrayDestroy(array);
        throw hr;
      }
    }
    *names = array;
  });
  // A failure from runQuiet keeps its own code; the flag replaces a success alone. As nothing was
  // thrown for it, this case writes no failure lines to the log.
  return noArray && SUCCEEDED(hr) ? E_OUTOFMEMORY : hr;
}

HRESULT CManager::getSecondayGroupList(IDispatch* vaultInfo, SAFEARRAY** names) {
  return groupNames(vaultInfo, names, &Session::getSecondaryStorageGroups);
}

HRESULT CManager::getArchiveGroupList(IDispatch* vaultInfo, SAFEARRAY** names) {
  return groupNames(vaultInfo, names, &Session::getArchiveStorageGroups);
}

HRESULT CManager::getOnlineGroupList(IDispatch* vaultInfo, SAFEARRAY** names) {
  return groupNames(vaultInfo, names, &Session::GetOnlineStorageGroups);
}

HRESULT CManager::getWorkareaGroupList(IDispatch* vaultInfo, SAFEARRAY** names) {
  return groupNames(vaultInfo, names, &Session::getWorkareaStorageGroups);
}

}  // namespace Tolvern
