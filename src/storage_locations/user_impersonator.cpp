/*
 * Switches the calling thread to another account and back. To impersonate, it enables the TCB
 * privilege on the process token, logs the user on and puts the resulting token on the thread; it
 * stops at the first step that fails and raises one error naming that step. Reverting drops the
 * thread's token, and the destructor does it too, so leaving a scope early also reverts.
 */
#include "storage_locations/user_impersonator.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "foundation/error.h"
#include "logging/log_show.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace StorageGroupsLocations {

namespace {

constexpr int kModule = 1;
constexpr unsigned kError = 4099;

// Closes a token handle when it was opened.
class TokenHandle {
 public:
  TokenHandle() = default;
  ~TokenHandle() {
    if (handle) CloseHandle(handle);
  }
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  HANDLE* out() { return &handle; }
  HANDLE get() const { return handle; }

 private:
  HANDLE handle = nullptr;
};

}  // namespace

UserImpersonator::UserImpersonator(const char* user, const char* password, const char* domain)
    : user(user ? user : ""), password(password ? password : ""), domain(domain ? domain : "") {}

UserImpersonator::~UserImpersonator() {
  // An exception leaving a destructor would end the process, so a failed revert is only logged.
  try {
    unImpersonate();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Error in UserImpersonator::~UserImpersonator: %s", error.what());
  } catch (...) {
    log_show(kModule, kError, "Unknown error in UserImpersonator::~UserImpersonator");
  }
  // Wiped before the string releases its buffer; a plain memset at this point could be optimised
  // away.
  if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
}

bool UserImpersonator::impersonate() {
  TokenHandle processToken;
  // Both handles close on every way out, also after success: the thread keeps its own reference to
  // the identity it took on.
  TokenHandle logonToken;
  LUID tcb = {};
  const char* failedStep = nullptr;
  if (!LookupPrivilegeValueA(nullptr, SE_TCB_NAME, &tcb)) {
    failedStep = " - LookupPrivilegeValue failed";
  } else if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY | TOKEN_DUPLICATE,
                               processToken.out())) {
    failedStep = " - OpenProcessToken failed";
  } else {
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = tcb;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(processToken.get(), FALSE, &privileges, 0, nullptr, nullptr)) {
      failedStep = " - AdjustTokenPrivileges failed";
    } else if (!LogonUserA(user.c_str(), domain.c_str(), password.c_str(), LOGON32_LOGON_INTERACTIVE,
                           LOGON32_PROVIDER_DEFAULT, logonToken.out())) {
      failedStep = " - LogonUser failed.";
    } else if (!ImpersonateLoggedOnUser(logonToken.get())) {
      failedStep = " - ImpersonateLoggedOnUser failed";
    }
  }
  if (!failedStep) {
    // On Windows this drops the cached mapping of HKEY_CURRENT_USER, so that the next use opens
    // the registry hive of the account now impersonated.
    RegCloseKey(HKEY_CURRENT_USER);
    return true;
  }
  throw VaultUtilities::Error(kModule, kError, std::string("Can't impersonate user") + failedStep + ", User " + user);
}

void UserImpersonator::unImpersonate() {
  if (!RevertToSelf()) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("unable to RevertToSelf, error code %d", static_cast<int>(GetLastError())));
  }
}

}  // namespace StorageGroupsLocations
