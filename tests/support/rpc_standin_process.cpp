/*
 * Runs a helper program as a child process and talks to it in text lines, over one pipe to its
 * standard input and one from its standard output. The constructor returns once the child has
 * reported its port. After that command() writes one line and takes the next line as its reply,
 * while calls() reads further lines up to "end". Replies are matched to commands by order alone,
 * so each must be read completely before the next command.
 */
#include "tests/support/rpc_standin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "tests/support/hex_text.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

namespace {

// Bounds each wait for output and, separately, the wait for the child's exit.
constexpr int kWaitMs = 10000;

}  // namespace

RpcStandinProcess::RpcStandinProcess(const std::string& program, const std::vector<std::string>& environment)
    : program_(program) {
  int in[2], out[2];
  // dup2 clears close-on-exec on descriptors 0 and 1, so the child keeps just those copies;
  // programs started later inherit no pipe end that would hold off end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string path = helper_dir() + "/" + program;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // putenv keeps the pointer, not a copy; the strings live until execv, and only the child's
    // environment changes.
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    const char* argv[] = {path.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toService_ = in[1];
  fromService_ = out[0];
  const std::string first = readLine();
  // A failed execv ends the child with 127, which shows up as readLine() throwing.
  if (first.compare(0, 5, "port ") != 0) throw std::runtime_error("the stand-in " + program_ + " did not start: " + first);
  port_ = static_cast<unsigned short>(std::stoi(first.substr(5)));
}

// Closing the pipes first gives the child end of input; it then has about ten seconds to exit
// before SIGKILL, and is reaped either way.
RpcStandinProcess::~RpcStandinProcess() {
  ::close(toService_);
  ::close(fromService_);
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// A read may bring part of a line or several: from "a\nb" this returns "a" and keeps "b" in
// pending_ for the next call.
std::string RpcStandinProcess::readLine() {
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd p{fromService_, POLLIN, 0};
    // The limit restarts with each read, so it bounds silence, not the whole reply.
    if (::poll(&p, 1, kWaitMs) != 1) throw std::runtime_error("the stand-in " + program_ + " does not answer");
    char buffer[4096];
    const ssize_t n = ::read(fromService_, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("the stand-in " + program_ + " ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RpcStandinProcess::command(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(toService_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("the stand-in " + program_ + " ended");
  const std::string reply = readLine();
  if (reply.compare(0, 6, "error ") == 0) throw std::runtime_error("stand-in " + program_ + ": " + reply + " for " + line);
  return reply;
}

void RpcStandinProcess::setAnswers(std::uint32_t procedure, const std::vector<Answer>& answers) {
  // Sent even when the list is empty.
  command("reset " + std::to_string(procedure));
  for (const Answer& answer : answers) {
    std::string line = "answer " + std::to_string(procedure);
    for (const std::string& value : answer.values) line += " v=" + hex(value);
    // The flag, not the length, decides, so an empty body can be scripted too.
    if (answer.rawBody) line += " body=" + hex(answer.body);
    for (const std::string& fault : answer.faults) line += " " + fault;
    command(line);
  }
}

int RpcStandinProcess::connections() { return std::stoi(command("connections")); }

std::vector<RpcStandinProcess::Call> RpcStandinProcess::calls() {
  std::vector<Call> out;
  for (std::string line = command("calls"); line != "end"; line = readLine()) {
    std::istringstream in(line);
    std::string word, rawHex, decoded;
    Call call{};
    in >> word >> call.connection >> call.procedure >> call.xid >> rawHex >> decoded;
    call.raw = unhex(rawHex);
    // The words left on the line are the arguments, each behind a two-character prefix that
    // substr(2) drops.
    call.decoded = decoded == "1";
    while (in >> word) call.argument.push_back(unhex(word.substr(2)));
    out.push_back(call);
  }
  return out;
}

}  // namespace vault_test
