/*
 * Sends delete and enable requests to a vault session and turns each refusal into a
 * ManagerException. For older vaults the functions call one another down the tree, from customer
 * through location, computer and task to safesets, while an account with its users is a walk of
 * its own. They share no state but the caller's session. The two job functions learn only whether
 * the submission was accepted, not how the job ends.
 */
#include "account_component/object_delete.h"

#include <string>

#include "account_component/manager_exception.h"
#include "account_component/object_update.h"
#include "account_component/simple_config_file.h"
#include "account_component/tolvern_types.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"
#include "foundation/guid_gen.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {
namespace {

using Session = DIVA::DIVAInterface::DIVAInterface2;

// The change code that makes a Change request a delete; object_update.cpp sends 2 to modify.
constexpr unsigned kDelete = 3;
constexpr unsigned kCommandNumber = 5;
const char kQueue[] = "QO_BATCH";
// Compared with atLeast, so 5.2.0 itself gets the single call and 5.1.9 the walk.
const DIVA::DIVAVersion kOneCallFrom{5, 2, 0};
const DIVA::DIVAVersion kSafesetJobsFrom{5, 5, 0};
// The parameter file of a location-code delete: vault file type 6, id 0, at most 64 KB.
constexpr unsigned kParameterFileType = 6;
constexpr unsigned kParameterFileSize = 65536;

[[noreturn]] void fail(HRESULT code, const std::string& text) { throw ManagerException(text, code); }

// Ids are unsigned but the messages print them with %d, so 4294967295 would read as -1.
int n(unsigned value) { return static_cast<int>(value); }

// The failure of deleting an object of `type`, by either path.
[[noreturn]] void deleteRefused(int type, unsigned parentId, unsigned objectId) {
  const int id = n(objectId), parent = n(parentId);
  switch (type) {
    case OTE_CUSTOMER:
      fail(kDeleteCustomerFailed,
           VaultUtilities::formatMessage("Failed to delete Customer %d (parent id:%d)", id, parent));
    case OTE_LOCATION:
      fail(kDeleteLocationFailed,
           VaultUtilities::formatMessage("Failed to delete Location %d (parent id:%d)", id, parent));
    case OTE_COMPUTER:
      fail(kDeleteComputerFailed,
           VaultUtilities::formatMessage("Failed to delete Computer %d (parent id:%d)", id, parent));
    case OTE_TASK:
      fail(kDeleteTaskFailed, VaultUtilities::formatMessage("Failed to delete Task %d", id));
    case OTE_ACCOUNT:
      fail(kDeleteAccountFailed,
           VaultUtilities::formatMessage("Failed to delete Account %d for location %d", id, parent));
    // Users end here, and so does a refused single call for a type without a case above. Some
    // branch must throw for every type, because the function is declared never to return.
    default:
      fail(kDeleteUserFailed, VaultUtilities::formatMessage("Failed to delete User %d", id));
  }
}

// The request record carries just the two ids; its other fields keep their defaults. A negative
// answer is the refusal.
void deleteUser(Session& session, unsigned accountId, unsigned userId) {
  DIVA::DIVAAccountUser user;
  user.id = userId;
  user.accountId = accountId;
  if (session.ChangeAccountUser(&user, kDelete) < 0) deleteRefused(OTE_USER, accountId, userId);
}

void deleteAccount(Session& session, unsigned parentId, unsigned accountId) {
  // The range is evaluated once, before the loop body first runs, so the deletes cannot disturb
  // the paging.
  for (const auto& user : readPages<DIVA::DIVAAccountUser>([&](unsigned first, std::list<DIVA::DIVAAccountUser>*page) {
         return session.AccountUserList(first, accountId, page);
       })) {
    deleteUser(session, user.accountId, user.id);
  }
  DIVA::DIVAAccount account;
  account.id = accountId;
  // parentId is not part of this request; it serves the failure message alone.
  if (session.ChangeVaultAccount(&account, kDelete) < 0) deleteRefused(OTE_ACCOUNT, parentId, accountId);
}

void deleteTask(Session& session, unsigned computerId, unsigned taskId) {
  // Each safeset is a non-const copy because ChangeTaskSafeset takes a pointer to a mutable
  // record. The whole listed record is sent back, unlike the other deletes, which build a record
  // from ids.
  for (auto safeset : readPages<DIVA::DIVATaskSafeset>([&](unsigned first, std::list<DIVA::DIVATaskSafeset>*page) {
         return session.TaskSafesetList(first, taskId, page);
       })) {
    if (session.ChangeTaskSafeset(&safeset, kDelete) < 0) {
      // Safesets have no case in deleteRefused, so their failure is thrown here with its own code.
      fail(kDeleteSafesetFailed, VaultUtilities::formatMessage("Failed to delete safeset %d", n(safeset.SynchNum)));
    }
  }
  DIVA::DIVAComputerTask task;
  task.id = taskId;
  task.computerId = computerId;
  if (session.ChangeComputerTask(&task, kDelete) < 0) deleteRefused(OTE_TASK, computerId, taskId);
}

void deleteComputer(Session& session, unsigned parentId, unsigned computerId) {
  for (const auto& task :
       readPages<DIVA::DIVAComputerTask>([&](unsigned first, std::list<DIVA::DIVAComputerTask>*page) {
         return session.ComputerTaskList(first, computerId, page);
       })) {
    // The parent id handed down comes from the listed record, not from this function's argument.
    deleteTask(session, task.computerId, task.id);
  }
  DIVA::DIVALocationComputer computer;
  computer.id = computerId;
  if (session.ChangeLocationComputer(&computer, kDelete) < 0) deleteRefused(OTE_COMPUTER, parentId, computerId);
}

void deleteLocation(Session& session, unsigned customerId, unsigned locationId) {
  for (const auto& computer :
       readPages<DIVA::DIVALocationComputer>([&](unsigned first, std::list<DIVA::DIVALocationComputer>*page) {
         return session.LocationComputerList(first, locationId, page);
       })) {
    deleteComputer(session, computer.locationId, computer.id);
  }
  DIVA::DIVACustomerLocation location;
  location.id = locationId;
  location.customerId = customerId;
  if (session.ChangeCustomerLocation(&location, kDelete) < 0) deleteRefused(OTE_LOCATION, customerId, locationId);
}

// For customer 7 with location 12, computer 30 and task 41, the delete requests go out for the
// safesets of 41, then 41, 30, 12 and last 7. A throw at 30 means that 12 and 7 are never
// requested.
void deleteCustomer(Session& session, unsigned parentId, unsigned customerId) {
  for (const auto& location :
       readPages<DIVA::DIVACustomerLocation>([&](unsigned first, std::list<DIVA::DIVACustomerLocation>*page) {
         return session.CustomerLocationList(first, customerId, page);
       })) {
    deleteLocation(session, location.customerId, location.id);
  }
  DIVA::DIVACustomer customer;
  customer.id = customerId;
  if (session.ChangeCustomer(&customer, kDelete) < 0) deleteRefused(OTE_CUSTOMER, parentId, customerId);
}

}  // namespace

void deleteVaultObject(Session& session, int objectType, unsigned parentId, unsigned objectId) {
  // The version is asked once per call, and the functions of the walk rely on this choice without
  // testing it again.
  if (atLeast(session.getVersion(), kOneCallFrom)) {
    // A refusal is reported as the older path reports it, never as success.
    if (session.DeleteObject(static_cast<CopyObjectType>(objectType), objectId) < 0) {
      deleteRefused(objectType, parentId, objectId);
    }
    return;
  }
  switch (objectType) {
    case OTE_CUSTOMER:
      return deleteCustomer(session, parentId, objectId);
    case OTE_LOCATION:
      return deleteLocation(session, parentId, objectId);
    case OTE_COMPUTER:
      return deleteComputer(session, parentId, objectId);
    case OTE_TASK:
      return deleteTask(session, parentId, objectId);
    case OTE_ACCOUNT:
      return deleteAccount(session, parentId, objectId);
    case OTE_USER:
      return deleteUser(session, parentId, objectId);
    default:
      fail(E_INVALIDARG, VaultUtilities::formatMessage("Objects of type %d are not deleted so", objectType));
  }
}

void deleteSafesetByJob(Session& session, unsigned taskId, unsigned synchNum) {
  const DIVA::DIVAVersion version = session.getVersion();
  // Tested before anything is submitted: 5.4.9 is refused with its version in the text, 5.5.0 goes
  // on.
  if (olderThan(version, kSafesetJobsFrom)) {
    fail(kUpdateFailed, VaultUtilities::formatMessage("unsupported version %s", versionText(version).c_str()));
  }
  // Task 41 and safeset 3 give "qomigrat delete 41 3".
  const std::string command = VaultUtilities::formatMessage("qomigrat delete %d %d", n(taskId), n(synchNum));
  if (session.SubmitCommand(kCommandNumber, command, kQueue) < 0) {
    fail(kDeleteSafesetFailed, VaultUtilities::formatMessage("Failed to delete safeset %d", n(synchNum)));
  }
}

void deleteBillingCodeByJob(Session& session, unsigned billingId) {
  bool unassociated = false;
  for (const auto& item : readPages<DIVA::DIVABillingItem>([&](unsigned first, std::list<DIVA::DIVABillingItem>*page) {
         return session.GetUnassociatedBillingCodes(first, page);
       })) {
    // The or keeps an earlier match while the rest of the list goes by. An empty list leaves the
    // flag false, which counts as in use.
    unassociated = unassociated || item.billingId == billingId;
  }
  // Refusing here, before the parameter file is saved, leaves nothing behind on the vault.
  if (!unassociated) fail(kBillingCodeInUse, VaultUtilities::formatMessage("BillingCode %d is used.", n(billingId)));

  SimpleConfigFile file;
  file.set("CONTENT_VERSION", "1");
  file.set("COMMAND", "DELETE");
  file.set("BILLINGCODE", std::to_string(billingId));
  // A new GUID for each call keeps two deletes from writing to the same parameter file.
  const std::string name = "MigrateDelete." + GUIDGen::getGUID();
  // The file must be saved before the job is submitted, because the command refers to it by name.
  // If saving throws, no job is submitted.
  file.save(kParameterFileType, 0, session, name, kParameterFileSize);
  // Only numbers and a GUID reach the command line.
  const std::string command = "QoMigrat param=\"QO_CONF:" + name + "\" -purge_param_file";
  // Zero counts as a failure here, while deleteSafesetByJob accepts it.
  if (session.SubmitCommand(kCommandNumber, command, kQueue) <= 0) {
    // This shares its code with the refusal of a code in use, so only the text tells the two
    // apart. The parent id shown is a fixed 0.
    fail(kBillingCodeInUse,
         VaultUtilities::formatMessage("Failed to delete BillingCode %d (parent id:%d)", n(billingId), 0));
  }
}

void enableVaultObject(Session& session, int objectType, unsigned objectId, bool enable) {
  // One request carries the change for every type; there is no version test and no walk through
  // the children.
  if (session.EnableObject(static_cast<CopyObjectType>(objectType), objectId, enable ? 1 : 0, 1, DIVA_ENABLE_STATE) <
      0) {
    fail(kEnableFailed, VaultUtilities::formatMessage(
                            "Invalid parameter(s). Failed to modify object %d enable/disable state", n(objectId)));
  }
}

}  // namespace Tolvern
