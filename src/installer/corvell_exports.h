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

}  // extern "C"
