#pragma once
// The functions the installer binds by name from this library (see
// export_table.h for all of them). Results: 0 success, -1 a failure whose
// text is in the error list (GetUpgradeError), or a Windows or COM code,
// unless an export says otherwise. The installer calls one at a time.

#include <cstdint>

extern "C" {

// Names the installation log; with `openBatchLog` also opens the batch log
// "<path without its last four characters>_2.LOG". Answers 0, also when the
// first line cannot be written (the log then falls back to the batch log).
int SetInstallationLogFile(const char* path, bool openBatchLog);

// Copies the error list's texts back to back into `msgBuffer` (at most
// `msgBufferMaxLen` characters, no terminating zero) and their total length
// into `requiredBufferSize`; either may be null.
void GetUpgradeError(char* msgBuffer, int msgBufferMaxLen, std::uint32_t* requiredBufferSize);

// 0 when the configured vault database library loads from `folder` and
// gives its administrator interface, else -1.
int LoadDatabaseLibrary(const char* folder);

// Writes `length` random characters of the password alphabet and a closing
// zero into `buffer` (which holds length + 1). No result; on a failure of
// the generator the buffer stays zero-filled.
void GenerateRandomPassword(char* buffer, int length);


// Windows services (a Windows error code, 0 for success). `dependencies`
// is a list of names each ended by a zero, the list by another zero.
// Replaces a service of the name; start type 1 starts it automatically.
int InstallService(const char* name, const char* displayName, const char* path, const char* user,
                   const char* password, int startType, const char* dependencies);
// Stops and deletes the service; a missing one is 0.
int RemoveService(const char* name);
// Starts the service and waits until it runs.
int StartupService(const char* name);
// Stops the service and waits until it stopped; a missing one is 0.
int StopService(const char* name);
// 1 when the service exists, else 0.
int ServiceExists(const char* name);
int SetServiceRunAs(const char* name, const char* account, const char* password);
int ChangeServiceLocation(const char* name, const char* path);
int ChangeServiceDescription(const char* name, const char* description);
int ChangeServiceDisplayName(const char* name, const char* displayName);
int UpgradeServiceDependencies(const char* name, const char* dependencies);
// 2 (automatic) or 3 (on demand) into `startType`.
int GetServiceStartType(const char* name, int* startType);

// Accounts. AddUserAccount leaves the error list as it was.
int AddUserAccount(const char* name, const char* description, const char* fullName, const char* password);
int RemoveUserAccount(const char* name);
// Adds the account, grants it the service and batch logon rights, hides it
// at logon; -1 when the computer's name cannot be read.
int CreateTarnexServiceAccount(const char* user, const char* description, const char* fullName, const char* password);
// 1 when the local user "VaultService" exists, 0 when not, -1 on other errors.
int VaultServiceUserExists();
int ChangeVaultServicePassword(const char* password);
// 0 when the password is the account's, else -1.
int VerifyAccountPassword(const char* account, const char* password);
// 1 when the user is an administrator holding the service logon right.
int IsValidUser(const char* user);

// Database servers: DispatchSQLDatabaseCall's requests (see
// database_servers.h) and the wrappers that pass a fixed one.
int DispatchSQLDatabaseCall(int request, char* buffer, int bufferSize);
int EnumDatabaseServers(int number, char* buffer, int bufferSize);
int HowManyLocalDatabaseServers();
int HowManyValidLocalDatabaseServers();
int IsVUVADE_DEInstalled();
int DoesVUVADE_DEContainVault();
int DoesAnyDatabaseInstanceContainVault();
int InvalidateDatabaseServerListCache();
int GetDatabaseServerType(const char* name);
int GetCurrentDatabaseServerType();
int IsDatabaseServerMSDE();
int IsDatabaseServerSQLExpress();
int IsDatabaseServerSQLServer();
int IsDatabaseServerValid(const char* name);
int IsDatabaseServerExisting(const char* name);
int ChangeSAPassword(const char* password);
// 1 when ".\VUVADE_DE" is installed without a vault database and of a
// known type, 0 when not installed, -1 or a request's failure otherwise.
int GetInstalledVaultDatabaseInformation();

// Database engine (database_engine.h).
int InstallDatabaseInstance(int engineType, const char* folder, const char* password);
int UninstallDatabaseInstance();
int UpgradeDataBaseEngine(int engineType);
int ExtractSQLInstaller(const char* folder);
int GetDBEngineVersion(int* major, int* minor);
int GetSQLEdition(char* buffer, int size);
int SQL2005NeedsSPUpgrade();
int CleanUpLeftSQLTools();
int ResetMssqlComputerName(bool& changed);
int IsMDAC28Installed();
// The replication switch "DisableReplication" becomes "DisableReplication1to1"
// (modes 0, 1, 4, 5) or "DisableReplicationNto1" (2, 3); then mode 4 answers
// 0, mode 5 sets "UncoupledPassive" and answers 1, any other mode becomes
// every package's mode and answers 1 (-1 when that fails).
int UpdateReplicationMode(int mode);
// Runs the upgrade's migration of the per-object replication flags (a vault
// with satellites is their base vault) and drops it; 0, or -1.
int MigrateReplicationProperties();
// Every package becomes a satellite package (mode 3); 0, or -1.
int SetSatelliteMode();
// Switches "ReplicateStorageConfig" off; 0, or -1 (only logged, the error
// list stays as it was).
int ResetReplicateStorageConfig();
// Deletes the machine key container "VaultService" and the certificate
// "CN=REPLSERVICE" of the user's store "MY"; 0, or the system's error code.
int RemoveReplicationCertificate();

// Configuration files (config_files.cpp). CreateConfigFile writes
// "QO_CONF:\VaultDB.cfg" (mode 0640, the service account's group) with the
// password enciphered; UpdateConfigFiles answers 1 for success.
int CreateConfigFile(const char* password);
int UpdateConfigFiles(const char* folder);
// The value of the named entry of "<folder>\Install.config" (at most 259
// characters); 0 also when there is no such entry or file (buffer untouched).
// Leaves the error list as it was.
int GetConfigValue(const char* folder, const char* name, char* value);
int GetVaultID(const char* path, int* vaultId);

// The first storage (initial_storage.h): 0 success, 1 failure, unless said.
// "ALL LOCAL DISKS" or one path.
int CreateInitialStorageGroups(const char* option);
int UpdateLocationPolicyOnSystemDisks();
int StorageLocations_Init();
// The next volume's path into `buffer` (260 bytes) and 1 into `found`; 0 at the end.
int StorageLocations_Next(char* buffer, int* found);
int StorageLocations_Close();
// 0 when the share connected or the path is not UNC; 1 otherwise.
int TestStorageConnection(const char* path, const char* user, const char* password);
// 0, or -1.
int InitializeFileServicesLibrary();

// Installer utilities (installer_utilities.h). Output buffers hold a
// full path (260 bytes) unless said otherwise.
int GetShortVersion(const char* longVersion, char* shortVersion);
int GetVersionNumber(const char* version);
// The "Vault" product version note of a program or library; -1 without a
// message when it has none.
int GetProductVersion(const char* file, char* version);
int IsUNCPath(const char* path);
int StringContainsIDS(const char* text, const char* pattern);
// "X:" of the fixed drive with the most free space ("C:" when none); `path` holds 3 bytes.
int SelectInstallationDrive(char* path);
// The registry value "Vault" and its line in the machine environment file.
// Paths holding CR, LF, quotes or "#" are refused (ERROR_INVALID_PARAMETER).
int SetVaultRootEnvironmentVar(const char* path);
int InitInstallType(int type);
int GetWorkSpaceFolder(char* folder);
int MoveWorkSpaceFiles();
int ConvertLineEndings(const char* file);
// Runs program, a blank and the command line; logs and names only `logLine`.
int HideAppAndWait(const char* program, const char* logLine, const char* commandLine);
int ProcessRunning(const char* name);
int LogProcessModules();
int LogPendingFileRenameOperations();
int TestIsZubVault();

}  // extern "C"

// Bound under its decorated name: always -12 ("Incorrect parameter").
int GetDatabaseServerTypeFromRegistry(const char* name);
// Bound under its decorated name: the installed vault's version as major
// and two-digit minor (701), from the setting "ViRadoruVersion".
int GetVaultVersion(int* version);
