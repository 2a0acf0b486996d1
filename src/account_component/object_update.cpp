/*
 * Carries out modify requests on vault objects and notes them in an update log. runUpdate writes
 * the opening line, opens a session and passes it to the caller's routine; when that throws, a
 * callback adds the failure to the log. The change functions take the same session and parent id
 * that a routine receives, make the checks their object type needs and then send the record. They
 * report refusals by throwing ManagerException, so they need a caller that catches.
 */
#include "account_component/object_update.h"

#include <strings.h>

#include <mutex>
#include <string>

#include "account_component/error_model.h"
#include "account_component/log_base.h"
#include "account_component/manager_exception.h"
#include "account_component/object_type_names.h"
#include "account_component/replication_roles.h"
#include "account_component/tolvern_types.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"
#include "foundation/log_call.h"

namespace Tolvern {
namespace {

constexpr unsigned kModify = 2;
// From this version on, changeSafeset names the task to the session first.
const DIVA::DIVAVersion kTaskIdFrom{5, 5, 0};

std::mutex& updateLock() {
  static std::mutex lock;
  return lock;
}

// Opens the update log, writes the lines and closes it, under the lock;
// false when the log could not be opened or written.
bool writeUpdateLines(std::initializer_list<const char*> lines) {
  // Held from open to close, so the lines of one call stay together and no second thread opens the
  // shared log in between.
  std::lock_guard<std::mutex> hold(updateLock());
  LogBase& log = updateLog();
  try {
    log.open();
    for (const char* line : lines) log.writeEntry(line, 0);
    log.close();
    return true;
  } catch (const std::exception& error) {
    // A lost line is reported here and by the false result, but it does not throw, so logging
    // trouble never stops an update.
    log_show(1, 4099, "The update log lost a line: %s", error.what());
  }
  // An open or write that threw may have left the log open, so it is closed before the next call
  // opens it. A second failure is dropped, since the first has been reported.
  try {
    log.close();
  } catch (const std::exception&) {
  }
  return false;
}

[[noreturn]] void fail(HRESULT code, const std::string& text) { throw ManagerException(text, code); }

// strcasecmp gives 0 for equal names, so "Daily" matches "DAILY".
bool sameName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// The secondary and archive group names a record gives must be groups of
// the vault (ignoring case); an empty one is not checked.
void checkGroups(DIVA::DIVAInterface::DIVAInterface2& session, const std::string& secondary, const std::string& archive,
                 const char* kind) {
  // The group list is requested only when there is a name to look for, so a record with both names
  // empty costs no requests.
  if (!secondary.empty()) {
    std::vector<StorageGroupsLocations::PoolStorageGroup> groups;
    session.getSecondaryStorageGroups(groups);
    bool found = false;
    for (const auto& group : groups) found = found || sameName(group.name, secondary);
    if (!found) {
      fail(kBadSecondaryGroup,
           VaultUtilities::formatMessage("Invalid %s Property Secondary Group:%s", kind, secondary.c_str()));
    }
  }
  if (!archive.empty()) {
    std::vector<StorageGroupsLocations::StorageGroup> groups;
    session.getArchiveStorageGroups(groups);
    bool found = false;
    for (const auto& group : groups) found = found || sameName(group.name, archive);
    if (!found) {
      fail(kBadArchiveGroup,
           VaultUtilities::formatMessage("Invalid %s Property Archive Group:%s", kind, archive.c_str()));
    }
  }
}

// Kind "Location", name "North" and parent 7 give "Failed to Update Location North (parent id:7)".
[[noreturn]] void updateRefused(const char* kind, const std::string& name, unsigned parentId) {
  fail(kUpdateFailed, VaultUtilities::formatMessage("Failed to Update %s %s (parent id:%d)", kind, name.c_str(),
                                                    static_cast<int>(parentId)));
}

}  // namespace

// No lock is taken here; writeUpdateLines takes updateLock before it touches the log.
LogBase& updateLog() {
  // Made with the library and gone with it.
  static LogBase log("update.log", 0);
  return log;
}

HRESULT runUpdate(IDispatch* vaultInfo, int objectType, unsigned parentId, unsigned objectId, const char* source,
                  const UpdateRoutine& routine) {
  if (!vaultInfo) return pointerFailure();
  // The name is empty for a type without one or before the names are filled. The log line then has
  // two spaces, as in "Detected update  12".
  const std::string name = objectTypeName(objectType);
  const int id = static_cast<int>(objectId);
  // Lives outside both lambdas so that the failure callback can tell whether the opening line was
  // written. Without that line the callback writes nothing, so the log holds no failure without
  // its request.
  bool logged = false;
  return runGuarded(
      [&] {
        // The temporary string lives until the whole call ends, so the pointer in the list stays
        // valid while it is written. Logging comes before openSession, so a failed connection is
        // also on record.
        logged = writeUpdateLines({VaultUtilities::formatMessage("Detected update %s %d", name.c_str(), id).c_str()});
        auto session = openSession(vaultInfo);
        routine(*session, parentId);
      },
      [&](Failure& failure) {
        if (!logged) return;
        const std::string failed = VaultUtilities::formatMessage("Request failed for update %s %d.", name.c_str(), id);
        // Both lines go in one call, so another update cannot write between the reason and the
        // request it belongs to.
        writeUpdateLines({failure.text.c_str(), failed.c_str()});
      },
      source);
}

// parentId is used for the failure text alone; the request itself carries just the record.
void changeCustomer(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVACustomer& record) {
  if (session.ChangeCustomer(&record, kModify) < 0) updateRefused("Customer", record.name, parentId);
}

void changeComputer(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId,
                    DIVA::DIVALocationComputer& record) {
  if (session.ChangeLocationComputer(&record, kModify) < 0) updateRefused("computer", record.name, parentId);
}

void changeLocation(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVACustomerLocation& record,
                    const std::string& codeText, bool codeChanged) {
  // Without a code change the record goes out with the billingId the caller put in it, and
  // codeText is ignored.
  if (codeChanged) {
    std::string message;
    // The session fills in message, which becomes the text of the exception.
    if (!session.isBillingCodeValid(codeText, message)) fail(kBadLocationCode, message);
    const auto codes = readPages<DIVA::DIVABillingItem>([&](unsigned first, std::list<DIVA::DIVABillingItem>* page) {
      return session.GetBillingByCustomer(first, record.customerId, page);
    });
    bool owned = false;
    for (const DIVA::DIVABillingItem& code : codes) {
      // The match is exact, unlike that of group names: "ab1" does not find "AB1", and a new code
      // is created.
      if (code.code == codeText) {
        record.billingId = code.billingId;
        owned = true;
        break;
      }
    }
    if (!owned) {
      unsigned created = 0;
      // The code must exist before the location is changed, because the record refers to it by id.
      if (session.CreateBillingCode(codeText, record.customerId, &created) < 0) {
        fail(kUpdateFailed, VaultUtilities::formatMessage("Failed to Create Billing Code for %s", record.name.c_str()));
      }
      record.billingId = created;
    }
  }
  if (session.ChangeCustomerLocation(&record, kModify) < 0) updateRefused("Location", record.name, parentId);
}

void changeUser(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVAAccountUser& record) {
  // Checked before the change so that a wrong group name gets its own error code instead of the
  // general kUpdateFailed. The record's archivePath is what is compared with the archive group
  // names.
  checkGroups(session, record.secondaryGroup, record.archivePath, "User");
  if (session.ChangeAccountUser(&record, kModify) < 0) updateRefused("User", record.name, parentId);
}

void changeAccount(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVAAccount& record) {
  checkGroups(session, record.secondaryGroup, record.archivePath, "Account");
  DIVA::DIVAAccount stored;
  // The stored account is needed to see whether the operating mode really changes. The mode is
  // checked only on a difference, so an edit of other fields is not refused over a mode it leaves
  // alone.
  if (session.GetDivaAccountById(record.id, stored) < 0) {
    fail(kInnerStepFailed, VaultUtilities::formatMessage("Failed to get Account %d", static_cast<int>(record.id)));
  }
  // Read once and used for both the comparison and the check, so the two judge by the same list.
  const std::vector<VaultReplicationType> types = replicationTypes(session);
  if (operatingModesDiffer(record.propertySets, record.operatingMode, stored.propertySets, stored.operatingMode,
                           types)) {
    // Accounts pass a fixed true where changeTask passes the record's operatingModeFullySupported.
    checkOperatingModeChange(session, OTE_ACCOUNT, record.propertySets, record.operatingMode, true, types);
  }
  if (session.ChangeCustomerAccount(&record, kModify) < 0) updateRefused("Account", record.name, parentId);
}

void changeTask(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVAComputerTask& record) {
  checkGroups(session, record.secondaryGroup, record.archivePath, "task");
  DIVA::DIVAComputerTask stored;
  if (session.GetDivaTaskById(record.id, stored) < 0) {
    fail(kInnerStepFailed, VaultUtilities::formatMessage("Failed to get Task %d", static_cast<int>(record.id)));
  }
  const std::vector<VaultReplicationType> types = replicationTypes(session);
  // As for accounts, an unchanged mode skips the check. Every check comes before
  // ChangeComputerTask, so a failed one leaves the task as it was.
  if (operatingModesDiffer(record.propertySets, record.operatingMode, stored.propertySets, stored.operatingMode,
                           types)) {
    checkOperatingModeChange(session, OTE_TASK, record.propertySets, record.operatingMode,
                             record.operatingModeFullySupported, types);
  }
  if (session.ChangeComputerTask(&record, kModify) < 0) updateRefused("Task", record.name, parentId);
}

void changeSafeset(DIVA::DIVAInterface::DIVAInterface2& session, unsigned parentId, DIVA::DIVATaskSafeset& record) {
  // The parent of a safeset is its task. The id must be set before the change request that
  // follows; a 5.4.9 vault skips this step.
  if (atLeast(session.getVersion(), kTaskIdFrom)) session.SetTaskID(parentId);
  if (session.ChangeTaskSafeset(&record, kModify) < 0) {
    fail(kUpdateFailed,
         VaultUtilities::formatMessage("Failed to Update Safeset %d", static_cast<int>(record.SynchNum)));
  }
}

// The parent id is unnamed because neither the request nor the message uses it. Satellites have a
// request of their own, which takes no change code.
void changeSatelliteConfig(DIVA::DIVAInterface::DIVAInterface2& session, unsigned,
                           DIVA::DIVAReplicationGlobalConfigNto1& record) {
  if (session.updateSatellite(record) < 0)
    fail(kSatelliteUpdateFailed, "Failed to update satellite replication config");
}

}  // namespace Tolvern
