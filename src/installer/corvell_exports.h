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

}  // extern "C"
