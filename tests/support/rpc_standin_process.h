#pragma once
// A stand-in RPC service (tests/standins/rpc_standin.h) as a test drives
// it: a program of its own started on a free loopback port, told per
// procedure what to answer, asked afterwards what it received. Ended when
// the object goes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vault_test {

class RpcStandinProcess {
 public:
  // One answer to a call. Values fill the procedure's result layout in
  // order (the row's defaults fill what is missing); faults are the
  // stand-in's tokens: "accept=3", "reply=1", "reject=1", "auth=2",
  // "type=0", "xid=-1", "length=3", "cut=20", "close", "delay=500",
  // "silent".
  struct Answer {
    std::vector<std::string> values;
    std::vector<std::string> faults;
    bool rawBody = false;
    std::string body;  // raw result bytes, when rawBody
  };
  static Answer fault(std::vector<std::string> faults) { return Answer{{}, std::move(faults), false, {}}; }
  static Answer raw(std::string body, std::vector<std::string> faults = {}) {
    return Answer{{}, std::move(faults), true, std::move(body)};
  }

  struct Call {
    int connection;  // from 1, in the order the stand-in accepted them
    std::uint32_t procedure;
    std::uint32_t xid;
    std::string raw;  // the whole call record
    bool decoded;     // the argument matched the procedure's layout
    std::vector<std::string> argument;
  };

  unsigned short port() const { return port_; }
  // Replaces the procedure's answers; the last one repeats.
  void setAnswers(std::uint32_t procedure, const std::vector<Answer>& answers);
  std::vector<Call> calls();
  // Connections accepted so far, calls or not.
  int connections();

 protected:
  // Starts `program` from the helper directory; throws std::runtime_error
  // when it does not start. `environment` ("NAME=value") is added to its own.
  RpcStandinProcess(const std::string& program, const std::vector<std::string>& environment);
  ~RpcStandinProcess();
  RpcStandinProcess(const RpcStandinProcess&) = delete;
  RpcStandinProcess& operator=(const RpcStandinProcess&) = delete;

  // Sends a control line and returns the first line of the answer; throws
  // on "error ...".
  std::string command(const std::string& line);
  std::string readLine();

 private:
  std::string program_;
  pid_t pid_ = -1;
  int toService_ = -1;
  int fromService_ = -1;
  std::string pending_;
  unsigned short port_ = 0;
};

}  // namespace vault_test
