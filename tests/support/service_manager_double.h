#pragma once
// A service manager for tests, where systemd is not PID 1: it reads the
// unit files of the service unit directory as systemd would (ExecStart,
// User=, Requires=), runs ExecStart as a real child process (killed with
// the test process), stops it with SIGTERM, and enables a unit with the
// same multi-user.target.wants link. On demand it refuses starts, holds a
// start pending, starts a process that ignores SIGTERM, or fails status
// queries. Install it with platform::set_service_manager.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/services.h"

namespace vault_test {

class ServiceManagerDouble : public platform::ServiceManager {
 public:
  ServiceManagerDouble() = default;
  // Kills (SIGKILL) and reaps every process still running.
  ~ServiceManagerDouble() override;

  // The next `times` starts of the service fail with `error`; with
  // ERROR_IO_PENDING they start it and answer that the start is pending.
  void refuseStarts(const std::string& service, int times, DWORD error);
  // After its next start the service reports start-pending `queries` times.
  void delayStart(const std::string& service, int queries);
  // Its next start runs the program with SIGTERM ignored.
  void makeStopProof(const std::string& service);
  // After the service's next start (`after` -1), or after `after` more good
  // queries, its next `times` status queries fail with `error`.
  void failQueries(const std::string& service, int times, DWORD error, int after = -1);

  // Attempts to start the service (refused ones included).
  int startAttempts(const std::string& service);
  // The process running the service, or -1.
  pid_t processOf(const std::string& service);
  int reloads();
  // Waits (at most 10 s) until the service's process ends by itself.
  bool waitForExit(const std::string& service);

  DWORD reload() override;
  DWORD start(const std::string& unit) override;
  DWORD stop(const std::string& unit) override;
  DWORD status(const std::string& unit, platform::UnitStatus& status) override;
  DWORD enable(const std::string& unit, bool enabled) override;
  DWORD is_enabled(const std::string& unit, bool& enabled) override;

 private:
  struct Unit {
    pid_t pid = -1;
    int pidfd = -1;
    bool stopping = false;
    bool stopProof = false;    // for the next start
    bool ignoresTerm = false;  // the running process
    int pendingQueries = 0;
    int delay = 0;
    int refusals = 0;
    DWORD refusal = 0;
    int failingQueries = 0;
    int failAfterStart = 0;
    int goodQueries = -1;  // before failingQueries begin; -1: none pending
    DWORD queryError = 0;
    int attempts = 0;
  };
  Unit& unitOf(const std::string& service);
  DWORD startLocked(const std::string& unit, int depth);
  void reap(Unit& unit, bool wait);

  std::mutex mutex_;
  std::map<std::string, Unit> units_;  // by unit file name
  int reloads_ = 0;
};

}  // namespace vault_test
