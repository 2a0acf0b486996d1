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
#include <vector>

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

  // Lists: each reads the parent's children page by page into a new
  // read-only collection. A failing page ends the list quietly (the
  // safeset list excepted: 0x80040059); other failures are logged.
  HRESULT getCustomerList(IDispatch* vaultInfo, VARIANT* customers) override;
  HRESULT getLocationList(IDispatch* vaultInfo, ULONG CustomerId, ICollection** locList) override;
  HRESULT getAccountList(IDispatch* vaultInfo, ULONG LocationId, ICollection** acctList) override;
  HRESULT getUserList(IDispatch* vaultInfo, ULONG accountId, ICollection** userList) override;
  HRESULT getComputerList(IDispatch* vaultInfo, ULONG LocationId, ICollection** computerList) override;
  HRESULT getTaskList(IDispatch* vaultInfo, ULONG ComputerId, ICollection** taskList) override;
  HRESULT getSafesetList(IDispatch* vaultInfo, ULONG taskId, ICollection** safesetList) override;
  HRESULT getTaskPath(IDispatch* vaultInfo, ULONG taskId, ICollection** taskPath) override;
  HRESULT getBillingCodeList(IDispatch* vaultInfo, ULONG CustomerId, ICollection** codeList) override;
  HRESULT getProcessList(IDispatch* vaultInfo, ICollection** processList) override;

  // Existence checks: a detection line, the answer, a result line.
  HRESULT billingCodeExists(IDispatch* vaultInfo, BSTR BillingCode, VARIANT_BOOL* codeExists) override;
  HRESULT customerExists(IDispatch* vaultInfo, BSTR customerShortName, VARIANT_BOOL* codeExists) override;
  HRESULT accountAndUserExists(IDispatch* vaultInfo, BSTR accountName, BSTR userName,
                               VARIANT_BOOL* codeExists) override;
  // Lookups: a new object filled from the vault, nothing logged.
  HRESULT getCustomerByShortName(IDispatch* vaultInfo, BSTR customerShortName, IDispatch** customerObject) override;
  HRESULT getAccountByName(IDispatch* vaultInfo, BSTR accountName, IDispatch** accountObject) override;
  HRESULT getTaskByGuid(IDispatch* vaultInfo, BSTR taskGuid, IDispatch** taskObject) override;
  HRESULT getComputerByGuid(IDispatch* vaultInfo, BSTR computerGuid, IDispatch** computerObject) override;
  HRESULT getFirstVault(IDispatch* vaultInfo, IDispatch** vaultObject) override;
  // The out-pointer is set only when the entry was read.
  HRESULT getSatelliteConfiguration(IDispatch* vaultInfo, ULONG CustomerId, IDispatch** satelliteConfig) override;
  // Vault services and share tests.
  HRESULT stopProcess(IDispatch* vaultInfo, IDispatch* processToStop) override;
  HRESULT testUNCCustomCredentials(IDispatch* vaultInfo, IDispatch* onlineLocationObject) override;
  HRESULT testUNCDefaultCredentials(IDispatch* vaultInfo, IDispatch* onlineLocationObject) override;
  HRESULT getMaintenanceStatus(IDispatch* vaultInfo, VARIANT_BOOL* isEnabled) override;
  HRESULT setMaintenanceStatus(IDispatch* vaultInfo, VARIANT_BOOL isEnabled) override;
  HRESULT getReplServiceStatus(IDispatch* vaultInfo, VaultReplicationType replMode, VARIANT_BOOL* isEnabled) override;
  HRESULT setReplServiceStatus(IDispatch* vaultInfo, VaultReplicationType replMode, VARIANT_BOOL isEnabled) override;
  // Online storage locations and the storage groups' names.
  HRESULT setOnlineStorageLocation(IDispatch* vaultInfo, IDispatch* onlineLocation) override;
  HRESULT removeOnlineStorageLocation(IDispatch* vaultInfo, BSTR groupName, BSTR storageLocation) override;
  HRESULT getOnlineStorageLocation(IDispatch* vaultInfo, BSTR groupName, BSTR storageLocation,
                                   IDispatch** onlineLocation) override;
  HRESULT getOnlineStorageLocations(IDispatch* vaultInfo, BSTR groupName, ICollection** onlineLocationList) override;
  HRESULT getSecondayGroupList(IDispatch* vaultInfo, SAFEARRAY** names) override;
  HRESULT getArchiveGroupList(IDispatch* vaultInfo, SAFEARRAY** names) override;
  HRESULT getOnlineGroupList(IDispatch* vaultInfo, SAFEARRAY** names) override;
  HRESULT getWorkareaGroupList(IDispatch* vaultInfo, SAFEARRAY** names) override;

  // Creations: checked first, made step by step, undone in reverse on a
  // failure; a success appends to the audit file.
  HRESULT Create(IDispatch* vaultInfo, IDispatch* customer, IDispatch* location, IDispatch* account,
                 IDispatch* user) override;
  HRESULT CreateUser(IDispatch* vaultInfo, IDispatch* account, IDispatch* user) override;
  // The registration key goes to the caller only, never to a log.
  HRESULT createSatellite(IDispatch* vaultInfo, BSTR customerShortName, ULONG otrkExpiryHours,
                          SatelliteMode SatelliteMode, BSTR* otrk) override;
  HRESULT deleteSatellite(IDispatch* vaultInfo, UINT satelliteId) override;

  LogBase& operationLog() { return *log_; }
  AuditLog& auditLog() { return *audit_; }
  const std::string& requestId() const { return requestId_; }

  // The frame of an operation: opens the operation log and writes
  // `detected`, runs `body`, closes the log. On a failure the error model
  // gives code and text; `rollback` (when given) undoes what was made and
  // adds its texts; when the log is open the text and `failed` are written
  // and the log closed; the error information is then set.
  HRESULT runOperation(const std::string& detected, const std::string& failed, const std::function<void()>& body,
                       const std::function<void(std::string&)>& rollback = nullptr);

 private:
  // Opens the operation log when it is closed, writes the lines and closes
  // it; a failure of the log itself is reported to the system log only.
  void writeFailureLines(const std::vector<std::string>& lines);
  // The list frame: a session for `routine`, whose result is returned; on
  // a failure the error text and, for a type with a name, "Request failed
  // for <type> list <parent> request...<id>." are logged.
  HRESULT runList(IDispatch* vaultInfo, int objectType, ULONG parentId,
                  const std::function<HRESULT(DIVA::DIVAInterface::DIVAInterface2&)>& routine);

  // An existence check: "detected" (with the request id) logged, then the
  // line `check` gives; failures as for runOperation.
  HRESULT runCheck(IDispatch* vaultInfo, const char* detected,
                   const std::function<std::string(DIVA::DIVAInterface::DIVAInterface2&)>& check);
  // A session for `body`, nothing logged unless the log is open already.
  HRESULT runQuiet(IDispatch* vaultInfo, const std::function<void(DIVA::DIVAInterface::DIVAInterface2&)>& body);
  HRESULT testUNC(IDispatch* vaultInfo, IDispatch* onlineLocationObject, bool defaultCredentials);
  template <class Group>
  HRESULT groupNames(IDispatch* vaultInfo, SAFEARRAY** names,
                     long (DIVA::DIVAInterface::DIVAInterface2::*read)(std::vector<Group>&));

  // A creation's success: its audit line (the fields quoted), then `line`
  // in the operation log.
  void auditAndReport(const std::vector<std::string>& fields, const std::string& line);
  // Closes the audit file when a failure left it open.
  void closeAudit() noexcept;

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
