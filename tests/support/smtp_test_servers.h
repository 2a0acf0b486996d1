#pragma once
// SMTP peers for the mail tests: Debian's aiosmtpd as a real server on a
// free loopback port, and a scripted server of our own that answers as a
// test tells it to (refusals, silence, odd replies) and keeps what it got.

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vault_test {

// A loopback port nothing listens on (just released).
int free_loopback_port();

// aiosmtpd with its Maildir handler, started on a free loopback port and
// stopped (terminated, then killed) when the object goes.
class RealSmtpServer {
 public:
  // Throws std::runtime_error when the server does not accept connections within 20 seconds.
  RealSmtpServer();
  ~RealSmtpServer();
  RealSmtpServer(const RealSmtpServer&) = delete;
  RealSmtpServer& operator=(const RealSmtpServer&) = delete;

  int port() const { return port_; }
  // The raw files of the messages delivered so far (Maildir "new").
  std::vector<std::string> messages() const;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::string maildir_;
};

// Serves one connection from a script; every wait is bounded (10 seconds).
class ScriptedSmtpServer {
 public:
  struct Step {
    enum Kind { Send, ReadLine, ReadData, Drip } kind;
    std::string text;  // what Send and Drip send
  };
  static Step send(const std::string& text) { return {Step::Send, text}; }
  // Sends `text`, then one byte every 50 ms and never a line end, until the
  // client closes (or the 10 seconds of every wait pass): a reply that never
  // ends though bytes keep coming.
  static Step drip(const std::string& text) { return {Step::Drip, text}; }
  static Step line() { return {Step::ReadLine, ""}; }
  static Step data() { return {Step::ReadData, ""}; }

  // A script for a whole dialogue: greeting, HELO, MAIL and one RCPT per
  // entry of `rcptReplies`, DATA, the message and QUIT, answered with the
  // given replies (each without its CR LF).
  static std::vector<Step> dialogue(const std::vector<std::string>& rcptReplies,
                                    const std::string& endReply = "250 ok");

  explicit ScriptedSmtpServer(std::vector<Step> script);
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  int port() const { return port_; }
  // Waits for the session to end; the command lines received (without CR
  // LF) and the message data (up to, without, the final CR LF "." CR LF).
  std::vector<std::string> lines();
  std::string messageData();

 private:
  void serve(std::vector<Step> script);

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> lines_;
  std::string data_;
};

// A loopback listener that never accepts and whose queue is full, so a
// further connect to it is neither taken nor refused: its SYN is dropped
// and the kernel retries for minutes.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> queued_;  // the connections that fill the queue
};

}  // namespace vault_test
