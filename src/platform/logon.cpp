/*
 * Turns a checked password into a token and a token into the file-system identity of the calling
 * thread. LogonUserA asks PAM, then reads the account's ids and groups into a TokenObject that
 * lives in the handle table; ImpersonateLoggedOnUser finds it there and applies it. What the
 * thread was before is kept in a thread_local, so RevertToSelf has to run on the same thread that
 * impersonated. Failures are reported as FALSE with the last error set.
 */
#include "platform/logon.h"
#include "platform/security_token.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/system_info.h"

namespace {

struct Privilege {
  const char* name;
  DWORD id;
};

// The identifiers Windows gives these privileges.
constexpr Privilege kPrivileges[] = {{SE_TCB_NAME, 7}, {SE_DEBUG_NAME, 20}};

// The identity a token handle stands for. Its fields are const, so threads that share a token can
// read it without a lock.
class TokenObject : public platform::HandleObject {
 public:
  TokenObject(uid_t uid, gid_t gid, std::vector<gid_t> groups) : uid(uid), gid(gid), groups(std::move(groups)) {}

  const uid_t uid;
  const gid_t gid;
  const std::vector<gid_t> groups;
};

// The calling thread's groups (the getgroups system call reads the thread's own).
bool threadGroups(std::vector<gid_t>& groups) {
  // A size of 0 only asks for the count. The second call must give the same count, otherwise the
  // list is treated as failed; a thread without groups gives an empty list and true.
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return false;
  groups.resize(static_cast<std::size_t>(count));
  return ::getgroups(count, groups.data()) == count;
}

// Per-thread system calls: glibc's setgroups changes every thread of the process.
bool setThreadGroups(const std::vector<gid_t>& groups) {
  // An empty vector passes a size of 0, which removes the thread's supplementary groups.
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid answers the previous value and no error: read back to check.
bool setThreadFsuid(uid_t uid) {
  ::syscall(SYS_setfsuid, uid);
  // -1 is not a valid id, so this call changes nothing and answers the current value. If a thread
  // with fsuid 1001 may not switch to 1000, it answers 1001 here and the result is false.
  return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
}

// Checked by reading back in the same way as setThreadFsuid, since setfsgid reports no error
// either.
bool setThreadFsgid(gid_t gid) {
  ::syscall(SYS_setfsgid, gid);
  return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == gid;
}

// The identity a thread had before it impersonated.
struct SavedIdentity {
  // True while the thread impersonates. It tells a further impersonation not to save the identity
  // again, and RevertToSelf whether there is anything to undo.
  bool active = false;
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
};

// One for each thread, because the identity it remembers is switched for one thread only.
// RevertToSelf on a thread that never impersonated finds it inactive.
thread_local SavedIdentity t_saved;

bool restore(const SavedIdentity& saved) {
  // The user first: back to root the thread has its file capabilities again.
  bool ok = setThreadFsuid(saved.fsuid);
  // The call stands before "&& ok" here and below so that it runs even after an earlier step
  // failed; as much as possible is restored.
  ok = setThreadFsgid(saved.fsgid) && ok;
  return setThreadGroups(saved.groups) && ok;
}

bool isLocalDomain(const char* domain) {
  if (!domain || !*domain || std::strcmp(domain, ".") == 0) return true;
  char name[260] = {};
  DWORD size = sizeof(name);
  // If the computer's name cannot be read, a named domain counts as foreign.
  return GetComputerNameA(name, &size) && strcasecmp(domain, name) == 0;
}

// PAM asks for the password (and perhaps the name); messages are ignored.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const char* const* answers = static_cast<const char* const*>(data);  // user, password
  if (count <= 0) return PAM_CONV_ERR;
  // PAM frees the array and its strings with free(), so they must come from the malloc family.
  // calloc leaves resp null for messages that get no answer.
  pam_response* reply = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!reply) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answer = answers[1];
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) answer = answers[0];
    // Each answer is a fresh copy because PAM takes ownership of it.
    if (answer && !(reply[i].resp = ::strdup(answer))) {
      // PAM gets no array on failure, so the copies made so far are released here. They may hold
      // the password and are wiped first; explicit_bzero is used because a plain memset before
      // free may be optimized away.
      for (int j = 0; j < i; ++j) {
        if (reply[j].resp) {
          explicit_bzero(reply[j].resp, std::strlen(reply[j].resp));
          std::free(reply[j].resp);
        }
      }
      std::free(reply);
      return PAM_BUF_ERR;
    }
  }
  *responses = reply;
  return PAM_SUCCESS;
}

bool authenticate(const char* user, const char* password) {
  const char* answers[] = {user, password};
  const pam_conv conversation = {&converse, answers};
  pam_handle_t* handle = nullptr;
  const char* confdir = std::getenv("VAULT_PAM_CONFDIR");
  // An empty VAULT_PAM_CONFDIR counts as unset.
  int rc = confdir && *confdir ? pam_start_confdir("vault", user, &conversation, confdir, &handle)
                               : pam_start("vault", user, &conversation, &handle);
  if (rc != PAM_SUCCESS) return false;
  rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A correct password is not enough: the account check can still refuse, for example an expired
  // account.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT);
  pam_end(handle, rc);
  return rc == PAM_SUCCESS;
}

std::shared_ptr<TokenObject> accountToken(const char* user) {
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // An unknown user is not an error for getpwnam_r: it answers 0 and leaves found null, so both
  // are tested.
  if (::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return nullptr;
  // Goes in as the room available and comes back as the number needed. For an account in 40 groups
  // the first call fails with 32 and sets 40, and the loop repeats with a list of that size.
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(user, found->pw_gid, groups.data(), &count) < 0) groups.resize(static_cast<std::size_t>(count));
  // Entries that were not filled are 0, which is root's group, so the list must be cut to the
  // number really stored.
  groups.resize(static_cast<std::size_t>(count));
  return std::make_shared<TokenObject>(found->pw_uid, found->pw_gid, std::move(groups));
}

}  // namespace

BOOL LookupPrivilegeValueA(const char* system_name, const char* name, LUID* luid) {
  if (!name || !luid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only this machine's privileges can be looked up; another computer's name fails before the
  // table is searched.
  if (system_name && *system_name && !isLocalDomain(system_name)) {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  for (const Privilege& privilege : kPrivileges) {
    if (strcasecmp(privilege.name, name) == 0) {
      luid->LowPart = privilege.id;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  // Only the pseudo handle of the current process is accepted, not a handle to another process.
  if (!token || process != platform::current_process_pseudo_handle()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<gid_t> groups;
  if (!threadGroups(groups)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *token = platform::insert_handle(std::make_shared<TokenObject>(::geteuid(), ::getegid(), std::move(groups)));
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, TOKEN_PRIVILEGES*, DWORD, TOKEN_PRIVILEGES*, DWORD* return_length) {
  if (!platform::find_handle_as<TokenObject>(token)) return FALSE;
  if (return_length) *return_length = 0;
  // Windows callers read the last error even after TRUE, since it can report that not all
  // privileges were assigned. An older error left in place would be mistaken for that.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LogonUserA(const char* user, const char* domain, const char* password, DWORD, DWORD, HANDLE* token) {
  if (!user || !*user || !token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  // The domain is checked first, so a password meant for another domain never reaches PAM. A null
  // password is sent as an empty one.
  if (!isLocalDomain(domain) || !authenticate(user, password ? password : "")) {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  // PAM may accept a name the user database does not know; without ids there is no token, and the
  // caller sees the same logon failure.
  std::shared_ptr<TokenObject> account = accountToken(user);
  if (!account) {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  *token = platform::insert_handle(account);
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  const std::shared_ptr<TokenObject> account = platform::find_handle_as<TokenObject>(token);
  if (!account) return FALSE;
  // Work is done on a copy, so a failure leaves the thread's saved record as it was.
  SavedIdentity saved = t_saved;
  // Only the first impersonation saves. Going from root to one account and then to another still
  // reverts to root.
  if (!saved.active) {
    saved.fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    saved.fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
    if (!threadGroups(saved.groups)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  // Groups and group before the user, while the thread is still itself.
  if (!setThreadGroups(account->groups) || !setThreadFsgid(account->gid) || !setThreadFsuid(account->uid)) {
    // The steps before the failing one have taken effect, so the saved identity is put back.
    restore(saved);
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  saved.active = true;
  t_saved = std::move(saved);
  return TRUE;
}

BOOL RevertToSelf() {
  if (!t_saved.active) return TRUE;
  // On failure the saved identity stays active, so the caller can try again.
  if (!restore(t_saved)) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  t_saved = SavedIdentity();
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, void* information, DWORD length,
                         DWORD* returnLength) {
  std::shared_ptr<TokenObject> object = platform::find_handle_as<TokenObject>(token);
  if (!object) return FALSE;
  // Callers may ask in two steps: a null or short buffer fails with ERROR_INSUFFICIENT_BUFFER but
  // has the needed size in returnLength, which is why that pointer is required.
  if (informationClass != TokenStatistics || !returnLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *returnLength = sizeof(TOKEN_STATISTICS);
  if (!information || length < sizeof(TOKEN_STATISTICS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  TOKEN_STATISTICS* stats = static_cast<TOKEN_STATISTICS*>(information);
  *stats = TOKEN_STATISTICS{};
  // The token id is the process id, so the tokens of one process share it. The authentication id
  // joins the account's uid with the caller's POSIX session, so two tokens of one account compare
  // equal within a session.
  stats->TokenId.LowPart = static_cast<DWORD>(::getpid());
  stats->AuthenticationId.LowPart = static_cast<DWORD>(object->uid);
  stats->AuthenticationId.HighPart = static_cast<LONG>(::getsid(0));
  stats->TokenType = 1;
  return TRUE;
}
