#pragma once
// CManager: Tolvern's entry object. Each operation takes a vault
// connection object first and opens its own session (see error_model.h for
// how failures reach the caller). Apartment-threaded: called on the thread
// that made it, it takes no lock.
//
// A manager keeps an operation log ("Nuv Account Manager.log") opened for
// each operation and closed at its end, and an audit file ("Nuv Account
// Manager.csv") to which creations append. Both names are relative: the
// files lie in the host's current directory unless the client sets paths.

#include <functional>
#include <memory>
#include <string>

#include "account_component/audit_log.h"
#include "account_component/log_base.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {

class CManager : public CManagerSurface {
 public:
  // Fills the object-type names (once per process) and switches the file
  // read cache's table lookup off for the whole process.
  explicit CManager(platform::ModuleCount* module = nullptr);
  ~CManager() override;

  // A new log object with the name (a null name counts as empty, with
  // which the next open fails) and the manager's logging mode.
  HRESULT get_LogFileName(BSTR* value) override;
  HRESULT put_LogFileName(BSTR value) override;
  // The same for the audit file, whose mode stays 0.
  HRESULT get_AuditFileName(BSTR* value) override;
  HRESULT put_AuditFileName(BSTR value) override;
  // The text the detection, result and audit lines carry.
  HRESULT get_ReqestId(BSTR* value) override;
  HRESULT put_ReqestId(BSTR value) override;
  // Stored in the manager and in the current operation log; unchecked.
  HRESULT get_LoggingMode(USHORT* value) override;
  HRESULT put_LoggingMode(USHORT value) override;

  // "enable" only for VARIANT_TRUE (-1); 1 disables, as 0 does.
  HRESULT enableObject(IDispatch* vaultInfo, OBJECT_TYPE_ENUM objectType, ULONG objectId, VARIANT_BOOL enable) override;
  HRESULT deleteSafeSet(IDispatch* vaultInfo, ULONG parentId, ULONG synchNum) override;
  HRESULT deleteComputer(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) override;
  HRESULT deleteTask(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) override;
  HRESULT deleteAccount(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) override;
  HRESULT deleteUser(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) override;
  HRESULT deleteCustomer(IDispatch* vaultInfo, ULONG objectId) override;
  HRESULT deleteLocation(IDispatch* vaultInfo, ULONG parentId, ULONG objectId) override;
  HRESULT deleteBillingCode(IDispatch* vaultInfo, ULONG objectId) override;

  LogBase& operationLog() { return *log_; }
  AuditLog& auditLog() { return *audit_; }
  const std::string& requestId() const { return requestId_; }

  // The frame of an operation: opens the operation log and writes
  // `detected`, runs `body`, closes the log. On a failure the error model
  // gives code and text; when the log is open the text and `failed` are
  // written and the log closed; the error information is then set.
  HRESULT runOperation(const std::string& detected, const std::string& failed, const std::function<void()>& body);

 private:
  // The delete frame around `routine` (a session's work).
  HRESULT runDelete(IDispatch* vaultInfo, int objectType, ULONG objectId,
                    const std::function<void(DIVA::DIVAInterface::DIVAInterface2&)>& routine);
  // The same for an object deleteVaultObject removes.
  HRESULT deleteObject(IDispatch* vaultInfo, int objectType, ULONG parentId, ULONG objectId);

  std::unique_ptr<LogBase> log_;
  std::unique_ptr<AuditLog> audit_;
  USHORT loggingMode_ = 0;
  std::string requestId_;
};

}  // namespace Tolvern
