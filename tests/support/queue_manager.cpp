#include "tests/support/queue_manager.h"

#include <sstream>
#include <stdexcept>

#include "foundation/settings.h"
#include "tests/support/hex_text.h"

namespace vault_test {

QueueManager::QueueManager() : RpcStandinProcess("queue_manager", {}) {
  // The base constructor has read the port by now.
  sys_setconfignum("QManagerPort", port());
}

void QueueManager::mapProgram(const std::string& name, const std::string& path) {
  command("program " + hex(name) + " " + hex(path));
}

void QueueManager::setStart(Start start) {
  command(start == Start::Now ? "start now" : start == Start::Held ? "start held" : "start never");
}

void QueueManager::setStopping(bool stopping) { command(stopping ? "stopping 1" : "stopping 0"); }

void QueueManager::run(std::uint64_t job) { command("run " + std::to_string(job)); }

std::vector<QueueManager::Job> QueueManager::jobs() {
  std::vector<Job> out;
  for (std::string line = command("jobs"); line != "end"; line = readLine()) {
    std::istringstream in(line);
    std::string word, commandHex;
    Job job{};
    in >> word >> job.id >> job.queueId >> job.priority >> job.processId >> job.threadId >> commandHex >>
        job.startedProcess >> job.state;
    job.command = unhex(commandHex.substr(1));  // behind an "x", so an empty one is a word too
    out.push_back(job);
  }
  return out;
}

int QueueManager::waitFor(std::uint64_t job, int ms) {
  const std::string reply = command("wait " + std::to_string(job) + " " + std::to_string(ms));
  // The code is what follows the first space; without one, npos + 1 wraps to 0 and the whole reply
  // is taken.
  const std::string code = reply.substr(reply.find(' ') + 1);
  if (code == "failed") throw std::runtime_error("job " + std::to_string(job) + " did not start");
  return std::stoi(code);
}

}  // namespace vault_test
