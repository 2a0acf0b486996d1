#pragma once
// What the system reads of an access token (OpenProcessToken or LogonUserA,
// platform/logon.h): its statistics. The authentication id is the token's
// user id (low part) and the process's session id (high part); the token id
// is the process id.

#include <cstdint>

#include "platform/logon.h"
#include "platform/win_types.h"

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
// TokenStatistics only. `*returnLength` is the size needed;
// ERROR_INSUFFICIENT_BUFFER when `length` is smaller.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* information, DWORD length,
                         DWORD* returnLength);
