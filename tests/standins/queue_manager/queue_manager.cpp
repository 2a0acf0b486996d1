// The stand-in queue manager: serves program 4 version 4 on a loopback port
// as the procedure rows say, keeps a queue table ("QO_BATCH" 1,
// "QO_MAINTENANCE" 2) and the jobs it accepted, and takes its orders on
// standard input (the shared lines of tests/standins/rpc_standin.h and):
//
//   program <name hex> <path hex>   the executable a job's program word
//                                   (matched without case) starts
//   start never|now|held            whether accepted jobs start: not at all,
//                                   at once, or when told with "run"
//   run <job>                       starts a held job
//   jobs                            "job <id> <queue> <priority> <pid> <tid>
//                                   x<command hex> <started pid> <state>"
//                                   lines, then "end"; state: the exit code,
//                                   "running", "held" or "failed"
//   wait <job> <ms>                 "exit <code>" once the job has ended
//   stopping 1|0                    sets or resets the service's stop event,
//                                   "Global\qoqueuemanager_stopservice_event"
//
// A job's command line is split by the Windows rules and started with
// posix_spawn, never through a shell, in the stand-in's environment.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coding.h"
#include "platform/command_line.h"
#include "platform/handle_table.h"
#include "platform/sync_objects.h"
#include "tests/standins/queue_manager/procedure_rows.h"
#include "tests/standins/rpc_standin.h"
#include "tests/support/hex_text.h"

extern char** environ;

namespace {

using namespace queue_manager_standin;
using rpc_standin::Answer;
using rpc_standin::Call;
using vault_test::hex;
using vault_test::unhex;

constexpr std::uint32_t kSuccess = 5;
constexpr std::uint32_t kNoSuchQueue = 1;

struct Queue {
  std::uint32_t id;
  std::uint32_t value;
  std::string name;
  std::uint32_t flag1, flag2;
};

struct Job {
  std::uint64_t id;
  std::uint32_t queueId, priority, processId, threadId;
  std::string command;
  pid_t started = 0;
  std::string state = "held";
};

enum class StartMode { Never, Now, Held };

rpc_standin::Script g_script;  // its mutex guards everything below
std::condition_variable g_jobEnded;
std::vector<Queue> g_queues = {{1, 0, "QO_BATCH", 0, 0}, {2, 0, "QO_MAINTENANCE", 0, 0}};
std::uint32_t g_nextQueue = 3;
std::map<std::uint64_t, Job> g_jobs;
std::uint64_t g_nextJob = 1;
std::map<std::string, std::string> g_programs;  // upper-case program word -> executable
StartMode g_start = StartMode::Never;
HANDLE g_stopEvent = nullptr;  // made at the first "stopping", kept for the life of the process

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

Queue* queueOf(std::uint32_t id) {
  for (Queue& q : g_queues)
    if (q.id == id) return &q;
  return nullptr;
}

std::string queueTable() {
  std::string out;
  for (const Queue& q : g_queues) {
    if (!out.empty()) out += '\x1e';
    out += std::to_string(q.id) + '\x1f' + std::to_string(q.value) + '\x1f' + q.name + '\x1f' +
           std::to_string(q.flag1) + '\x1f' + std::to_string(q.flag2);
  }
  return out;
}

// Starts the job's command line (g_script.mutex held); its end is recorded
// by a thread of its own.
void startJob(Job& job) {
  std::vector<std::string> argv = platform::split_command_line(job.command);
  const auto program = argv.empty() ? g_programs.end() : g_programs.find(upper(argv[0]));
  if (program == g_programs.end()) {
    job.state = "failed";
    return;
  }
  argv[0] = program->second;
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  // The control lines are the stand-in's own: a job reads nothing from them
  // and writes its output to standard error.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    job.state = "failed";
    return;
  }
  job.started = pid;
  job.state = "running";
  const std::uint64_t id = job.id;
  std::thread([pid, id] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_jobs[id].state = std::to_string(code);
    g_jobEnded.notify_all();
  }).detach();
}

// The procedure's effect on the state and the values of its default
// tokens (g_script.mutex held).
void act(const ProcedureRow& row, const Call& call, bool scripted, Answer& answer, std::string& job,
         std::string& queue) {
  const std::string action = row.special ? row.special : "";
  if (action.empty() || !call.decoded) return;
  const std::vector<std::string>& a = call.argument;
  auto number = [&a](std::size_t i) { return static_cast<std::uint32_t>(std::stoll(a[i])); };
  const std::string status = scripted && !answer.values.empty() ? answer.values[0] : std::to_string(kSuccess);
  if (status != std::to_string(kSuccess)) return;
  if (action == "submit") {
    if (!queueOf(number(1))) {
      if (!scripted) answer.values = {std::to_string(kNoSuchQueue), "0"};
      return;
    }
    Job accepted{g_nextJob++, number(1), number(0), number(3), number(4), a[2]};
    if (g_start == StartMode::Now) startJob(accepted);
    if (g_start == StartMode::Never) accepted.state = "queued";
    job = std::to_string(accepted.id);
    g_jobs[accepted.id] = accepted;
  } else if (action == "create") {
    g_queues.push_back({g_nextQueue, number(0), a[1], number(2), number(3)});
    queue = std::to_string(g_nextQueue++);
  } else if (action == "change") {
    if (Queue* q = queueOf(number(0))) *q = {q->id, number(1), a[2], number(3), number(4)};
    else if (!scripted) answer.values = {std::to_string(kNoSuchQueue)};
  } else if (action == "delete") {
    Queue* q = queueOf(number(0));
    if (q) g_queues.erase(g_queues.begin() + (q - g_queues.data()));
    else if (!scripted) answer.values = {std::to_string(kNoSuchQueue)};
  }
}

void serve(int fd) {
  int connection;
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    connection = ++g_script.connections;
  }
  for (std::string record; rpc_standin::readCall(fd, record);) {
    const std::uint32_t xid = coding::get_be32(&record[4]);
    const std::uint32_t procedure = coding::get_be32(&record[24]);
    Answer answer;
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(g_script.mutex);
      const ProcedureRow* row = rpc_standin::rowOf(kProcedureRows, procedure);
      Call call{connection, procedure, xid, record, false, {}};
      if (row) call.decoded = rpc_standin::readArgument(row->argument, record.substr(44), 0, call.argument);
      g_script.calls.push_back(call);
      const bool scripted = g_script.take(procedure, answer);
      std::string job, queue;
      if (row) act(*row, call, scripted, answer, job, queue);
      const auto defaultValue = [&](const std::string& token) {
        if (token == "~") return std::string();
        if (token == "$job") return job.empty() ? std::string("0") : job;
        if (token == "$queue") return queue.empty() ? std::string("0") : queue;
        if (token == "$queues") return queueTable();
        return token;
      };
      // A procedure number the protocol does not have is unavailable.
      const bool unavailable = !row && !answer.rawBody && (!scripted || answer.accept == 0);
      const std::string result =
          row ? rpc_standin::resultBytes(row->result, row->defaults, answer.values, 0, defaultValue) : std::string();
      reply = rpc_standin::replyRecord(answer, xid, unavailable ? 3 : 0, result);
    }
    if (!rpc_standin::sendReply(fd, answer, reply)) break;
  }
  ::close(fd);
}

std::string command(const std::string& line) {
  const std::vector<std::string> tokens = rpc_standin::words(line);
  if (tokens.empty()) return "error empty";
  std::unique_lock<std::mutex> lock(g_script.mutex);
  try {
    std::string reply;
    if (g_script.command(tokens, reply)) return reply;
    if (tokens[0] == "program" && tokens.size() == 3) {
      g_programs[upper(unhex(tokens[1]))] = unhex(tokens[2]);
      return "ok";
    }
    if (tokens[0] == "start" && tokens.size() == 2) {
      const std::map<std::string, StartMode> modes = {
          {"never", StartMode::Never}, {"now", StartMode::Now}, {"held", StartMode::Held}};
      const auto mode = modes.find(tokens[1]);
      if (mode == modes.end()) return "error unknown start mode";
      g_start = mode->second;
      return "ok";
    }
    if (tokens[0] == "run" && tokens.size() == 2) {
      const auto job = g_jobs.find(std::stoull(tokens[1]));
      if (job == g_jobs.end() || job->second.state != "held") return "error no held job " + tokens[1];
      startJob(job->second);
      return job->second.state == "failed" ? "error the job did not start" : "ok";
    }
    if (tokens[0] == "stopping" && tokens.size() == 2) {
      if (!g_stopEvent) g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, "Global\\qoqueuemanager_stopservice_event");
      if (!g_stopEvent) return "error the stop event cannot be made";
      const BOOL done = tokens[1] == "1" ? SetEvent(g_stopEvent) : ResetEvent(g_stopEvent);
      return done ? "ok" : "error the stop event cannot be changed";
    }
    if (tokens[0] == "jobs") {
      for (const auto& entry : g_jobs) {
        const Job& j = entry.second;
        reply += "job " + std::to_string(j.id) + " " + std::to_string(j.queueId) + " " + std::to_string(j.priority) +
                 " " + std::to_string(j.processId) + " " + std::to_string(j.threadId) + " x" + hex(j.command) + " " +
                 std::to_string(j.started) + " " + j.state + "\n";
      }
      return reply + "end";
    }
    if (tokens[0] == "wait" && tokens.size() == 3) {
      const std::uint64_t id = std::stoull(tokens[1]);
      if (g_jobs.find(id) == g_jobs.end()) return "error no job " + tokens[1];
      const bool ended = g_jobEnded.wait_for(lock, std::chrono::milliseconds(std::stoi(tokens[2])), [id] {
        const std::string& state = g_jobs[id].state;
        return state != "running" && state != "held" && state != "queued";
      });
      if (!ended) return "error job " + tokens[1] + " still " + g_jobs[id].state;
      return "exit " + g_jobs[id].state;
    }
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  return "error unknown command";
}

}  // namespace

int main() { return rpc_standin::run("queue_manager", serve, command); }
