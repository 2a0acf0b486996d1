#pragma once
// The stand-in queue manager (tests/standins/queue_manager/) as a test
// drives it: its own process on a free loopback port, which the fixture
// gives as "QManagerPort"; answers scripted and calls recorded as in
// rpc_standin_process.h, the jobs it accepted listed, and started as real
// processes when asked.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/rpc_standin_process.h"

namespace vault_test {

class QueueManager : public RpcStandinProcess {
 public:
  enum class Start { Never, Now, Held };

  struct Job {
    std::uint64_t id;
    std::uint32_t queueId;
    std::uint32_t priority;
    std::uint32_t processId;  // of the submitting process and thread
    std::uint32_t threadId;
    std::string command;
    int startedProcess;  // 0 while none was started
    std::string state;   // the exit code, "running", "held", "queued" or "failed"
  };

  // Starts the stand-in and sets "QManagerPort" to its port.
  QueueManager();

  // The executable a job whose program word is `name` (without case) starts.
  void mapProgram(const std::string& name, const std::string& path);
  void setStart(Start start);
  // Sets or resets the service's stop event, which the stand-in makes.
  void setStopping(bool stopping);
  // Starts a held job; throws when it cannot.
  void run(std::uint64_t job);
  std::vector<Job> jobs();
  // The job's exit code once it has ended; throws after `ms` milliseconds.
  int waitFor(std::uint64_t job, int ms = 8000);
};

}  // namespace vault_test
