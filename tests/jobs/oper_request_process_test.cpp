// Operator requests asked on a console (a child on a pseudo-terminal) and
// through the local vault service (the stand-in management service, which
// signals the answer event from its own process).

#include "storage_locations/oper_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "tests/support/management_service.h"
#include "tests/support/terminal_child.h"

namespace {

using vault_test::ManagementService;
using vault_test::TerminalChild;

// A request is put through one of two routes and its outcome is reduced to one string,
// "index|answer" or "exception: " plus the text, so a single comparison covers the return value,
// the buffer and the failure. Console tests run ask() in a terminal child, feed it keys as prompts
// appear, and compare what finish() hands back. Agent tests run it in this process through
// askAgent(), after answer() or setAnswers() has scripted what the service replies. The service
// has to be running and its port stored in the settings before a request is made.
const char kCancelled[] = "exception: Operator request cancelled due to stop request";

// The buffer starts as "unset" so that the result shows whether the call wrote to it: an answer
// that matches no response comes back as "-1|unset". Exceptions pass through to the caller.
std::string ask(const char* responses, unsigned defaultResponse, unsigned flags) {
  char answer[128] = "unset";
  const int index = sys_operRequest(SYS_OPEREQ_RESPONSE, "Question", responses, defaultResponse, answer, flags);
  return std::to_string(index) + "|" + answer;
}

struct Step {
  const char* shown;  // what the terminal shows before the keys ...
  // Counts run over the whole output, not from the previous step: a prompt shown again is awaited
  // with 1, then 2, then 3, so an earlier showing cannot satisfy a later step.
  std::size_t times;  // ... this many times
  const char* keys;
};

struct ConsoleCase {
  const char* name;
  const char* responses;
  unsigned defaultResponse;
  unsigned flags;
  std::vector<Step> steps;
  const char* result;  // index|answer, or the exception
};

// With "Mount,Move", both "M" and "mo" begin either response and are asked again, while "MOU" fits
// only MOUNT and gives "0|MOUNT". After each retry message the script sends a space before it
// waits for the next prompt. With the single response "Retry", "retry" becomes "RETRY" and "Re"
// becomes "RE", which both differ from it at the second letter; "r" becomes "R" and matches.
TEST(OperatorRequestConsole, AnswersAreMatchedCompletedOrAskedAgain) {
  const ConsoleCase cases[] = {
      {"a leading part of one response", "Yes,No", 0, 8, {{"(YES, NO) [YES]:", 1, "y\r"}}, "0|YES"},
      {"an empty line takes the default", "Yes,No", 1, 8, {{"[NO]:", 1, "\r"}}, "1|NO"},
      {"ambiguous twice, then one",
       "Mount,Move",
       0,
       0,
       {{"(MOUNT, MOVE) [MOUNT]:", 1, "M\r"},
        {"ambiguous, try again.", 1, " "},
        {"(MOUNT, MOVE) [MOUNT]:", 2, "mo\r"},
        {"ambiguous, try again.", 2, " "},
        {"(MOUNT, MOVE) [MOUNT]:", 3, "MOU\r"}},
       "0|MOUNT"},
      {"a leading part of the stop text", "Yes,No", 0, 8, {{"[YES]:", 1, "s\r"}}, kCancelled},
      {"free text, upper-cased", nullptr, 0, 12, {{"*** Question:", 1, "share one\r"}}, "0|SHARE ONE"},
      // Upper-cased answers meet the response's own case: only its capital
      // initial matches.
      {"a single response keeps its case",
       "Retry",
       0,
       0,
       {{"Question [Retry]:", 1, "retry\r"},
        {"invalid, try again.", 1, " "},
        {"Question [Retry]:", 2, "Re\r"},
        {"invalid, try again.", 2, " "},
        {"Question [Retry]:", 3, "r\r"}},
       "0|Retry"},
  };
  for (const ConsoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to the loop's case, which is valid because the child is created and
    // finished within the same iteration.
    TerminalChild child([&c] { return ask(c.responses, c.defaultResponse, c.flags); });
    ASSERT_TRUE(child.started());
    for (const Step& step : c.steps) {
      // Keys go out only after the expected text has appeared, so each answer meets the prompt it
      // is meant for. A missed prompt ends the whole test, including the cases not yet run, and
      // prints what the terminal did show.
      ASSERT_TRUE(child.waitFor(step.shown, step.times)) << child.visibleOutput();
      child.type(step.keys);
    }
    EXPECT_EQ(c.result, child.finish());
  }
}

TEST(OperatorRequestConsole, PasswordsAreEchoedAsAsterisksAndKeptAsTyped) {
  TerminalChild child([] { return ask(nullptr, 0, 15); });
  ASSERT_TRUE(child.waitFor("Question:"));
  child.type("Se3ret\r");
  EXPECT_EQ("0|Se3ret", child.finish());
  // Taken after finish(), so the search for the clear password covers the output up to the child's
  // end.
  const std::string shown = child.visibleOutput();
  EXPECT_NE(std::string::npos, shown.find("Operator response required:"));
  // Six asterisks, one for each character of "Se3ret".
  EXPECT_NE(std::string::npos, shown.find("******"));
  EXPECT_EQ(std::string::npos, shown.find("Se3ret"));
}

class OperatorRequestAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_setconfignum("UseNeedPIF", 999);
    sys_setconfignum("OperReqMode", 1);  // never the console
    // A new service for each test starts with no recorded calls, which the installed-operator test
    // relies on. It must exist before its port can be stored.
    service = std::make_unique<ManagementService>();
    sys_setconfignum("AgentPortNumber", service->port());
  }
  // Scripts procedure 20, which fetches the answer. The "1" after the text marks success; the
  // refusal test sends "0" there instead.
  void answer(const std::string& text) { service->setAnswers(20, {{{text, "1"}, {}, false, {}}}); }
  // The result or the exception's text.
  static std::string askAgent(const char* responses, unsigned flags) {
    // These requests run in the test process itself, so the exception is turned into text here, in
    // the form the console results use.
    try {
      return ask(responses, 0, flags);
    } catch (const std::exception& e) {
      return std::string("exception: ") + e.what();
    }
  }

  std::unique_ptr<ManagementService> service;
};

TEST_F(OperatorRequestAgent, AnswersAreComparedWithCase) {
  // "Y" is a leading part of "Yes" and returns the full response, while "NO" differs in case from
  // "No" and matches nothing. Unlike the console, there is no second question: a mismatch returns
  // -1 and leaves the buffer alone. An empty answer cancels just as the stop text does.
  const struct {
    const char* answer;
    const char* result;
  } cases[] = {{"No", "1|No"}, {"Y", "0|Yes"}, {"NO", "-1|unset"}, {"Maybe", "-1|unset"}, {"", kCancelled},
               {"STOP", kCancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer(c.answer);
    EXPECT_EQ(c.result, askAgent("Yes,No", 8));
  }
  // Each request posted under the process id, then its answer fetched.
  const auto calls = service->calls();
  // Other procedures are left out, so six cases give 12 entries, with 17 at the even positions and
  // 20 at the odd ones.
  std::vector<std::uint32_t> procedures;
  for (const auto& call : calls)
    if (call.procedure == 17 || call.procedure == 20) procedures.push_back(call.procedure);
  ASSERT_EQ(12u, procedures.size());
  for (std::size_t i = 0; i < procedures.size(); ++i) EXPECT_EQ(i % 2 ? 20u : 17u, procedures[i]);
  for (const auto& call : calls) {
    if (call.procedure != 17) continue;
    // An argument list that was not decoded must not be indexed, so this stops the test first.
    ASSERT_TRUE(call.decoded);
    const std::vector<std::string>& posted = call.argument;
    EXPECT_EQ(std::to_string(::getpid()), posted[0]);
    EXPECT_EQ("1", posted[2]);  // type
    EXPECT_EQ("Question", posted[3]);
    EXPECT_EQ("Yes,No", posted[4]);
    // Elements 5 and 6 are the default response and the flags, passed by askAgent() as 0 and 8.
    EXPECT_EQ("0", posted[5]);
    EXPECT_EQ("8", posted[6]);
  }
}

TEST_F(OperatorRequestAgent, AnyAnswerIsTakenAndBounded) {
  // Of the 4000 characters, 127 fit into the 128-byte buffer in ask(), as the last byte holds the
  // terminator.
  answer(std::string(4000, 'a'));
  EXPECT_EQ("0|" + std::string(127, 'a'), askAgent(nullptr, 12));
  // Fits neither "Yes" nor "No", yet with flags 4 it is returned at index 0, where flags 8 gave -1
  // for such an answer.
  answer("whatever");
  EXPECT_EQ("0|whatever", askAgent("Yes,No", 4));
  // Four bytes hold "wha" and the terminator. The call still returns 0, so a shortened answer is
  // not reported as an error.
  char small[4];
  EXPECT_EQ(0, sys_operRequest(SYS_OPEREQ_RESPONSE, "Question", nullptr, 0, small, sizeof small, 12));
  EXPECT_STREQ("wha", small);
}

TEST_F(OperatorRequestAgent, ServiceRefusalsRaiseTheirTexts) {
  service->setAnswers(17, {{{"0"}, {}, false, {}}});
  EXPECT_EQ("exception: Sending of operator request is not available for current process", askAgent(nullptr, 12));
  // The post has to succeed again, or the request would fail there and never reach the refusal
  // scripted for procedure 20. The text "late" is dropped because its flag is "0".
  service->setAnswers(17, {{{"1"}, {}, false, {}}});
  service->setAnswers(20, {{{"late", "0"}, {}, false, {}}});
  EXPECT_EQ("exception: Getting of operator result failed for current process", askAgent(nullptr, 12));
}

TEST_F(OperatorRequestAgent, AnInstalledOperatorIsAskedInstead) {
  // The handler's index 3 and its text are passed on without being matched against the two
  // responses.
  const OperatorRequestHandler previous = setOperatorRequestHandler(
      [](sys_opereq_type, const char*, const char*, unsigned, char* response, unsigned) {
        std::strcpy(response, "scripted");
        return 3;
      });
  EXPECT_EQ("3|scripted", askAgent("Yes,No", 8));
  // Put back before the test ends so that later requests in this process do not reach the scripted
  // handler. The check above is an EXPECT, so this line runs even when that check fails.
  setOperatorRequestHandler(previous);
  EXPECT_TRUE(service->calls().empty());
}

}  // namespace
