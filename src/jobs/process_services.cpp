#include "jobs/process_services.h"

#include <cstdint>
#include <exception>
#include <vector>

#include "database/db_interface_manager.h"
#include "foundation/logical_names.h"
#include "foundation/os_services.h"
#include "logging/log_show.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"

namespace {

constexpr int kJobsModule = 43;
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
  if (information != nullptr) {
    information->state = -1;
    information->process = nullptr;
  }
  if (processId != nullptr) *processId = 0;
  std::string translated;
  try {
    const std::string command = commandLine == nullptr ? std::string() : commandLine;
    if (sys_trans(translated, command) == 0) translated = command;
  } catch (const std::exception& error) {
    logOsError(error.what());
    return 0;
  }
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

std::string getTaskHierarchy(int taskId) {
  DatabaseInterfaces::DbInterfaceManager manager;
  return manager.administratorInterface()->getTaskHierarchy(static_cast<std::uint32_t>(taskId));
}

std::string getTaskHierarchy(const std::string& taskGuid) {
  DatabaseInterfaces::DbInterfaceManager manager;
  return manager.administratorInterface()->getTaskHierarchy(taskGuid);
}

std::string getTaskDisableString(std::uint32_t workingStatus) {
  return workingStatus < sizeof kDisableTexts / sizeof kDisableTexts[0] ? kDisableTexts[workingStatus].text : "";
}

int getTaskDisableCode(std::uint32_t workingStatus) {
  return workingStatus < sizeof kDisableTexts / sizeof kDisableTexts[0] ? kDisableTexts[workingStatus].code : 0;
}
