#pragma once
// The access token of the calling process, as far as the system reads it:
// its statistics. A process has one identity here, so the token's
// authentication id is the process's user id (low part) and session id
// (high part); the token id is the process id.

#include <cstdint>

#include "platform/win_types.h"

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

struct TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;
  LARGE_INTEGER ExpirationTime;
  DWORD TokenType;  // 1: a primary token
  DWORD ImpersonationLevel;
  DWORD DynamicCharged;
  DWORD DynamicAvailable;
  DWORD GroupCount;
  DWORD PrivilegeCount;
  LUID ModifiedId;
};

enum TOKEN_INFORMATION_CLASS { TokenStatistics = 10 };
constexpr DWORD TOKEN_QUERY = 0x0008;

// GetCurrentProcess() only; the handle is closed with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// TokenStatistics only. `*returnLength` is the size needed;
// ERROR_INSUFFICIENT_BUFFER when `length` is smaller.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* information, DWORD length,
                         DWORD* returnLength);
