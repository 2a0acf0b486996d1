#pragma once
// A vault program announces itself to the vault service of its own machine
// when it starts and when it ends (procedure 14 over a connection of its
// own to 127.0.0.1 on "AgentPortNumber", without authorisation), so that
// the vault can list running processes. A failure never stops the caller.
// And the text a process is shown by in lists and logs.

#include <cstdint>
#include <string>

#include "vault_protocol/diva_procedures.h"

// Registers (unregister 0) or unregisters the calling process. A thread of
// a host process passes its id and its session GUID, which gets a new GUID
// when registering with an empty one. Returns 1 with "WorkStandAlone" set
// (nothing sent), 0 when "AgentPortNumber" is above 65535 (nothing sent),
// else 1, also when the registration failed (logged as a warning).
int RegisterProcess(DIVA::DIVAProgramOperationCodes operation, const char* text, int taskId, int unregister,
                    std::uint32_t threadId, std::string& sessionGuid, int flag, DIVA::DIVAProgramMiscCodes code);
// The same for a process of its own: thread id 0, no session GUID.
int RegisterProcess(DIVA::DIVAProgramOperationCodes operation, const char* text, int taskId, int unregister, int flag,
                    DIVA::DIVAProgramMiscCodes code);

// The command path of `code`, the task's hierarchy and a "/" (none doubled)
// when `taskId` is above 0, then `text`.
void getProcessString(unsigned code, const char* text, int taskId, std::string& out);
std::string getProcessString(unsigned code, const char* text, int taskId);
// Into `buffer` as strncpy copies, but always ending with a zero byte
// inside the buffer.
void getProcessString(unsigned code, const char* text, int taskId, char* buffer, int size);
