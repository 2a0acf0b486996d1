// Submissions per second through sys_submit (connect, list the queues,
// submit, close with procedure 0) to the stand-in queue manager, beside as
// many bare loopback connections that send the same three call records,
// byte for byte, to the same stand-in and read its replies. The server
// side is the same for both, so the ratio is the client's cost: its
// settings, command line, record coding and connection handling (goal at
// least 0.5). Wall-clock rates: the stand-in is a process of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "canned_responder.h"
#include "foundation/settings.h"
#include "jobs/job_submission.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

using vault_bench::readAll;

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The stand-in queue manager, driven through its control lines.
class StandIn {
 public:
  StandIn() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(VAULT_QUEUE_MANAGER, VAULT_QUEUE_MANAGER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    const std::string first = line();
    if (first.compare(0, 5, "port ") != 0) throw std::runtime_error("the stand-in queue manager did not start");
    port_ = static_cast<unsigned short>(std::stoi(first.substr(5)));
  }
  ~StandIn() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  unsigned short port() const { return port_; }

  // The raw call records received so far.
  std::vector<std::string> calls() {
    const std::string text = "calls\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    std::vector<std::string> out;
    for (std::string l = line(); l != "end"; l = line()) {
      // "call <connection> <procedure> <xid> <raw hex> ..."
      std::size_t at = 0;
      for (int field = 0; field < 4; ++field) at = l.find(' ', at) + 1;
      out.push_back(unhex(l.substr(at, l.find(' ', at) - at)));
    }
    return out;
  }

 private:
  std::string line() {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string l = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return l;
      }
      char buffer[65536];
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the stand-in queue manager ended");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
  unsigned short port_ = 0;
};

StandIn& standIn() {
  static StandIn* const s = [] {
    vault_bench::temporaryRoot();
    auto* made = new StandIn;
    sys_setconfignum("QManagerPort", made->port());
    sys_setconfignum("QueueManagerConnectRetries", 1);
    return made;
  }();
  return *s;
}

const char* const kArguments[] = {"CLEANUP", "task", "17"};

void submissions(benchmark::State& state) {
  standIn();
  for (auto _ : state) {
    if (sys_submit(nullptr, "QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, kArguments) != 1) {
      state.SkipWithError("submission failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The three call records of one submission, as sys_submit sent them.
const std::vector<std::string>& submissionCalls() {
  static const std::vector<std::string> calls = [] {
    const std::size_t before = standIn().calls().size();
    sys_submit(nullptr, "QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, kArguments);
    std::vector<std::string> all = standIn().calls();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }();
  return calls;
}

void bareConnections(benchmark::State& state) {
  const std::vector<std::string>& calls = submissionCalls();
  if (calls.size() != 3) {
    state.SkipWithError("a submission did not make three calls");
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(standIn().port());
  std::vector<char> reply(65536);
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect");
      return;
    }
    for (const std::string& call : calls) {
      if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size()) ||
          !readAll(fd, reply.data(), 4) ||
          !readAll(fd, reply.data() + 4, std::min<std::size_t>(coding::get_be32(reply.data()), reply.size()) - 4)) {
        state.SkipWithError("round trip");
        return;
      }
    }
    ::close(fd);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("sys_submit to the stand-in", submissions)->UseRealTime();
  benchmark::RegisterBenchmark("bare loopback submission", bareConnections)->UseRealTime();
  return vault_bench::runWithRatios(argc, argv, {{"sys_submit to the stand-in/real_time", "bare loopback submission/real_time"}});
}
