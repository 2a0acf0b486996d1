#pragma once
// The small services of the OS layer: the machine's names and system
// version, ending a process, sleeping, the texts of Windows error codes,
// wide and narrow text, and the signal that asks the replication service to
// replicate now. The time functions are in os_time.h.

#include <string>

#include "platform/win_types.h"

// The exit code of a process ended by sys_KillProcess: 128 + SIGKILL, as
// Linux reports a killed process, so that it never reads as success.
constexpr DWORD SYS_KILLED_EXIT_CODE = 137;

// The name of the replication service's trigger event.
extern const char* const REPLICATE_NOW_EVENT_NAME;

// The export a message library offers for sys_formatmessage and
// GetSysError: extern "C" const char* vault_message_text(DWORD code),
// the text of `code` or null.
extern const char* const MESSAGE_TEXT_EXPORT;

// The computer's name (the host name's first label, upper case, at most 15
// characters), or an empty text. Returns 1.
int sys_getnodename(char* buffer, int size);
// The domain name from the registry ("Domain" of
// HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters on this system);
// empty when absent. 1, or 0 when the registry cannot be read.
int sys_getdomainname(char* buffer, int size);
// Does nothing; returns 1.
int sys_setname(const char* name);

// The kernel's major and minor release numbers (Linux, not Windows
// versions: callers must not compare them with Windows numbers). Return 1.
int sys_getosmajor(unsigned short* major);
int sys_getosminor(unsigned short* minor);
// Appends the system's description: the distribution, the kernel and the
// bitness ("Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64), 64-bit").
// Returns 1.
int sys_getosversion(std::string& text);

// Ends the process (for a thread handle: the process whose main thread it
// is; one thread of a process cannot be ended alone here) with
// SYS_KILLED_EXIT_CODE and checks up to seven times, 700 ms apart, that it
// has ended. 1 when it has, else -1. The handle stays open.
int sys_KillProcess(HANDLE process);
int sys_KillThread(HANDLE thread);

// Waits `milliseconds` (there are no window messages to dispatch). Returns true.
bool sys_msgsleep(DWORD milliseconds);

// The text of a Windows error code: from `module` (a message library, see
// MESSAGE_TEXT_EXPORT) when it has one, else the system's. Returns its
// length, or 0 after writing "unknown error code 0x%X".
int sys_formatmessage(int code, char* buffer, int size, HMODULE module);
// The code's text as one line, without a trailing full stop; from the
// library `library` (loaded by name) when it can be loaded and knows the
// code, else the system's; "unknown error code 0x%X" when neither does.
std::string GetSysError(unsigned int code, const char* library);

// Wide text (UTF-32 here) and narrow text (UTF-8, the code page of this
// system) of at most 255 units; longer text raises VaultUtilities::Error.
std::string wideCharToString(const wchar_t* text);
std::wstring multiByteToWideString(const char* text);

// Signals the replication service's trigger event; the outcome is logged.
void signalReplicateNow();
