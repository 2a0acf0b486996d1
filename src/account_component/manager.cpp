/*
 * Implements the manager's settings and its delete and enable operations. A request passes through
 * a common frame that opens the operation log, writes a detection line, opens a vault session,
 * does the work and closes the log. An exception on the way becomes an error code, with its text
 * and a failure line added to the log if that is open. The delete methods differ only in the type,
 * the ids and the routine they hand to the frame.
 */
#include "account_component/manager.h"

#include "account_component/error_model.h"
#include "account_component/object_delete.h"
#include "account_component/object_type_names.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "storage_io/read_file_cache_settings.h"

namespace Tolvern {
namespace {

// The caller owns the string and frees it with SysFreeString. A null result from the conversion is
// reported as lack of memory.
HRESULT giveText(const std::string& text, BSTR* value) {
  if (!value) return E_POINTER;
  *value = platform::bstr_from_utf8(text);
  return *value ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Both log objects exist from here on and are replaced but not emptied, so the other methods use
// them without a null check.
CManager::CManager(platform::ModuleCount* module)
    : CManagerSurface(module),
      log_(new LogBase("Nuv Account Manager.log", 0)),
      audit_(new AuditLog("Nuv Account Manager.csv")) {
  fillObjectTypeNames();
  disableReadFileCacheSettings();
}

CManager::~CManager() = default;

HRESULT CManager::get_LogFileName(BSTR* value) { return giveText(log_->fileName(), value); }

HRESULT CManager::put_LogFileName(BSTR value) {
  // The new log is built before the old one is destroyed, so an exception in its constructor
  // leaves the old log in place. The mode is passed along because it would otherwise be lost with
  // the old object.
  log_.reset(new LogBase(platform::utf8_from_bstr(value), loggingMode_));
  return S_OK;
}

HRESULT CManager::get_AuditFileName(BSTR* value) { return giveText(audit_->fileName(), value); }

HRESULT CManager::put_AuditFileName(BSTR value) {
  audit_.reset(new AuditLog(platform::utf8_from_bstr(value)));
  return S_OK;
}

HRESULT CManager::get_ReqestId(BSTR* value) { return giveText(requestId_, value); }

HRESULT CManager::put_ReqestId(BSTR value) {
  requestId_ = platform::utf8_from_bstr(value);
  return S_OK;
}

HRESULT CManager::get_LoggingMode(USHORT* value) {
  if (!value) return E_POINTER;
  *value = loggingMode_;
  return S_OK;
}

HRESULT CManager::put_LoggingMode(USHORT value) {
  // Kept in two places: the member serves logs made later by put_LogFileName, the call changes the
  // one in use.
  loggingMode_ = value;
  log_->setLoggingMode(value);
  return S_OK;
}

HRESULT CManager::runOperation(const std::string& detected, const std::string& failed,
                               const std::function<void()>& body, const std::function<void(std::string&)>& rollback) {
  return runGuarded(
      [&] {
        // Opening and writing come before the body, so nothing is changed on the vault when the
        // log cannot record the request.
        log_->open();
        log_->writeEntry(detected.c_str(), 0);
        body();
        // The close is part of the guarded work. If it throws, the operation counts as failed and
        // the rollback runs, although the body has finished.
        log_->close();
      },
      [&](Failure& failure) {
        // Runs before the lines are written, because it may add its own texts to failure.text.
        if (rollback) rollback(failure.text);
        // The log is closed here when the open failed or the mode opens no file; the failure then
        // reaches the caller without log lines.
        if (log_->isOpen()) writeFailureLines({failure.text, failed});
      });
}

void CManager::closeAudit() noexcept {
  try {
    // An exception leaving a noexcept function would end the process, so a failed close is
    // reported to the system log instead.
    if (audit_->isOpen()) audit_->close();
  } catch (const std::exception& error) {
    log_show(1, 4099, "The audit file could not be closed: %s", error.what());
  }
}

void CManager::writeFailureLines(const std::vector<std::string>& lines) {
  try {
    if (!log_->isOpen()) log_->open();
    for (const std::string& line : lines) log_->writeEntry(line.c_str(), 0);
  } catch (const std::exception& error) {
    log_show(1, 4099, "The operation log lost a failure's lines: %s", error.what());
  }
  // A separate try, so that a failed write above does not keep the log from being closed.
  try {
    if (log_->isOpen()) log_->close();
  } catch (const std::exception& error) {
    log_show(1, 4099, "The operation log lost a failure's lines: %s", error.what());
  }
}

HRESULT CManager::runDelete(IDispatch* vaultInfo, int objectType, ULONG objectId,
                            const std::function<void(DIVA::DIVAInterface::DIVAInterface2&)>& routine) {
  // Rejected before the frame starts, so a null connection leaves no detection line.
  if (!vaultInfo) return pointerFailure();
  const std::string name = objectTypeName(objectType);
  // For the %d in the messages only. An id above 2147483647 prints as negative, 4294967295 as -1,
  // while the routines get the unconverted value.
  const int id = static_cast<int>(objectId);
  return runOperation(
      VaultUtilities::formatMessage("Detected delete %s %d request...%s", name.c_str(), id, requestId_.c_str()),
      VaultUtilities::formatMessage("Request failed for delete %s %d request...%s.", name.c_str(), id,
                                    requestId_.c_str()),
      [&] {
        // Opened inside the body so that a failed connection is logged like other failures. The
        // session ends with the body, before the log is closed.
        auto session = openSession(vaultInfo);
        routine(*session);
      });
}

HRESULT CManager::deleteObject(IDispatch* vaultInfo, int objectType, ULONG parentId, ULONG objectId) {
  return runDelete(vaultInfo, objectType, objectId, [&](DIVA::DIVAInterface::DIVAInterface2& session) {
    deleteVaultObject(session, objectType, parentId, objectId);
  });
}

HRESULT CManager::deleteCustomer(IDispatch* vaultInfo, ULONG objectId) {
  // A customer has no parent in this call, so 0 takes its place.
  return deleteObject(vaultInfo, OTE_CUSTOMER, 0, objectId);
}

HRESULT CManager::deleteLocation(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) {
  return deleteObject(vaultInfo, OTE_LOCATION, parentId, objectId);
}

HRESULT CManager::deleteComputer(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) {
  return deleteObject(vaultInfo, OTE_COMPUTER, parentId, objectId);
}

HRESULT CManager::deleteTask(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) {
  return deleteObject(vaultInfo, OTE_TASK, parentId, objectId);
}

HRESULT CManager::deleteAccount(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) {
  return deleteObject(vaultInfo, OTE_ACCOUNT, parentId, objectId);
}

HRESULT CManager::deleteUser(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) {
  return deleteObject(vaultInfo, OTE_USER, parentId, objectId);
}

HRESULT CManager::deleteSafeSet(IDispatch* vaultInfo, ULONG parentId, ULONG synchNum) {
  // The synch number stands in for the object id in the log lines, and the routine receives it
  // together with the parent.
  return runDelete(vaultInfo, OTE_SAFESET, synchNum,
                   [&](DIVA::DIVAInterface::DIVAInterface2& s) { deleteSafesetByJob(s, parentId, synchNum); });
}

HRESULT CManager::deleteBillingCode(IDispatch* vaultInfo, ULONG objectId) {
  return runDelete(vaultInfo, OTE_BILLINGCODE, objectId,
                   [&](DIVA::DIVAInterface::DIVAInterface2& s) { deleteBillingCodeByJob(s, objectId); });
}

// Builds its own messages because runDelete's wording is fixed to deletion; the order of steps is
// the same.
HRESULT CManager::enableObject(IDispatch* vaultInfo, OBJECT_TYPE_ENUM objectType, ULONG objectId, VARIANT_BOOL enable) {
  if (!vaultInfo) return pointerFailure();
  const bool on = enable == VARIANT_TRUE;
  const char* action = on ? "enable" : "disable";
  const std::string name = objectTypeName(objectType);
  const int id = static_cast<int>(objectId);
  return runOperation(
      VaultUtilities::formatMessage("Detected %s %s %d request...%s", action, name.c_str(), id, requestId_.c_str()),
      VaultUtilities::formatMessage("Request failed %s %s %d request...%s", action, name.c_str(), id,
                                    requestId_.c_str()),
      [&] {
        auto session = openSession(vaultInfo);
        enableVaultObject(*session, objectType, objectId, on);
      });
}

}  // namespace Tolvern
