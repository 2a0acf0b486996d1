#include "installer/process_runner.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "config/config_accessor.h"
#include "foundation/settings.h"
#include "installer/loggable.h"
#include "installer/unexpected_error.h"
#include "platform/account_ids.h"
#include "platform/command_line.h"
#include "platform/last_error.h"
#include "platform/tool_run.h"

namespace Corvell {

namespace {

const char kHidden[] = "********";
// A tool run as an account may run this long unless "ToolTimeLimit" says
// otherwise: long enough for initdb on a slow disk (a minute or two), and
// far more than pg_ctl's own 60-second wait for a stop.
constexpr unsigned kDefaultToolTimeLimit = 600;  // seconds

// What `commandLine` passes and its logged form hides (a password given to
// a setup program as "SAPWD=secret", logged as "SAPWD=********"): every
// argument the logged line does not show, the value after the "=" of each
// and after the ":" of each switch (a tool may print the value alone, and
// the logged line may be short of words or missing), and, where the lines
// match word for word, the part of it that differs from the logged one.
// Longest first, so that a shorter word inside a secret cannot leave the
// rest of it in clear.
std::vector<std::string> hiddenArguments(const std::string& commandLine, const std::string& lineToLog) {
  const std::vector<std::string> run = platform::split_command_line(commandLine);
  const std::vector<std::string> shown = platform::split_command_line(lineToLog);
  std::vector<std::string> hidden;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const std::string& word = run[i];
    if (word.empty() || std::find(shown.begin(), shown.end(), word) != shown.end()) continue;
    hidden.push_back(word);
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos && equals + 1 < word.size()) hidden.push_back(word.substr(equals + 1));
    // A switch's value ("/p:secret", "-p:secret") may be printed alone too.
    const std::size_t colon = word.find(':');
    if ((word[0] == '/' || word[0] == '-') && colon != std::string::npos && colon + 1 < word.size()) {
      hidden.push_back(word.substr(colon + 1));
    }
    if (run.size() != shown.size()) continue;
    const std::string& other = shown[i];
    std::size_t head = 0, tail = 0;
    while (head < word.size() && head < other.size() && word[head] == other[head]) ++head;
    while (tail < word.size() - head && tail < other.size() - head &&
           word[word.size() - 1 - tail] == other[other.size() - 1 - tail]) {
      ++tail;
    }
    if (head + tail < word.size()) hidden.push_back(word.substr(head, word.size() - head - tail));
  }
  std::stable_sort(hidden.begin(), hidden.end(),
                   [](const std::string& one, const std::string& other) { return one.size() > other.size(); });
  return hidden;
}

std::string masked(std::string text, const std::vector<std::string>& hidden) {
  for (const std::string& secret : hidden) {
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += sizeof kHidden - 1) {
      text.replace(at, secret.size(), kHidden);
    }
  }
  return text;
}

}  // namespace

namespace {

int runLogged(const std::string& commandLine, const std::string& lineToLog, const platform::AccountIds* as,
              const platform::ToolTerms& terms = platform::ToolTerms()) {
  platform::ToolRun run;
  if (!platform::run_tool(platform::split_command_line(commandLine), true, run, as, terms)) {
    throw unexpected_error("Could not launch process " + lineToLog, GetLastError());
  }
  // Taken before the log is written, which leaves codes of its own.
  const DWORD waitError = run.ended ? ERROR_SUCCESS : GetLastError();
  // What the program said is its own reason for a failure (a full drive, a
  // refused folder); what the logged line hides is hidden here too. The
  // run kept whole lines only, so no secret reaches here in part.
  const std::vector<std::string> said =
      platform::printable_lines(masked(run.output, hiddenArguments(commandLine, lineToLog)));
  if (run.cut) logger().printLog("Output of the process (its end only) :");
  for (const std::string& line : said) logger().printMessage("Output of the process : %s", line.c_str());
  if (run.stopped || run.held) {
    const std::vector<std::string> shown = platform::split_command_line(lineToLog);
    const std::string program = shown.empty() ? lineToLog : shown.front().substr(shown.front().rfind('/') + 1);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(terms.time_limit).count();
    const auto grace = std::chrono::duration_cast<std::chrono::seconds>(platform::kToolEndGrace).count();
    std::string what = run.stopped ? " did not end within its time limit of " + std::to_string(seconds) +
                                         " seconds (\"ToolTimeLimit\" in HKLM\\" + CConfigAccessor::kConfigKeyPath +
                                         ") and was stopped"
                                   : " ended";
    // Only a tracer holds an end past the grace: it is the cause to name.
    if (run.held && run.tracer) {
      what += ", but process " + std::to_string(run.tracer) + ", which traces it, holds its end";
    } else if (run.held) {
      what += ", but its end could not be taken within " + std::to_string(grace) + " seconds";
    }
    throw unexpected_error("The process " + program + what + ": '" + lineToLog + "'", ERROR_TIMEOUT);
  }
  if (!run.ended) throw unexpected_error("Could not determine if the child process completed", waitError);
  return run.exit_code;
}

}  // namespace

int ProcessRunner::RunProcess(const std::string& commandLine, const std::string& lineToLog, bool /*showWindow*/) {
  logger().printMessage("Running the process : '%s'", lineToLog.c_str());
  return runLogged(commandLine, lineToLog, nullptr);
}

int ProcessRunner::RunProcessAs(const std::string& account, const std::string& commandLine,
                                const std::string& lineToLog, const std::vector<std::string>& passed) {
  logger().printMessage("Running the process as '%s' : '%s'", account.c_str(), lineToLog.c_str());
  platform::AccountIds ids;
  if (!platform::account_ids(account, ids)) {
    throw unexpected_error("Could not launch process " + lineToLog + ": the account '" + account + "' does not exist",
                           GetLastError());
  }
  unsigned seconds = kDefaultToolTimeLimit;
  sys_getconfignum("ToolTimeLimit", &seconds, kDefaultToolTimeLimit);
  platform::ToolTerms terms;
  terms.time_limit = std::chrono::seconds(seconds ? seconds : kDefaultToolTimeLimit);
  terms.passed = passed;
  return runLogged(commandLine, lineToLog, &ids, terms);
}

}  // namespace Corvell
