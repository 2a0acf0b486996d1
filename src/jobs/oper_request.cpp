/*
 * Puts a question to an operator and turns the answer into a response index. An installed handler
 * takes over the whole request. Otherwise the process asks on its console or, if it has none,
 * posts the question to the local service, waits for an event and fetches the answer over a second
 * connection. Both ways share the splitting of responses, the stop check and the matching by
 * leading part, and both report a stop as kCancelled, which sys_operRequest turns into an
 * exception.
 */
#include "storage_locations/oper_request.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/operator_request.h"
#include "foundation/settings.h"
#include "platform/sync_objects.h"
#include "vault_protocol/diva_interface2.h"

namespace {

std::mutex handlerMutex;

// Built on first use, so a handler can be installed even while other globals are still being
// constructed. Callers hold handlerMutex.
OperatorRequestHandler& installedHandler() {
  static OperatorRequestHandler handler;
  return handler;
}

const char kStopText[] = "STOPJOB_CANCELLED_OPERATOR_REQUEST";
// Kept apart from -1, which agentRequest returns for an answer that fits no response.
constexpr int kCancelled = -2;
// The console reads at most 127 characters; the answer's form is
// bounded so.
constexpr std::size_t kAnswerBuffer = 128;
constexpr std::size_t kPromptLength = 511;
constexpr unsigned kFlagAsTyped = 1;
constexpr unsigned kFlagAnyAnswer = 4;
constexpr unsigned kAgentPort = 809;
constexpr unsigned kRetriesFromSettings = 10;

// Null gives no responses, but an empty text gives one empty response. "Yes,No" gives two; blanks
// around commas are kept.
std::vector<std::string> splitResponses(const char* responses) {
  std::vector<std::string> out;
  if (!responses) return out;
  const std::string text = responses;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void copyAnswer(char* buffer, std::size_t size, const std::string& answer) {
  if (!buffer || size == 0) return;
  // Leaves room for the terminator: "Retry" in a buffer of 4 becomes "Ret".
  const std::size_t length = std::min(answer.size(), size - 1);
  std::memcpy(buffer, answer.data(), length);
  buffer[length] = '\0';
}

// The answer is a leading part of the stop text (an empty one is too).
bool stops(const std::string& answer) {
  return answer.size() <= sizeof(kStopText) - 1 && std::string(kStopText).compare(0, answer.size(), answer) == 0;
}

struct Match {
  std::size_t exact;    // index of the exact match, else the count
  std::size_t leading;  // how many responses begin with the answer
  std::size_t first;    // the first of them
};

// An exact match beats leading ones. For YES, NO, NONE the answer "NO" gives exact 1 although NONE
// begins with it too. "N" gives leading 2 and first 1, which is ambiguous, and "NON" gives leading
// 1 and first 2. Without an exact match, exact stays at the count, 3.
Match match(const std::vector<std::string>& responses, const std::string& answer) {
  Match result{responses.size(), 0, responses.size()};
  for (std::size_t i = 0; i < responses.size(); ++i) {
    if (responses[i].compare(0, answer.size(), answer) != 0) continue;
    if (responses[i].size() == answer.size()) {
      result.exact = i;
      return result;
    }
    if (result.leading++ == 0) result.first = i;
  }
  return result;
}

// Asks on the console until the answer is usable. "Retry?" with "Yes,No" and default 0 is shown as
// "*** Retry? (YES, NO) [YES]:".
int consoleRequest(sys_opereq_type type, const char* text, const char* responseText, unsigned defaultResponse,
                   char* buffer, std::size_t size, unsigned flags) {
  std::vector<std::string> responses = splitResponses(responseText);
  std::string prompt = std::string("*** ") + (text ? text : "");
  if (responses.size() > 1) {
    std::string list;
    for (std::string& response : responses) {
      response = upper(response);
      list += (list.empty() ? "" : ", ") + response;
    }
    prompt += " (" + list + ")";
  }
  // An index past the last response means there is no default to show. An empty answer then yields
  // an empty text, but still returns that index.
  const bool haveDefault = defaultResponse < responses.size();
  if (haveDefault) prompt += " [" + responses[defaultResponse] + "]";
  prompt += ":";
  prompt.resize(std::min(prompt.size(), kPromptLength));

  for (;;) {
    char line[kAnswerBuffer];
    sys_oper_console(static_cast<unsigned>(type), line, sizeof line, prompt.c_str(), nullptr, static_cast<int>(flags));
    std::string answer = line;
    if (answer.empty()) {
      copyAnswer(buffer, size, haveDefault ? responses[defaultResponse] : std::string());
      return static_cast<int>(defaultResponse);
    }
    if (!(flags & kFlagAsTyped)) answer = upper(answer);
    // Runs before the matching, so "S" or "STOP" cancels whatever responses are offered.
    if (stops(answer)) {
      copyAnswer(buffer, size, kStopText);
      return kCancelled;
    }
    const Match found = match(responses, answer);
    // With flag 1 an answer that matches nothing is accepted too; the result is then the response
    // count, 2 for "Yes,No".
    if (responses.empty() || found.exact < responses.size() || (flags & kFlagAsTyped)) {
      copyAnswer(buffer, size, answer);
      return responses.empty() ? 0 : static_cast<int>(found.exact);
    }
    if (found.leading == 1) {
      copyAnswer(buffer, size, responses[found.first]);
      return static_cast<int>(found.first);
    }
    sys_oper_console(OPER_MSG_ERROR, nullptr, 0,
                     found.leading == 0 ? "Response to operator request was invalid, try again."
                                        : "Response to operator request was ambiguous, try again.",
                     nullptr, 0);
  }
}

// The answer event, held from before the question is posted so that a
// signal given at once is not lost.
struct HeldEvent {
  HANDLE handle;
  ~HeldEvent() { CloseHandle(handle); }
};

// The port must fit 16 bits, or the cast would wrap it: 66345 would become 809. Each call makes a
// new connection, so none stays open during the endless wait for the operator.
std::unique_ptr<DIVA::DIVAInterface::DIVAInterface2> connectToService(unsigned port) {
  const DIVA::DIVAInterface::ConnectionDetails details("127.0.0.1", static_cast<unsigned short>(port), "", "", "");
  return std::make_unique<DIVA::DIVAInterface::DIVAInterface2>(details, kRetriesFromSettings, DIVA::DivaClientEnum{0});
}

// Asks through the local service, once: unlike the console way it does not repeat the question
// after an unusable answer.
int agentRequest(sys_opereq_type type, const char* text, const char* responseText, unsigned defaultResponse,
                 char* buffer, std::size_t size, unsigned flags) {
  const std::vector<std::string> responses = splitResponses(responseText);
  unsigned port = kAgentPort;
  sys_getconfignum("AgentPortNumber", &port, kAgentPort);
  // A port no socket can have reaches no service.
  if (port > 65535) throw std::runtime_error("Sending of operator request is not available for current process");
  const auto processId = static_cast<unsigned>(::getpid());

  DIVA::DIVAOperRequest request;
  request.requestId = static_cast<std::uint32_t>(std::rand());
  request.type = static_cast<std::uint32_t>(type);
  request.text = text ? text : "";
  request.responses = responseText ? responseText : "";
  request.argument = defaultResponse;
  request.flags = flags;

  const HeldEvent event{sys_oper_holdevent(OPERATOR_RESULT_TEXT, processId)};
  if (connectToService(port)->SetOperRequest(processId, &request) <= 0)
    throw std::runtime_error("Sending of operator request is not available for current process");
  // Stays false if the wait raises, so both kinds of failure end in the same error.
  bool signalled = false;
  try {
    signalled = sys_oper_wait(INFINITE, OPERATOR_RESULT_TEXT, processId);
  } catch (const std::exception&) {
  }
  if (!signalled) throw std::runtime_error("Waiting for operator result failed for current process");
  std::string answer;
  if (connectToService(port)->GetOperResult(processId, answer) <= 0)
    throw std::runtime_error("Getting of operator result failed for current process");
  // The remote operator chooses the length: bounded as the buffer is.
  if (size > 0) answer.resize(std::min(answer.size(), size - 1));

  // An empty answer counts as a stop here, while the console takes it as the default.
  if (stops(answer)) {
    copyAnswer(buffer, size, kStopText);
    return kCancelled;
  }
  // Any answer is taken as it is, and the result is 0 rather than an index.
  if (responses.empty() || (flags & (kFlagAsTyped | kFlagAnyAnswer))) {
    copyAnswer(buffer, size, answer);
    return 0;
  }
  const Match found = match(responses, answer);
  // An exact match wins, then a single leading one. None or several give -1 and leave the buffer
  // untouched.
  const std::size_t chosen = found.exact < responses.size() ? found.exact
                             : found.leading == 1           ? found.first
                                                            : responses.size();
  if (chosen == responses.size()) return -1;
  copyAnswer(buffer, size, responses[chosen]);
  return static_cast<int>(chosen);
}

}  // namespace

// Returns the former handler so that the caller can put it back later.
OperatorRequestHandler setOperatorRequestHandler(const OperatorRequestHandler& handler) {
  std::lock_guard<std::mutex> lock(handlerMutex);
  OperatorRequestHandler previous = installedHandler();
  installedHandler() = handler;
  return previous;
}

int sys_operRequest(sys_opereq_type type, const char* text, const char* responses, unsigned defaultResponse,
                    char* response, std::size_t responseSize, unsigned flags) {
  OperatorRequestHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    // Copied under the lock and called outside it, so a slow operator blocks no one and a handler
    // may itself install another.
    handler = installedHandler();
  }
  // The handler's result is returned unchanged, so a handler reports a cancel by raising. It is
  // not told the buffer size.
  if (handler) return handler(type, text, responses, defaultResponse, response, flags);
  const int result = sys_oper_noconsole()
                         ? agentRequest(type, text, responses, defaultResponse, response, responseSize, flags)
                         : consoleRequest(type, text, responses, defaultResponse, response, responseSize, flags);
  if (result == kCancelled) throw std::runtime_error("Operator request cancelled due to stop request");
  return result;
}

// For callers that give no size: a buffer, if given, must hold 128 characters.
int sys_operRequest(sys_opereq_type type, const char* text, const char* responses, unsigned defaultResponse,
                    char* response, unsigned flags) {
  return sys_operRequest(type, text, responses, defaultResponse, response, kAnswerBuffer, flags);
}
