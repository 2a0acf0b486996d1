/*
 * Hands out a token for the current process and answers one query on it. The token object holds no
 * data: its type lets a handle be recognised, and the ids are read from the system at the time of
 * the query.
 */
#include "platform/security_token.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/handle_table.h"
#include "platform/last_error.h"

namespace {

class TokenObject : public platform::HandleObject {};

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  // An access of 0 passes as well as TOKEN_QUERY; another bit is refused.
  if (!token || process != platform::current_process_pseudo_handle() || (desiredAccess & ~TOKEN_QUERY) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = platform::insert_handle(std::make_shared<TokenObject>());
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* information, DWORD length,
                         DWORD* returnLength) {
  if (!platform::find_handle_as<TokenObject>(token)) return FALSE;
  if (informationClass != TokenStatistics || !returnLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *returnLength = sizeof(TOKEN_STATISTICS);
  // The size is already stored here, so a first call with a null buffer learns it from this
  // failure.
  if (!information || length < sizeof(TOKEN_STATISTICS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  TOKEN_STATISTICS stats{};
  stats.TokenId.LowPart = static_cast<DWORD>(::getpid());
  stats.AuthenticationId.LowPart = static_cast<DWORD>(::getuid());
  stats.AuthenticationId.HighPart = static_cast<LONG>(::getsid(0));
  stats.TokenType = 1;
  std::memcpy(information, &stats, sizeof stats);
  return TRUE;
}
