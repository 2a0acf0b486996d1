#pragma once
// Logon and impersonation in the Windows shape, over PAM and the per-thread
// file-system identity of Linux.
//
// LogonUserA checks a local account's password with PAM (service "vault";
// the environment variable VAULT_PAM_CONFDIR names a private configuration
// directory in place of /etc/pam.d) and gives a token holding the account's
// uid, gid and groups. ImpersonateLoggedOnUser makes the calling thread's
// file access run as that account: fsuid, fsgid and supplementary groups are
// switched with the raw system calls, which act on the calling thread only
// (glibc's setgroups would switch every thread). Other threads keep their
// identity. RevertToSelf restores the thread's identity from before.
// Switching needs CAP_SETUID and CAP_SETGID: the vault runs as root, which
// PAM also needs to read the shadow file.
//
// Privileges are not Linux's: the lookup knows the names the system uses,
// and enabling one succeeds without changing the process.

#include "platform/win_types.h"

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

#define SE_TCB_NAME "SeTcbPrivilege"
#define SE_DEBUG_NAME "SeDebugPrivilege"
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;

constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// The privilege's identifier on this machine (`system_name` null or empty);
// ERROR_NO_SUCH_PRIVILEGE for a name it does not know.
BOOL LookupPrivilegeValueA(const char* system_name, const char* name, LUID* luid);

// The token of this process (`process` is GetCurrentProcess()): its
// effective uid, gid and groups. Closed with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);

// Succeeds without changing anything; the last error is ERROR_SUCCESS.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state, DWORD* return_length);

// A token of the local account `user` when `password` is its password.
// `domain` null, empty, "." or this computer's name; any other domain, an
// unknown user or a wrong password fail with ERROR_LOGON_FAILURE.
BOOL LogonUserA(const char* user, const char* domain, const char* password, DWORD logon_type, DWORD logon_provider,
                HANDLE* token);

// The calling thread's file access runs as the token's account;
// ERROR_PRIVILEGE_NOT_HELD (thread unchanged) when the process may not switch.
BOOL ImpersonateLoggedOnUser(HANDLE token);

// The calling thread runs as itself again; TRUE also when it impersonated nobody.
BOOL RevertToSelf();
