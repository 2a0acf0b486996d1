/*
 * Starts programs, checks accounts, rights and debug privileges through Windows-style platform
 * calls, and answers questions about tasks. The functions keep no state between calls and can be
 * used in any order. Handles opened here are closed here, except the process handle that sys_spawn
 * passes to a caller who supplies a record for it. The rights check logs its failures and answers
 * false, while exceptions from the task hierarchy lookups travel on to the caller.
 */
#include "jobs/process_services.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "database/db_interface_manager.h"
#include "foundation/logical_names.h"
#include "foundation/os_services.h"
#include "logging/log_show.h"
#include "jobs/lsa_error.h"
#include "platform/account_rights.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace {

constexpr int kJobsModule = 43;
constexpr int kFileModule = 1;
constexpr int kError = 4099;
constexpr int kOsError = 4101;
// Start-up information: use the size and the count of characters.
constexpr DWORD kStartupFlags = 0xA;

struct DisableText {
  const char* text;
  int code;
};
// By working status.
const DisableText kDisableTexts[] = {{"disabled task", 4478}, {"disabled feature", 4485}, {"suspected task", 4486}};

// Message 4101 reads "O/S error: <text>".
void logOsError(const std::string& text) { log_show(kJobsModule, kOsError, "%s", text.c_str()); }

}  // namespace

int sys_spawn(const char* commandLine, unsigned int* processId, const char*, const char*, const char*,
              __procinfo* information) {
  // The outputs are preset before anything can fail, so a return of 0 leaves state -1, a null
  // process and process id 0.
  if (information != nullptr) {
    information->state = -1;
    information->process = nullptr;
  }
  if (processId != nullptr) *processId = 0;
  std::string translated;
  try {
    const std::string command = commandLine == nullptr ? std::string() : commandLine;
    // A result of 0 from the translation is not an error here: the command is then run as it was
    // given.
    if (sys_trans(translated, command) == 0) translated = command;
  } catch (const std::exception& error) {
    logOsError(error.what());
    return 0;
  }
  // CreateProcessA takes a writable command line, so the string is copied to a buffer. The copy by
  // iterators leaves out the terminator, which is added by hand.
  std::vector<char> line(translated.begin(), translated.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = 68;  // the record's size on the system the callers were written for
  startup.dwFlags = kStartupFlags;
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    logOsError(GetSysError(GetLastError(), ""));
    return 0;
  }
  // Closing a handle does not stop the new process; keeping the thread handle would leak one on
  // each start.
  CloseHandle(started.hThread);
  if (information != nullptr) {
    information->state = 0;
    information->process = started.hProcess;
  } else {
    CloseHandle(started.hProcess);
  }
  if (processId != nullptr) *processId = started.dwProcessId;
  return 1;
}

// Enables the debug privilege on the process token, then reads the effective capabilities from the
// kernel. Both steps must succeed, but the capability bit decides the answer.
bool obtainDebugPriv() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueA(nullptr, SE_DEBUG_NAME, &privileges.Privileges[0].Luid)) {
    CloseHandle(token);
    return false;
  }
  const BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
  if (!adjusted) return false;
  // The token call changes nothing here: what debugging needs is the capability.
  __user_cap_header_struct header{};
  // Version 3 of the header describes 64 capability bits in two 32-bit records, so the array must
  // have both elements. A pid of 0 asks about the calling thread.
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_SYS_PTRACE is 19, so its bit is in record 0 (19 / 32) under the mask 1 << 19.
  return (data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0;
}

bool sys_check_single_user_priv(const char* account, const char* right, const char* domain) {
  try {
    char computer[261];
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size)) {
      // The error is saved first because building the message could change the last error.
      const DWORD error = GetLastError();
      throw lsa_error("Could not get get computer name (error code: " + std::to_string(error) + ")", error);
    }
    std::string where = domain == nullptr ? "" : domain;
    // After this replacement "." passes the comparison below, which ignores case.
    if (where == ".") where = computer;
    if (!where.empty() && !boost::algorithm::iequals(where, computer)) {
      // Rights are kept for local accounts only: there is no controller to ask.
      log_show(kFileModule, kError, "%s", "Could not determine domain controller, check privilege failed");
      return false;
    }
    std::vector<std::string> rights;
    // The second lookup below uses an empty name to ask for the rights of every account. A null or
    // empty account must therefore be refused here even when its lookup succeeds.
    if (!platform::account_rights(account == nullptr ? "" : account, rights) || account == nullptr || !*account) {
      throw lsa_error("Couldn't get account SID", ERROR_NONE_MAPPED);
    }
    const std::string wanted = right == nullptr ? "" : right;
    // Right names are compared exactly, including case.
    if (std::find(rights.begin(), rights.end(), wanted) != rights.end()) return true;
    if (!platform::account_rights("", rights)) throw lsa_error("LsaEnumerateAccountRights failed");
    return std::find(rights.begin(), rights.end(), wanted) != rights.end();
  } catch (const lsa_error& error) {
    log_show(kFileModule, kError, "Could not check user privilege set : %s (code : %d)", error.what(),
             static_cast<int>(error.code()));
  } catch (const std::exception& error) {
    log_show(kFileModule, kError, "Could not check user privilege set : %s (code : %d)", error.what(), 0);
  }
  return false;
}

bool sys_authorize_sspi(const char* domain, const char* user, const char* password) {
  HANDLE token = nullptr;
  if (!LogonUserA(user == nullptr ? "" : user, domain == nullptr ? "" : domain, password == nullptr ? "" : password,
                  LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token)) {
    return false;
  }
  // Only the success of the logon matters, so the token is dropped at once.
  CloseHandle(token);
  return true;
}

std::string getTaskHierarchy(int taskId) {
  DatabaseInterfaces::DbInterfaceManager manager;
  return manager.administratorInterface()->getTaskHierarchy(static_cast<std::uint32_t>(taskId));
}

std::string getTaskHierarchy(const std::string& taskGuid) {
  DatabaseInterfaces::DbInterfaceManager manager;
  return manager.administratorInterface()->getTaskHierarchy(taskGuid);
}

std::string getTaskDisableString(std::uint32_t workingStatus) {
  // The status is unsigned, so this one comparison covers every value outside the table: 3 and
  // above give an empty text.
  return workingStatus < sizeof kDisableTexts / sizeof kDisableTexts[0] ? kDisableTexts[workingStatus].text : "";
}

int getTaskDisableCode(std::uint32_t workingStatus) {
  return workingStatus < sizeof kDisableTexts / sizeof kDisableTexts[0] ? kDisableTexts[workingStatus].code : 0;
}
