#pragma once
// DIVAInterface2, the management API of one vault. Constructing it
// connects, learns the vault's protocol version, authorises and reads the
// program version; destroying it says goodbye to old vaults and closes the
// connection. One object serves one thread at a time.
//
// Every method reaches its Client through invoke, which runs one row of the
// call table (diva_calls.h) and logs a failed call once (message 4104 of
// module 84) before raising it again.

#include <boost/core/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_types.h"
#include "platform/security_token.h"
#include "vault_protocol/connect_records.h"
#include "vault_protocol/connection_details.h"
#include "vault_protocol/diva_calls.h"
#include "vault_protocol/diva_client.h"
#include "vault_protocol/account_records.h"
#include "vault_protocol/billing_records.h"
#include "vault_protocol/browse_records.h"
#include "vault_protocol/computer_records.h"
#include "vault_protocol/customer_records.h"
#include "vault_protocol/diva_comm_error.h"
#include "vault_protocol/replication_config.h"
#include "vault_protocol/replication_records.h"
#include "vault_protocol/safeset_records.h"
#include "vault_protocol/satellite_records.h"
#include "vault_protocol/storage_records.h"
#include "vault_protocol/vault_config_records.h"
#include "vault_protocol/vault_records.h"

namespace DIVA {
namespace DIVAInterface {

class DIVAInterface2 : private boost::noncopyable {
 public:
  // Features of the vault that VerifyLowerVaultVersion checks by value.
  enum FeatureSet : std::int32_t { Replication = 1, Replication1To1 = 2, ReplicationNTo1 = 3 };

  // Made once at load; a process keeps it for its life.
  static const std::string s_strClientGuid;

  // Connects and authorises by user name and password (none for an empty
  // user name); refuses vaults older than 5.1. Retries 10 takes the number
  // from the settings: 2 when "UseNeedPIF" (default 999) is 999, else
  // "AdminServiceConnectRetries" (default 10). A DIVACommError ends the
  // construction at once; other failures are retried on the same
  // connection after waits of 2, 2, 4, 6 ... seconds.
  DIVAInterface2(const ConnectionDetails& details, unsigned retries, DivaClientEnum clientType);
  // Connects and authenticates with the process's Windows logon (NTLM),
  // one connection of the process at a time; the same retries. Raises
  // DIVACommAuthroizeError "Windows authentication is not available on
  // this system: ..." before anything is sent when the process has no NTLM
  // mechanism or credentials.
  DIVAInterface2(const ConnectionDetailsWinAuth& details, unsigned retries, DivaClientEnum clientType);
  // ---- Replication sessions and events ----
  // The eight replaceable sources, in this slot order. Each needs program
  // version 5.6.0 (std::exception "Replication is not supported on vault
  // versions prior 5.6", nothing sent) and returns the vault's result.

  // Decoded straight into `session`.
  virtual long getReplicationSession(unsigned id, DataObjects::ReplicationSession& session);
  // The vector is emptied, then filled from the reply.
  virtual long getAllReplicationSessions(std::vector<DataObjects::ReplicationSession>& sessions);
  virtual long getAllReplicationSessionsByPackageID(unsigned packageId,
                                                    std::vector<DataObjects::ReplicationSession>& sessions);
  virtual long getAllReplicationSessionsByStatus(const DataObjects::ReplicationStatus status,
                                                 std::vector<DataObjects::ReplicationSession>& sessions);
  // Empty after a failure; the decoded events after a complete reply.
  virtual long getPendingReplicationEvents(std::vector<DataObjects::ReplicationEvent>& events);
  // The decoded pairs replace `counters` after a complete reply.
  virtual long getPendingReplicationEventsCount(std::list<DIVAPendingEventsCounter>& counters);
  // 0 until a complete reply gives the count.
  virtual long getPendingReplicationEventsCount(unsigned& count);
  // The difference report (procedure 207); empty after a failure.
  virtual long getDiffReport(std::vector<CommonObjectState>& report);

  // Sends procedure 2 to vaults older than 5.5.0; logs, never raises.
  // Virtual, so that a substituted source may be deleted through this class.
  virtual ~DIVAInterface2();

  DIVAVersion getVersion() const { return version_; }
  // Procedure 3 into `info`, whatever the status; the status.
  long getSystemInfo(DIVASystemInfo& info);
  long GetSystemInfo(DIVASystemInfo& info) { return getSystemInfo(info); }
  // Procedure 93: the errors of the last call; the status.
  long GetErrors(unsigned number, ErrorList& errors);

  // ---- Processes and commands ----
  // Each returns the vault's status (-1 when the reply set none). Records
  // before the status are handed back whatever the status. Procedures 15,
  // 32 and 42 send only the process id (and the stop mode) to vaults older
  // than 5.7.0.
  long SubmitCommand(unsigned number, std::string commandLine, std::string queueName);
  long RemoveCommand(std::string first, std::string second);
  long StopProcess(unsigned processId, unsigned threadId, std::string sessionGuid, int stopMode);
  long GetProcessLog(unsigned processId, unsigned threadId, std::string sessionGuid, std::string& log);
  long GetProgress(unsigned processId, unsigned threadId, std::string sessionGuid, DIVAProgressInfo& progress);
  long GetProgress(unsigned processId, unsigned threadId, std::string sessionGuid, DIVAProgressInfo* progress);
  // The decoded list replaces the contents of `*processes`.
  long GetProcInfo(unsigned selector, unsigned processId, unsigned threadId, std::string sessionGuid,
                   std::list<DIVAProcessInfo>* processes);
  long GetProcInfo(unsigned selector, unsigned processId, std::list<DIVAProcessInfo>* processes);
  long GetProcProgressInfo(unsigned selector, unsigned processId, unsigned threadId, std::string sessionGuid,
                           std::list<DIVAProcessProgressInfo>* processes);
  long GetProcProgressInfo(unsigned selector, unsigned processId, std::list<DIVAProcessProgressInfo>* processes);
  // The caller's record is never changed, whatever an old vault leaves off.
  long RegisterProcess(const DIVAProcessInfo& info);
  long RegisterProcess(const DIVAProcessInfo* info);
  long getQMJobTag(const std::string& text, const std::list<std::string>& texts, std::string& tag);
  // `jobs` ends with the decoded entries only.
  long getQMJobStatus(const std::string& text1, unsigned number, const std::string& text2,
                      std::list<DIVAJobStatus>& jobs);

  // ---- Copies between vaults and pools ----
  // The vault's status; the arguments are copied, never changed.
  long CopyObject(const ServerInfo& source, const std::list<CopySource>& objects, const CopyTarget& target,
                  const std::list<StorageMap>& storageMaps, const std::list<NameResolution>& newNames,
                  CopyOption option);
  long CopyPhysicalData(const ServerInfo& source, const CopyTarget& target, const std::list<StorageMap>& storageMaps,
                        const std::list<CopiedObjectMap>& copiedObjects, bool flag);
  long addPoolToTask(std::string task, const DataObjects::PoolDataObject& pool, bool flag);

  // ---- Operator requests ----
  long SetOperRequest(unsigned processId, const DIVAOperRequest* request);
  long GetOperRequest(unsigned processId, DIVAOperRequest* request);
  long SetOperResult(unsigned processId, unsigned number, std::string answer);
  long GetOperResult(unsigned processId, std::string& answer);
  // Sets `*pending` when the vault holds a request; 1 whenever the call completes.
  long IsOperRequest(bool* pending);

  // Runs the call of `Row` on `client`. A DIVACommError comes back as a
  // DIVACommError (an authorisation error loses its own class), any other
  // std::exception as a plain std::exception with its text; both logged.
  template <class Row>
  static typename Row::Result invoke(DIVAClient::Client& client, const typename Row::Argument& argument = {});
  // The same, decoding into the caller's `result`: what the reply leaves
  // off keeps its value.
  template <class Row>
  static void invoke(DIVAClient::Client& client, const typename Row::Argument& argument,
                     typename Row::Result& result);
  // The asynchronous half-calls of a row: send, then, when the message came,
  // receive.
  template <class Row>
  static void invokeAsync(DIVAClient::Client& client, const typename Row::Argument& argument, HWND window,
                          unsigned message);
  template <class Row>
  static typename Row::Result receive(DIVAClient::Client& client);

  // Forwards to the connection.
  void makeAsynchronous(HWND window, unsigned message);

  // ---- The vault's own configuration and state ----
  // Each returns the reply's status (-1 when none set it) unless said
  // otherwise; outputs that come before the status are filled whatever it is.

  // ---- Replication configuration and roles ----
  // The gated ones raise std::exception "Replication is not supported on
  // vault versions prior 5.6" (IsReplicationNto1: "Replication N-1" and
  // 5.7) before anything is sent, unlogged.

  // Into `config`; before program version 7 both split switches take the
  // value of replicationDisabled. The caller passes 1 as `request`.
  long getReplicationConfig(int request, DIVAReplicationGlobalConfigBase& config);
  long setReplicationConfig(const DIVAReplicationGlobalConfigBase& config);
  // A replication status code.
  long getReplicationStatus();
  // `roles` is set after every complete reply, whatever the result.
  long getReplicationRoles(DIVAReplicationRoles& roles);
  long IsReplication1to1(unsigned id);
  long IsReplicationNto1(unsigned id);
  // `set`: the result is above 0.
  long IsPropagadeStorageConfigSet(bool& set);

  // ---- Replication packages, pending events and statistics ----
  long removePendingReplicationEvents();
  // Those of one role (1 active, 2 passive, 3 base, 4 satellite).
  long removePendingReplicationEvents(DIVAProgramMiscCodes role);
  // Sends the flag, then the package id.
  long setReplicationPackageDirection(unsigned packageId, bool flag);
  // Not gated. `*packages` is emptied; id 0 on a vault above program
  // version 5.5.0 sends nothing and returns 0.
  long getReplicationPackages(unsigned id, std::vector<DataObjects::ReplicationPackage>* packages);
  // Below program version 7: -1, nothing sent, `*stats` untouched. Else
  // `*stats` takes the decoded record after a complete reply. The first
  // argument is not sent: the vault always gets 0.
  long GetReplicationStats(unsigned ignored, DIVAReplicationStats* stats);
  long GetTaskReplicationStats(unsigned taskId, DIVAReplicationStats* stats);
  long GetReplicationSessionStats(unsigned first, unsigned second, DIVAReplicationStats* stats);

  // ---- Satellites ----
  // Each needs program version 5.7.0 ("Replication N-1"); outputs are
  // decoded into locals and handed over after a complete reply.
  long getSatellitesVector(std::vector<DataObjects::ReplicationSatelliteDataObject>& satellites);
  // Id 0: the connected satellite's own configuration.
  long getSatellite(unsigned id, DIVAReplicationGlobalConfigNto1& config);
  long updateSatellite(const DIVAReplicationGlobalConfigNto1& config);
  long deleteSatellite(unsigned id);
  long createSatelliteReplRequest(const DIVAReplicationReport& report, DIVASatDiffReportRequest& request);
  long submitSatelliteReplRequest(const DIVASatDiffReportRequest& request);
  long submitSatelliteCommand(DataObjects::RemoteSatelliteCmd command);
  // Not gated. The system information of the vault `details` name, through
  // the connected one; the password travels in its stored form (a password
  // too long for it raises before anything is sent) and reaches no log
  // line. Decoded straight into `info`; returns `info.status`.
  long getRemoteSystemInfo(const ConnectionDetails& details, DIVARemoteSystemInfo& info);

  // Loads copy the received data into `buffer` and its length into
  // `loaded`. Data longer than `bufferSize` (expanded, for the compressed
  // load) raises std::runtime_error naming both sizes, with nothing written.
  long FileLoad(std::string directory, std::string name, unsigned firstNumber, int secondNumber,
                unsigned char* buffer, unsigned bufferSize, unsigned* loaded);
  // The data comes LZW-compressed; `loaded` is the expanded length, 0 when none came.
  long CompressedFileLoad(std::string directory, std::string name, unsigned firstNumber, int secondNumber,
                          unsigned char* buffer, unsigned bufferSize, unsigned* loaded);
  // `loaded` is 0 before the call.
  long FileLoadByID(unsigned firstId, unsigned secondId, std::string name, unsigned firstNumber, int secondNumber,
                    unsigned char* buffer, unsigned bufferSize, unsigned* loaded);
  // More than 8192 bytes raise "Too many bytes for xdr" before anything is sent.
  long FileSave(std::string directory, std::string name, VBigInt size, isotime time, unsigned char* data,
                unsigned length);
  long FileSaveById(unsigned firstId, unsigned secondId, std::string name, VBigInt size, isotime time,
                    unsigned char* data, unsigned length);
  long FileDelete(std::string directory, std::string name, isotime time);
  long FileDeleteById(unsigned firstId, unsigned secondId, std::string name, isotime time);
  // Without an argument and without a status.
  void GetVaultDBConfigFile(DIVAVaultDBConfigFile& file);
  // With the word 0 and a status.
  long GetVaultDBConfigFile(DIVAVaultDBConfigFile* file);
  long SetVaultDBConfigFile(DIVAVaultDBConfigFile* file);
  long GetWebAppConfigFile(DIVAWebAppConfigFile* file);
  long SetWebAppConfigFile(DIVAWebAppConfigFile* file);

  // Procedure 225 into `time`.
  long getSystemTime(isotime& time);
  // Below program version 4.2: role 1 and result 1, nothing sent.
  long GetCurrentUserRole(unsigned* role);
  void getCurrentUserRole(unsigned& role);
  // Always asks; the status is not looked at.
  unsigned getCurrentUserRole();
  // Decoded straight into `reply`: the fields the vault's version leaves
  // off keep their values, but for those the record empties. Its resultWord.
  long GetServerConfig(unsigned number, DIVAGetServerConfigReply* reply);
  // Sends a copy; `config` stays as it is.
  long SetServerConfig(DIVAGetServerConfigReply* config);
  // Below protocol 5500 text4 keeps its value.
  long GetVaultDBConfig(DIVAVaultDBConfig* config);
  // `services` ends with exactly the decoded entries.
  long getServicesInfo(ServicesInfo& services);
  long getMaintenanceSettings(DIVAMaintenanceSettingsParam& param);
  long setMaintenanceSettings(const DIVAMaintenanceSettingsParam& param);
  // The vault's answer word itself.
  long IsZubVault(unsigned number);
  long isZubVault(unsigned number) { return IsZubVault(number); }

  long GetServerQueues(unsigned number, std::string& queues);
  // `entries` ends with the decoded entries in wire order.
  long GetServerQueueEntries(unsigned number, std::string text, std::list<DIVAQueueEntry>* entries);
  // Sends the priority modulo 10, then `second`, then `first`.
  long ChangeJobPriority(const std::string& first, const std::string& second, unsigned priority);
  // `logicals` ends with exactly the decoded pairs.
  long GetLogicals(LogicalNames* logicals, int number);
  long SetLogicals(LogicalNames* logicals, bool flag);
  // The password travels in clear both ways, as the vault expects; it
  // reaches no log line.
  long GetDefaultUserCredentials(StorageGroupsLocations::UserCredentials& credentials);
  long SetDefaultUserCredentials(StorageGroupsLocations::UserCredentials credentials);

  // ---- Customers and locations ----
  // Each returns the vault's status (-1 when the reply set none). Lists
  // hold one batch: the list is emptied, then filled from the reply. On a
  // vault of program version 5.5 or later, which sends the whole list in
  // the first batch, a next-batch call (flag 0) empties the list and
  // returns 0 without sending anything.
  long CustomerList(unsigned firstBatch, std::list<DIVACustomer>* customers);
  // Action 1 add, 2 update, 3 delete.
  long ChangeCustomer(DIVACustomer* customer, unsigned action);
  long CustomerLocationList(unsigned firstBatch, unsigned customerId, std::list<DIVACustomerLocation>* locations);
  // Always sends, also flag 0; needs protocol 5500 (DIVACommError, nothing
  // sent). The Receive half raises unlogged.
  void CustomerLocationListAsync(unsigned firstBatch, unsigned customerId, HWND window, unsigned message);
  long CustomerLocationListReceive(std::list<DIVACustomerLocation>& locations);
  // The returned id (0 below protocol 5000) becomes the location's id,
  // whatever the status.
  long ChangeCustomerLocation(DIVACustomerLocation* location, unsigned action);
  long LocationExists(std::string name);
  // On a positive status the two returned ids become the records' ids;
  // otherwise both records stay. The mode is sent from protocol 5500 on.
  long CreateCustomerAndLocation(DIVACustomer* customer, DIVACustomerLocation* location,
                                 CustomerLocationCreationMode mode);
  // The decoded record reaches the caller's whatever the status.
  long GetCustomerById(unsigned id, DataObjects::CustomerDataObject& customer);
  long GetCustomerByShortName(std::string shortName, DIVACustomer& customer);
  long GetCustomerLocationById(unsigned id, DataObjects::LocationDataObject& location);

  // ---- Accounts and users ----
  // Lists, changes and fetches as for customers. A user's password travels
  // in the caller's form and reaches no log line.
  long AccountUserList(unsigned firstBatch, unsigned accountId, std::list<DIVAAccountUser>* users);
  void AccountUserListAsync(unsigned firstBatch, unsigned accountId, HWND window, unsigned message);
  long AccountUserListReceive(std::list<DIVAAccountUser>& users);
  long ChangeAccountUser(DIVAAccountUser* user, unsigned action);
  long VaultAccountList(unsigned firstBatch, unsigned vaultId, std::list<DIVAAccount>* accounts);
  long ChangeVaultAccount(DIVAAccount* account, unsigned action);
  long CustomerLocationAccountList(unsigned firstBatch, unsigned locationId, std::list<DIVAAccount>* accounts);
  long ChangeCustomerAccount(DIVAAccount* account, unsigned action);
  // Below program version 5.5.0 a non-empty archive path without its
  // closing colon gets one (old vaults take a logical name), in both
  // records. On a positive status the returned ids become the records' ids.
  long CreateAccountAndUser(unsigned vaultId, unsigned locationId, DIVAAccount* account, DIVAAccountUser* user);
  long GetAccountById(unsigned id, DataObjects::VaultAccountDataObject& account);
  long GetDivaAccountById(unsigned id, DIVAAccount& account);
  long GetUserById(unsigned id, DataObjects::UserDataObject& user);
  // Sends the password text alone.
  long ChangePassword(DIVAPassword& password);
  long getAccountByName(std::string accountName, DIVAAccount& account);
  long getAccountUserByName(std::string accountName, std::string userName, DIVAAccountUser& user);

  // ---- Computers and tasks ----
  // Lists, changes and their asynchronous pairs as for customers. Fetches
  // hand over the decoded record whatever the status; a task's second
  // storage area, which no reply carries, keeps the caller's value.
  long CreateTask(std::string text);
  long DeleteTask(std::string text);
  long LocationComputerList(unsigned firstBatch, unsigned locationId, std::list<DIVALocationComputer>* computers);
  void LocationComputerListAsync(unsigned firstBatch, unsigned locationId, HWND window, unsigned message);
  long LocationComputerListReceive(std::list<DIVALocationComputer>& computers);
  long ChangeLocationComputer(DIVALocationComputer* computer, unsigned action);
  long ComputerTaskList(unsigned firstBatch, unsigned computerId, std::list<DIVAComputerTask>* tasks);
  void ComputerTaskListAsync(unsigned firstBatch, unsigned computerId, HWND window, unsigned message);
  long ComputerTaskListReceive(std::list<DIVAComputerTask>& tasks);
  // Below protocol 5200 the task's pool version becomes 43 first.
  long ChangeComputerTask(DIVAComputerTask* task, unsigned action);
  long AccountComputerList(unsigned firstBatch, unsigned accountId, std::list<DIVALocationComputer>* computers);
  long ChangeAccountComputer(DIVALocationComputer* computer, unsigned action);
  long GetTaskById(unsigned id, DataObjects::TaskDataObject& task);
  long GetDivaTaskById(unsigned id, DIVAComputerTask& task);
  long GetComputerById(unsigned id, DataObjects::ComputerDataObject& computer);
  // Raises "too many agent types" for a count above 100, which `types`
  // then holds: the list is not to be used after the failure.
  long EnumComputerAgentTypes(DIVAAgentTypeList* types);
  // More than 146 entries do not fit the byte block and raise "Too many
  // bytes for xdr", more than 10000 "Too many activity entries"; nothing
  // is sent then.
  long WriteTaskActivity(unsigned taskId, const std::vector<VActivityEntry>& entries);
  // Names the task the connection's later safeset calls refer to.
  long SetTaskID(unsigned taskId);
  long GetTaskByGUID(std::string guid, DIVAComputerTask& task);
  long GetComputerByGUID(std::string guid, DIVALocationComputer& computer);

  // ---- Billing codes ----
  // Whether the code's length fits the rule of the vault's program
  // version: exactly 5 characters before 7.0.1, 5 to 20 from it.
  bool isBillingCodeLengthValid(const std::string& code) const;
  // The length rule, then ASCII letters and digits only. On failure the
  // reason goes to `message` (the length's alone when both fail); on
  // success `message` is untouched.
  bool isBillingCodeValid(const std::string& code, std::string& message) const;
  long DeleteBillingCode(unsigned billingId);
  // A code isBillingCodeValid refuses returns -2, nothing sent and
  // `*billingId` unchanged; otherwise `*billingId` gets the returned id
  // (0 before the call), whatever the status.
  long CreateBillingCode(std::string code, unsigned customerId, unsigned* billingId);
  // Always sends, also a next-batch call.
  long GetBillingByCustomer(unsigned firstBatch, unsigned customerId, std::list<DIVABillingItem>* items);
  long GetBillingLocations(unsigned firstBatch, unsigned billingId, std::list<DIVACustomerLocation>* locations);
  // A refused code returns -2 with nothing sent.
  long UpdateBillingCode(unsigned billingId, std::string code);
  // Both outputs are set whatever the status.
  long GetBillingCode(unsigned billingId, unsigned* customerId, std::string* code);
  long GetUnassociatedBillingCodes(unsigned firstBatch, std::list<DIVABillingItem>* items);
  // The code is sent unchecked; `*billingId` is 0 before the call.
  long GetBillingByCode(std::string code, unsigned* billingId);

  // ---- Vaults and objects of any kind ----
  // The flags, the enable word and the kind travel unchanged: the vault
  // gives them their meaning.
  long VaultList(unsigned firstBatch, std::list<DIVAVault>* vaults);
  long ChangeVault(DIVAVault* vault, unsigned action);
  // The kind is sent from protocol 5703 on; older vaults change the enabled state.
  long EnableObject(CopyObjectType type, unsigned id, unsigned enable, int flag, DIVAEnableObjectType kind);
  // Both states are replaced whatever the status; the second is 0 from
  // vaults before protocol 5703.
  long GetObjectState(CopyObjectType type, unsigned id, int flag, ObjectDisabilityState& state);
  long DeleteObject(CopyObjectType type, unsigned id);
  // Sends the map; the vault's map replaces it (after a short reply, the
  // entries decoded so far).
  long GetObjectStates(ObjectStateMap& states);

  // ---- Storage groups and locations ----
  // What RaidLocationHasTasks makes of the vault's answer.
  enum LocationUsageStatus : std::int32_t { LocationHasNoTasks = 0, LocationHasTasks = 1, LocationUsageUnknown = 2 };
  // Each returns the reply's status (-1 when none set it) unless said
  // otherwise. A get replaces the caller's groups after a complete reply,
  // whatever the status; after a failure they stay (GetOnlineStorageGroups
  // empties them first). A save sends a copy; a UNC location to a vault
  // before protocol 5500 stops the whole save, nothing sent. UNC passwords
  // travel in their stored form, REST credentials as the vault takes them;
  // neither reaches a log line.
  long getOnlineStorageGroups(std::vector<StorageGroupsLocations::PoolStorageGroup>& groups);
  long GetOnlineStorageGroups(std::vector<StorageGroupsLocations::PoolStorageGroup>& groups);
  // Below program version 5.5: the groups emptied, 1, nothing sent.
  long getSecondaryStorageGroups(std::vector<StorageGroupsLocations::PoolStorageGroup>& groups);
  long getArchiveStorageGroups(std::vector<StorageGroupsLocations::StorageGroup>& groups);
  long getWorkareaStorageGroups(std::vector<StorageGroupsLocations::StorageGroup>& groups);
  long saveOnlineStorageGroups(std::vector<StorageGroupsLocations::PoolStorageGroup>& groups);
  // The same with a trailing 1 the vault interprets.
  long SaveOnlineStorageGroups(const std::vector<StorageGroupsLocations::PoolStorageGroup>& groups);
  long saveSecondaryStorageGroups(std::vector<StorageGroupsLocations::PoolStorageGroup>& groups);
  long saveArchiveStorageGroups(std::vector<StorageGroupsLocations::StorageGroup>& groups);
  long saveWorkareaStorageGroups(std::vector<StorageGroupsLocations::StorageGroup>& groups);
  long deleteOnlineStorageGroup(std::string name);
  // A null name is sent as an empty one.
  long DeleteOnlineStorageGroup(const char* name);
  long deleteSecondaryStorageGroup(std::string name);
  long deleteArchiveStorageGroup(std::string name);
  long deleteWorkareaStorageGroup(std::string name);
  // The vault's answer is not 0.
  bool StorageGroupInUse(std::string name);
  // 0 and 1 as they come, anything else LocationUsageUnknown; the second
  // form hands over the vault's text too.
  LocationUsageStatus RaidLocationHasTasks(std::string first, std::string second);
  LocationUsageStatus RaidLocationHasTasks(std::string first, std::string second, std::string& detail);
  // The reply's owner text reaches `owner` whatever the status.
  long getFirstOwnerForGroup(unsigned selector, std::string first, std::string second, std::string& owner);
  // True only when the vault answers 1.
  bool testUNC(StorageGroupsLocations::UNCStorageLocation location);
  bool testRest(StorageGroupsLocations::RestStorageLocation location);

  // ---- Task and computer storage paths ----
  // The vault formats `path` for the task; the answer replaces it unless
  // the status is -1.
  long formatTaskLocation(unsigned taskId, std::string& path, DataObjects::StorageGroupType type, bool flag);
  // The three texts, in wire order, only on a status above 0.
  long getTaskFilesStorageLocations(unsigned taskId, std::string& first, std::string& second, std::string& third);
  // The first of the three texts, only on a status above 0.
  long getComputerFilesStorageLocation(unsigned computerId, std::string& location);
  // The record's storage area, only on a status above 0: empty from vaults
  // before protocol 5700, which send no such text.
  long getNewComputerStorageArea(unsigned computerId, std::string& area);
  // The task record's storage area into `first`, only on a status above 0;
  // `second` and `third` are left as they are.
  long getNewTaskStorageAreas(unsigned taskId, std::string& first, std::string& second, std::string& third);
  // Emptied, then filled while the reply is read: after a failure it holds
  // the texts read before it.
  long getTaskPath(unsigned taskId, std::list<std::string>& paths);
  // After a complete reply `paths` holds exactly the reply's texts.
  long GetTaskSafesetsSecondaryPath(unsigned taskId, unsigned number, std::list<std::string>& paths);
  // The vault answers the text alone: after a complete reply the reply's
  // number is 1, which is returned.
  long getDumpDirectory(const DIVATroubleShootingInfoParam& param, DIVATroubleShootingInfoReply& reply);

  // ---- Areas, devices, storage policies and storage-management settings ----
  // Paged as the customer lists; emptied, then filled while the reply is read.
  long RaidAreaSettingsList(unsigned firstBatch, std::list<DIVARaidAreaSettings>* areas);
  long SetRaidAreaSettings(DIVARaidAreaSettings settings);
  long ArchiveAreaSettingsList(unsigned firstBatch, std::list<DIVAArchiveAreaSettings>* areas);
  long GetDevices(unsigned firstBatch, unsigned first, unsigned second, std::list<DIVADeviceEntry>* devices);
  // The decoded policies replace `policies` after a complete reply.
  long getStoragePolicies(std::vector<DataObjects::StoragePolicyDataObject>& policies);
  long setStoragePolicies(const std::vector<DataObjects::StoragePolicyDataObject>& policies);
  // The vault's answer itself.
  long isStoragePoliciesInUse(const std::vector<DataObjects::StoragePolicyDataObject>& policies);
  // Straight into `reply`; its result.
  long getStorageMgmtSettings(DIVAStorageMgmtSettingsReply& reply);
  long setStorageMgmtSettings(const DIVAStorageMgmtSettingsParam& param);

  // ---- Safesets and secondary locations ----
  // Paged as the customer lists; the status is 0 until a reply sets it.
  long TaskSafesetList(unsigned firstBatch, unsigned taskId, std::list<DIVATaskSafeset>* safesets);
  // Action 2 updates, 3 deletes; the vault's status as it is.
  long ChangeTaskSafeset(DIVATaskSafeset* safeset, unsigned action);
  long ChangeSecondaryTaskSafeset(DIVATaskSafeset* safeset, unsigned action);
  // The status comes before the pools, which fill `pools` after it.
  long GetSecondaryStorageLocationTasks(StorageGroupsLocations::UNCStorageLocation location,
                                        std::list<SecondaryPoolInfo>& pools);
  long GetSecondaryStorageLocationSafesets(StorageGroupsLocations::UNCStorageLocation location,
                                           std::list<DIVATaskSafeset>& safesets);
  // Sends nothing; -1.
  long MoveCommand(std::string first, std::string second, unsigned firstNumber, unsigned secondNumber);

  // ---- Browse lists ----
  // Lists are emptied, then filled while the reply is read. The paged ones
  // answer a next-batch call themselves on vaults from 5.5; their
  // asynchronous forms always send and need protocol 5500.
  long PathList(unsigned firstBatch, VFileName path, std::list<DIVAFileEntry>* entries);
  void PathListAsync(unsigned firstBatch, VFileName path, HWND window, unsigned message);
  // Either Receive collects whichever list reply is pending; unlogged.
  long PathListReceive(std::list<DIVAFileEntry>& entries);
  // Asks with 1 and "*.*".
  long MountPointList(std::list<DIVAMountPointEntry>& mounts);
  long FileList(unsigned number, std::string first, std::string second, std::list<DIVAFileEntry>& entries);
  long FileListByID(unsigned firstBatch, unsigned first, unsigned second, std::string text,
                    std::list<DIVAFileEntry>* entries);
  void FileListByIDAsync(unsigned firstBatch, unsigned first, unsigned second, std::string text, HWND window,
                         unsigned message);
  long FileListByIDReceive(std::list<DIVAFileEntry>& entries);
  long getTroubleShootingListByID(unsigned firstBatch, unsigned first, unsigned second, std::string text,
                                  std::list<DIVAFileEntry>* entries);
  long ServerFileList(unsigned number, std::string first, std::string second, std::string third, std::string fourth,
                      std::list<DIVAFileEntry>& entries);
  // More than 5 entries raise "Too many encryption entries"; `list.count`
  // then holds the count read.
  long EncryptList(unsigned number, DIVAEncryptList& list);
  // A null path is sent as an empty one.
  long CreatePath(const char* path);

 protected:
  // std::exception "<feature> is not supported on vault versions prior
  // <version>" when the vault's program version is older.
  void VerifyLowerVaultVersion(FeatureSet feature, std::uint16_t major, std::uint16_t minor, std::uint16_t build) const;

 private:
  void VerifyLowerVaultVersion(const std::string& feature, std::uint16_t major, std::uint16_t minor,
                               std::uint16_t build) const;
  // Vaults from program version 5.5 send a whole list in its first batch.
  bool sendsWholeLists() const;
  // True, with the list emptied, when a next-batch call needs no call.
  template <class Record>
  bool answersNextBatch(unsigned firstBatch, std::list<Record>* list) const;
  // A page of a list, or the local answer to a next-batch call; the
  // argument's first word is the first-batch flag.
  template <class Row, class Record>
  long listPage(const typename Row::Argument& argument, std::list<Record>* list);
  // The Receive half of an asynchronous list: unwrapped, so unlogged.
  template <class Row, class Record>
  long receivePage(std::list<Record>& list);
  // Procedures 104 and 244 into the caller's task.
  template <class Row>
  long fetchTask(const typename Row::Argument& argument, DIVAComputerTask& task);
  // Procedures 15, 32 and 42 take their new form from vault 5.7.0 on.
  bool takesSessionForms() const;
  // Procedure 120: flag B goes before flag A.
  long FormatLocation(unsigned taskId, std::string& path, DataObjects::StorageGroupType type, bool flagA, bool flagB);
  // Procedures 32 and 42: the record before the status, in either form.
  template <class NewRow, class OldRow, class Record>
  long askSession(unsigned processId, unsigned threadId, std::string sessionGuid, Record& record);
  // Procedures 16 and 228: the decoded list replaces `*processes`.
  template <class Row, class Element>
  long handOverList(const ProcessQuery& query, std::list<Element>* processes);
  // The retries the caller meant: 10 stands for the settings.
  static unsigned retryCount(unsigned retries);
  // Asks the protocol version, authorises (`authorise` false: rejected) and
  // reads the program version, again on the same connection until it
  // passes, a DIVACommError ends it or the retries are spent.
  template <class Authorise>
  void connectWithRetries(const std::string& host, unsigned short port, unsigned retries, Authorise authorise);
  // Raises DIVACommAuthroizeError with the vault's last error text.
  [[noreturn]] void raiseRejected();
  // The NTLM exchange; true when both the mechanism and the vault completed it.
  bool Authenticate(DivaClientEnum clientType);
  std::unique_ptr<TOKEN_STATISTICS> GetTokenStats();

  // Serialises the NTLM exchanges of the process.
  static boost::recursive_mutex connectionMutex_;

  // Logs message 4104 of module 84 and raises again.
  [[noreturn]] static void LogErrorAndThrow(const DIVAClient::DIVACommError& error);
  [[noreturn]] static void LogErrorAndThrow(const std::exception& error);

  template <class Body>
  static void logged(Body body);

  // A new GUID as text, without braces; raises
  // DIVAClient::DIVACommAuthroizeError when none can be made.
  static std::string GetClientGUID();

  std::unique_ptr<DIVAClient::Client> client_;
  DIVAVersion version_;
};

template <class Body>
void DIVAInterface2::logged(Body body) {
  try {
    body();
  } catch (const DIVAClient::DIVACommError& error) {
    LogErrorAndThrow(error);
  } catch (const std::exception& error) {
    LogErrorAndThrow(error);
  }
}

template <class Row>
typename Row::Result DIVAInterface2::invoke(DIVAClient::Client& client, const typename Row::Argument& argument) {
  typename Row::Result result{};
  logged([&] { client.call(Row::procedure, argument, result); });
  return result;
}

template <class Row>
void DIVAInterface2::invoke(DIVAClient::Client& client, const typename Row::Argument& argument,
                           typename Row::Result& result) {
  logged([&] { client.call(Row::procedure, argument, result); });
}

template <class Row>
void DIVAInterface2::invokeAsync(DIVAClient::Client& client, const typename Row::Argument& argument, HWND window,
                                 unsigned message) {
  logged([&] { client.callAsync(Row::procedure, argument, window, message); });
}

template <class Row>
typename Row::Result DIVAInterface2::receive(DIVAClient::Client& client) {
  typename Row::Result result{};
  logged([&] { client.receiveAsync(result); });
  return result;
}

template <class Record>
bool DIVAInterface2::answersNextBatch(unsigned firstBatch, std::list<Record>* list) const {
  if (firstBatch != 0 || !sendsWholeLists()) return false;
  list->clear();
  return true;
}

template <class Row, class Record>
long DIVAInterface2::listPage(const typename Row::Argument& argument, std::list<Record>* list) {
  if (answersNextBatch(std::get<0>(argument), list)) return 0;
  typename Row::Result page{list};
  invoke<Row>(*client_, argument, page);
  return page.status;
}

template <class Row, class Record>
long DIVAInterface2::receivePage(std::list<Record>& list) {
  typename Row::Result page{&list};
  client_->receiveAsync(page);
  return page.status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
