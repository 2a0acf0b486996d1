/*
 * Builds a process record and sends it to the local vault service, and composes the text that
 * names a process. Registration first reads the settings that can end the call early, then fills
 * the record, takes the start time from shared state, settles the session GUID and sends. Work
 * inside the try block reports its exceptions to the log only. The shorter overloads pass their
 * work to the fuller ones.
 */
#include "vault_protocol/register_process.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "database/job_calls.h"
#include "foundation/guid_gen.h"
#include "foundation/iso_time.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "vault_protocol/diva_interface2.h"

namespace {

constexpr int kModuleQolt = 1;
constexpr unsigned kAgentPort = 809;
constexpr unsigned kRetriesFromSettings = 10;

// The time of the process's latest registration, sent by every call; zero
// until one registers. Locked so threads registering at once send whole
// times.
std::mutex registrationMutex;
isotime registrationTime;

isotime localNow() {
  isotime now;
  dat_lcltime(&now);
  return now;
}

// With hierarchy "a/b" and text "x" the result is "a/b/x"; without a hierarchy no leading slash is
// added. A null text counts as empty.
std::string taskName(const char* text, int taskId) {
  const std::string given = text ? text : "";
  if (taskId <= 0) return given;
  const std::string hierarchy = getTaskHierarchy(taskId);
  return hierarchy.empty() ? given : hierarchy + "/" + given;
}

}  // namespace

int RegisterProcess(DIVA::DIVAProgramOperationCodes operation, const char* text, int taskId, int unregister,
                    std::uint32_t threadId, std::string& sessionGuid, int flag, DIVA::DIVAProgramMiscCodes code) {
  unsigned standAlone = 0;
  sys_getconfignum("WorkStandAlone", &standAlone, 0);
  if (standAlone != 0) return 1;
  unsigned port = kAgentPort;
  sys_getconfignum("AgentPortNumber", &port, kAgentPort);
  // Checked before the cast to unsigned short below, which would turn 65536 into port 0.
  if (port > 65535) return 0;
  try {
    const DIVA::DIVAInterface::ConnectionDetails details("127.0.0.1", static_cast<unsigned short>(port), "", "", "");
    DIVA::DIVAProcessInfo info;
    info.processId = static_cast<std::uint32_t>(::getpid());
    info.threadId = threadId;
    info.ownProcess = flag != 0;
    info.miscCode = static_cast<std::uint32_t>(code);
    info.operationCode = static_cast<std::uint32_t>(operation);
    info.taskName = taskName(text, taskId);
    if (taskId > 0) info.taskId = static_cast<std::uint32_t>(taskId);
    {
      // Storing and copying share one lock, so a registering thread sends the time it has just
      // stored.
      std::lock_guard<std::mutex> lock(registrationMutex);
      if (unregister == 0) registrationTime = localNow();
      info.startedAt = registrationTime;
    }
    if (unregister == 0) {
      info.processStatus = 1;
      // Written through the reference, so the caller holds the GUID it must pass again to
      // unregister. A GUID already given is kept.
      if (threadId != 0 && sessionGuid.empty()) sessionGuid = GUIDGen::getGUID();
    } else {
      info.endedAt = localNow();
      info.processStatus = 0;
    }
    info.sessionGuid = sessionGuid;
    // Reached when a thread unregisters with an empty GUID; the handler below logs it and nothing
    // is sent.
    if (threadId != 0 && sessionGuid.empty())
      throw std::runtime_error("Thread Id is non-zero but sessionGuid is not set");
    DIVA::DIVAInterface::DIVAInterface2 vault(details, kRetriesFromSettings, DIVA::DivaClientEnum{0});
    vault.RegisterProcess(info);
  } catch (const std::exception& error) {
    // The new start time and any new GUID stay in place even though the call failed.
    log_show(kModuleQolt, 4098, "Failed to register process: %s", error.what());
  }
  return 1;
}

// Thread id 0 neither creates nor requires a GUID, so the local string stays empty.
int RegisterProcess(DIVA::DIVAProgramOperationCodes operation, const char* text, int taskId, int unregister, int flag,
                    DIVA::DIVAProgramMiscCodes code) {
  std::string sessionGuid;
  return RegisterProcess(operation, text, taskId, unregister, 0, sessionGuid, flag, code);
}

void getProcessString(unsigned code, const char* text, int taskId, std::string& out) {
  out = DIVA::translateDIVACode(static_cast<int>(code));
  if (taskId > 0) {
    out += getTaskHierarchy(taskId);
    // Looks at the whole text so far, so an empty hierarchy after a path ending in "/" adds no
    // second slash.
    if (out.empty() || out.back() != '/') out += '/';
  }
  out += text ? text : "";
}

std::string getProcessString(unsigned code, const char* text, int taskId) {
  std::string out;
  getProcessString(code, text, taskId, out);
  return out;
}

void getProcessString(unsigned code, const char* text, int taskId, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  const std::string out = getProcessString(code, text, taskId);
  // Fills up to `size` bytes, leaving no terminator when the text is too long: "abcdef" with size
  // 4 gives "abcd", and the next line makes it "abc".
  std::strncpy(buffer, out.c_str(), static_cast<std::size_t>(size));
  buffer[size - 1] = '\0';
}
