/*
 * Runs the mail client over loopback against servers that play fixed replies or take in a whole
 * message, and judges a mail by the returned 1 or 0, by what the server received and by the
 * entries that reached an in-memory event sink. The port and the reply times travel through the
 * settings, which the client reads anew for each mail, so a test sets them before sendMail. The
 * last two tests need no server: they check how recipient lists are split and how the default
 * sender address is formed.
 */
#include "transport/send_mail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "foundation/os_services.h"
#include "foundation/settings.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "tests/support/smtp_test_servers.h"
#include "transport/socket_layer.h"

namespace {

using platform::EventRecord;
using vault_test::ScriptedSmtpServer;

// Gives every test an empty event sink and the long reply time: googletest builds a new fixture
// for each test, and SetUp sets the times again after a test that shortened them.
class SendMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_event_sink(sink);
    // Up to 5 seconds for a reply; the silence tests shorten it.
    sys_setconfignum("SMTPMaxAttempts", 20);
    sys_setconfignum("SMTPDelayPerAttempt", 250);
  }
  void TearDown() override { platform::set_event_sink(nullptr); }

  // The client takes no port argument, so this has to run after the server has its port and before
  // sendMail.
  static void usePort(int port) { sys_setconfignum("SMTPPort", static_cast<unsigned>(port)); }

  // Sends one mail to a server playing `script`, which must fail it; the
  // command lines the server got. The event entries are those of this mail.
  std::vector<std::string> sendFailing(const std::vector<ScriptedSmtpServer::Step>& script) {
    // Callers loop over many scripts with one sink; without this the entries of earlier mails
    // would be counted again.
    sink->clear();
    ScriptedSmtpServer server(script);
    usePort(server.port());
    EXPECT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "you@example.com", "s", "body"), 0);
    return server.lines();
  }

  // The "Sendmail" entries written so far.
  std::vector<EventRecord> mailFailures() const {
    // Keeps the count to the mail client's own entries, whatever else reaches the sink. In these
    // entries strings[0] is "SYST" and strings[1] the text of the failure.
    std::vector<EventRecord> found;
    for (const EventRecord& r : sink->records()) {
      if (r.source == "Sendmail") found.push_back(r);
    }
    return found;
  }

  std::shared_ptr<platform::MemoryEventSink> sink = std::make_shared<platform::MemoryEventSink>();
};

std::string header(const std::string& message, const std::string& name) {
  const std::size_t at = message.find("\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  // The 3 stands for the line feed, the colon and the blank: for "To" the value starts 5
  // characters after the start of the match.
  const std::size_t start = at + name.size() + 3;
  return message.substr(start, message.find('\n', start) - start);
}

std::string bodyOf(const std::string& message) {
  const std::size_t gap = message.find("\n\n");
  return gap == std::string::npos ? "" : message.substr(gap + 2);
}

TEST_F(SendMailTest, ARealServerGetsHeadersDotStuffedBodyAndEveryRecipient) {
  vault_test::RealSmtpServer server;
  usePort(server.port());

  // Dots at the start of a line, alone and doubled. They travel as "..", "...two" and "..", and
  // the receiving side takes one dot off each. The last line has no line end, but the closing
  // "\r\n." supplies one, hence the extra line feed expected below.
  const std::string body = ".\n..two\nmiddle\n.\nend";
  ASSERT_EQ(SendMail::sendMail("127.0.0.1", "sender@example.com", "a@example.com, b@example.com\tc@example.com,,",
                               "Status of qopoolop", body),
            1);

  const std::vector<std::string> messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& m = "\n" + messages[0];
  EXPECT_EQ(header(m, "X-MailFrom"), "sender@example.com");
  EXPECT_EQ(header(m, "X-RcptTo"), "a@example.com, b@example.com, c@example.com");
  EXPECT_EQ(header(m, "To"), "a@example.com, b@example.com\tc@example.com,,");
  EXPECT_EQ(header(m, "From"), "sender@example.com");
  EXPECT_EQ(header(m, "Subject"), "Status of qopoolop");
  EXPECT_NE(header(m, "Date"), "<none>");
  // The lone "." did not end the message; every dot arrives as it was written.
  EXPECT_EQ(bodyOf(m), body + "\n");
  EXPECT_TRUE(mailFailures().empty());
}

TEST_F(SendMailTest, EmptySenderAndSubjectTakeTheirDefaults) {
  vault_test::RealSmtpServer server;
  usePort(server.port());
  std::string from = "vault-reports@example.com";
  ASSERT_EQ(SendMail::setEmailFromAddress(from), 1);

  ASSERT_EQ(SendMail::sendMail("localhost", "", "ops@example.com", "", "body"), 1);
  const std::vector<std::string> messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header("\n" + messages[0], "From"), "vault-reports@example.com");
  EXPECT_EQ(header("\n" + messages[0], "X-MailFrom"), "vault-reports@example.com");
  EXPECT_EQ(header("\n" + messages[0], "Subject"), "*** Tarnex Message ***");
}

// A refused recipient writes its entry and the dialogue goes on; one accepted recipient is enough
// for DATA and the result 1.
TEST_F(SendMailTest, ARejectedRecipientIsReportedAndTheOtherStillGetsTheMessage) {
  ScriptedSmtpServer server(ScriptedSmtpServer::dialogue({"550 no such user", "250 ok"}));
  usePort(server.port());
  ASSERT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "bad@example.com good@example.com", "s", "hello"), 1);

  const std::vector<std::string> lines = server.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("HELO ", 0), 0u);
  EXPECT_EQ(lines[1], "MAIL FROM:<me@example.com>");
  EXPECT_EQ(lines[2], "RCPT TO:<bad@example.com>");
  EXPECT_EQ(lines[3], "RCPT TO:<good@example.com>");
  EXPECT_EQ(lines[4], "DATA");
  EXPECT_EQ(lines[5], "QUIT");
  EXPECT_NE(server.messageData().find("\r\n\r\nhello"), std::string::npos);

  const std::vector<EventRecord> failures = mailFailures();
  ASSERT_EQ(failures.size(), 1u);
  // 4096 marks an unexpected reply and is logged as information; a failed connection has 4383 and
  // is logged as an error.
  EXPECT_EQ(failures[0].eventId, 4096u);
  EXPECT_EQ(failures[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(failures[0].strings,
            (std::vector<std::string>{"SYST", "sendMail: unexpected reply to RCPT TO command (550)"}));
  EXPECT_EQ(std::string(failures[0].data.begin(), failures[0].data.end()), "hello");
}

// Every way a server can refuse or fall silent ends in 0 and one "Sendmail" entry.
TEST_F(SendMailTest, RefusalsAndSilenceAreFailures) {
  using S = ScriptedSmtpServer;
  const std::vector<S::Step> greeted = {S::send("220 hi\r\n"), S::line()};
  auto after = [&](std::vector<S::Step> more) {
    std::vector<S::Step> script = greeted;
    script.insert(script.end(), more.begin(), more.end());
    return script;
  };
  // The number in failure is the code of the reply, or 0 when silence or a closed connection left
  // none. dataSent is about the DATA command, so it is true even where the server refuses it.
  struct Case {
    const char* name;
    std::vector<S::Step> script;
    const char* failure;
    bool dataSent;
  } cases[] = {
      {"silent at the greeting", {}, "sendMail: unexpected message from SMTP server (0)", false},
      {"wrong greeting", {S::send("554 go away\r\n")}, "sendMail: unexpected message from SMTP server (554)", false},
      {"HELO refused", after({S::send("501 bad\r\n")}), "sendMail: unexpected reply to HELO command (501)", false},
      {"closed after HELO", greeted, "sendMail: unexpected reply to HELO command (0)", false},
      {"sender refused", after({S::send("250 ok\r\n"), S::line(), S::send("553 not you\r\n")}),
       "sendMail: unexpected reply to MAIL FROM command (553)", false},
      {"sender met with silence", after({S::send("250 ok\r\n"), S::line()}),
       "sendMail: unexpected reply to MAIL FROM command (0)", false},
      {"DATA refused",
       after({S::send("250 ok\r\n"), S::line(), S::send("250 ok\r\n"), S::line(), S::send("250 ok\r\n"), S::line(),
              S::send("554 no data\r\n")}),
       "sendMail: unexpected reply to DATA command (554)", true},
      {"message rejected", S::dialogue({"250 ok"}, "554 spam"), "sendMail: unexpected reply to end of message (554)",
       true},
      {"message met with silence",
       after({S::send("250 ok\r\n"), S::line(), S::send("250 ok\r\n"), S::line(), S::send("250 ok\r\n"), S::line(),
              S::send("354 go\r\n"), S::data()}),
       "sendMail: unexpected reply to end of message (0)", true},
  };
  // A silent server is given up after 5 polls of 100 ms.
  sys_setconfignum("SMTPMaxAttempts", 5);
  sys_setconfignum("SMTPDelayPerAttempt", 100);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = sendFailing(c.script);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DATA"), c.dataSent ? 1 : 0);
    const std::vector<EventRecord> failures = mailFailures();
    // Exactly one: the dialogue ends at the failed step, and the QUIT sent after some of them
    // reports nothing even when the connection is gone.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].eventId, 4096u);
    EXPECT_EQ(failures[0].strings[1], c.failure);
  }
}

TEST_F(SendMailTest, NoAcceptedRecipientSendsNoMessage) {
  ScriptedSmtpServer server(ScriptedSmtpServer::dialogue({"550 a", "550 b"}));
  usePort(server.port());
  EXPECT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "a@example.com,b@example.com", "s", "body"), 0);
  const std::vector<std::string> lines = server.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DATA"), 0);
  EXPECT_EQ(mailFailures().size(), 2u);
}

TEST_F(SendMailTest, ARefusedConnectionIsReportedWithTheRecipients) {
  usePort(vault_test::free_loopback_port());
  EXPECT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "ops@example.com, boss@example.com", "s", "the body"), 0);
  const std::vector<EventRecord> failures = mailFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].eventId, 4383u);
  EXPECT_EQ(failures[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(failures[0].strings, (std::vector<std::string>{"SYST", "ops@example.com, boss@example.com"}));
  EXPECT_EQ(std::string(failures[0].data.begin(), failures[0].data.end()), "the body");

  sink->clear();
  // Names under .invalid are reserved not to resolve, so this fails while the address is made,
  // before any connect.
  EXPECT_EQ(SendMail::sendMail("no-such-host.invalid", "me@example.com", "ops@example.com", "s", "b"), 0);
  EXPECT_EQ(mailFailures().size(), 1u);

  // No socket library at all: the same report.
  sink->clear();
  netxxx::StartupSeam seam = netxxx::defaultStartupSeam();
  seam.loadLibrary = [](const char*, DWORD* osError) {
    *osError = ERROR_MOD_NOT_FOUND;
    return false;
  };
  netxxx::setStartupSeam(seam);
  EXPECT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "ops@example.com", "s", "b"), 0);
  // Put back before the assertion, which on failure would leave the test at once and the later
  // tests without a socket library.
  netxxx::setStartupSeam(netxxx::defaultStartupSeam());
  ASSERT_EQ(mailFailures().size(), 1u);
  EXPECT_EQ(mailFailures()[0].eventId, 4383u);
}

// The empty argument is noticed before any setting, socket or event entry, so the sink stays empty
// altogether, not only of mail entries.
TEST_F(SendMailTest, NothingToSendIsNoAttempt) {
  EXPECT_EQ(SendMail::sendMail("", "a@b", "c@d", "s", "body"), 0);
  EXPECT_EQ(SendMail::sendMail("127.0.0.1", "a@b", "", "s", "body"), 0);
  EXPECT_EQ(SendMail::sendMail("127.0.0.1", "a@b", "c@d", "s", ""), 0);
  EXPECT_TRUE(sink->records().empty());
}

// 3,000,000 characters exceed the limit of 2,097,152. The cut keeps 2,097,090 and the notice takes
// 62 with its line break, together exactly the limit.
TEST_F(SendMailTest, AnOversizedBodyIsCutWithANotice) {
  ScriptedSmtpServer server(ScriptedSmtpServer::dialogue({"250 ok"}));
  usePort(server.port());
  ASSERT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "you@example.com", "big", std::string(3000000, 'x')), 1);
  const std::string data = server.messageData();
  // The server hands out the data as sent, without taking off doubled dots, so the notice shows
  // four.
  const std::string body = data.substr(data.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, std::string(2097090, 'x') + "\r\n....THIS MESSAGE WAS TRUNCATED DUE TO IT'S EXCESSIVE SIZE...");
}

// A doubled dot is never cut apart, or the cut body could end the message early.
TEST_F(SendMailTest, TheCutNeverSplitsADoubledDot) {
  // Within the size limit as written, past it once converted; a cut at the
  // exact length would leave "\r\n." before the notice and end the message there.
  const std::string body = std::string(2097087, 'x') + "\n." + std::string(63, 'a');
  ScriptedSmtpServer server(ScriptedSmtpServer::dialogue({"250 ok"}));
  usePort(server.port());
  ASSERT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "you@example.com", "big", body), 1);
  const std::string data = server.messageData();
  const std::string sent = data.substr(data.find("\r\n\r\n") + 4);
  // The body is 2097087 + 1 + 1 + 63 = 2097152 long, just the limit, but grows by two when
  // converted. In the second conversion, capped at 2097090, the line end brings the text to
  // 2097089; the doubled dot would make it 2097091, so it is left out whole and the text stays one
  // short of the cap.
  EXPECT_EQ(sent,
            std::string(2097087, 'x') + "\r\n" + "\r\n....THIS MESSAGE WAS TRUNCATED DUE TO IT'S EXCESSIVE SIZE...");
}

TEST_F(SendMailTest, MultiLineRepliesAreReadWhole) {
  using S = ScriptedSmtpServer;
  // The greeting comes in two pieces, with its second and last line in one of them, so reading has
  // to go on after a "-" line and across receives. The 251 answers RCPT TO, the one command for
  // which it counts as success.
  ScriptedSmtpServer server({S::send("220-first line\r\n"), S::send("220-second\r\n220 ready\r\n"), S::line(),
                             S::send("250-hello\r\n250-SIZE 1000\r\n250 HELP\r\n"), S::line(), S::send("250 ok\r\n"),
                             S::line(), S::send("251 will forward\r\n"), S::line(), S::send("354 go\r\n"), S::data(),
                             S::send("250 queued\r\n"), S::line()});
  usePort(server.port());
  EXPECT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "you@example.com", "s", "b"), 1);
  EXPECT_TRUE(mailFailures().empty());
}

// A reply counts by its last line, and only a line of three digits followed
// by a blank, "-" or the line end is a reply line.
TEST_F(SendMailTest, MixedAndMalformedReplyCodesFail) {
  using S = ScriptedSmtpServer;
  // Goes on past the greeting, so that a client which took it would get a good answer to HELO and
  // fail with a different text.
  auto greeting = [](const std::string& reply) {
    return std::vector<S::Step>{S::send(reply), S::line(), S::send("250 hello\r\n"), S::line()};
  };
  // A code counts only if the fourth character is a blank, "-" or missing: "2500" and "250ok" give
  // 0, as does "25 ", whose third character is no digit. After "250-ok" the next line decides
  // alone.
  struct Case {
    const char* name;
    std::vector<S::Step> script;
    const char* failure;
  } cases[] = {
      {"rejection after a continuation", S::dialogue({"250 ok"}, "250-ok\r\n550 rejected"),
       "sendMail: unexpected reply to end of message (550)"},
      {"four digits", S::dialogue({"250 ok"}, "2500 queued"), "sendMail: unexpected reply to end of message (0)"},
      {"digits run into text", S::dialogue({"250 ok"}, "250ok"), "sendMail: unexpected reply to end of message (0)"},
      {"two digits", S::dialogue({"250 ok"}, "25 ok"), "sendMail: unexpected reply to end of message (0)"},
      {"malformed last line", S::dialogue({"250 ok"}, "250-ok\r\n2500 x"),
       "sendMail: unexpected reply to end of message (0)"},
      {"no code", S::dialogue({"250 ok"}, "ok"), "sendMail: unexpected reply to end of message (0)"},
      {"greeting refused on its last line", greeting("220-a\r\n554 b\r\n"),
       "sendMail: unexpected message from SMTP server (554)"},
      {"greeting of four digits", greeting("2200 hi\r\n"), "sendMail: unexpected message from SMTP server (0)"},
      {"recipient refused after a continuation", S::dialogue({"250-fine\r\n550 no such user"}),
       "sendMail: unexpected reply to RCPT TO command (550)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendFailing(c.script);
    const std::vector<EventRecord> failures = mailFailures();
    EXPECT_EQ(failures.empty() ? "(no failure)" : failures[0].strings[1], c.failure);
  }
}

// A reply whose bytes keep coming without a line end is given up when its
// time is used, as a silent one is.
TEST_F(SendMailTest, AReplyTrickledInFailsWithinItsTime) {
  using S = ScriptedSmtpServer;
  sys_setconfignum("SMTPMaxAttempts", 4);
  sys_setconfignum("SMTPDelayPerAttempt", 250);  // a byte comes in every poll of 250 ms
  // Everything succeeds up to the reply to the message. Each dripped byte wakes the wait, so only
  // a deadline fixed at the start of the reply ends it; the text starts like a 250, yet no code is
  // taken before a line end.
  ScriptedSmtpServer server({S::send("220 hi\r\n"), S::line(), S::send("250 ok\r\n"), S::line(),
                             S::send("250 ok\r\n"), S::line(), S::send("250 ok\r\n"), S::line(),
                             S::send("354 go\r\n"), S::data(), S::drip("250 ")});
  usePort(server.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "you@example.com", "s", "body"), 0);
  // Its bound (4 x 250 ms, and a second for the rest), not a speed goal:
  // before, each reply could take hours.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const std::vector<EventRecord> failures = mailFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].strings[1], "sendMail: unexpected reply to end of message (0)");
}

// An address that takes no connection and refuses none is given up after
// the same time as a reply.
TEST_F(SendMailTest, AConnectNeverAnsweredFailsWithinItsTime) {
  vault_test::UnansweredListener listener;
  usePort(listener.port());
  sys_setconfignum("SMTPMaxAttempts", 4);
  sys_setconfignum("SMTPDelayPerAttempt", 250);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com", "ops@example.com", "s", "the body"), 0);
  // The bound, not a speed goal: before, the kernel's retries took minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const std::vector<EventRecord> failures = mailFailures();
  ASSERT_EQ(failures.size(), 1u);
  // 4383, not 4096: no dialogue had begun.
  EXPECT_EQ(failures[0].eventId, 4383u);
}

TEST_F(SendMailTest, LineBreaksInAddressesAndHeadersCannotAddCommands) {
  ScriptedSmtpServer server(ScriptedSmtpServer::dialogue({"250 ok", "250 ok"}));
  usePort(server.port());
  ASSERT_EQ(SendMail::sendMail("127.0.0.1", "me@example.com\r\nRSET", "a@example.com\r\nb@example.com",
                               "hi\r\nBcc: x@example.com", "b"),
            1);
  const std::vector<std::string> lines = server.lines();
  // CR and LF each become a blank, so two blanks stand where the break was and RSET stays part of
  // the address.
  EXPECT_EQ(lines[1], "MAIL FROM:<me@example.com  RSET>");
  // In the recipient list a line break is a separator, so it makes two recipients instead of a new
  // command.
  EXPECT_EQ(lines[2], "RCPT TO:<a@example.com>");
  EXPECT_EQ(lines[3], "RCPT TO:<b@example.com>");
  EXPECT_NE(server.messageData().find("\r\nSubject: hi  Bcc: x@example.com\r\n"), std::string::npos);
}

// Runs of separators count as one, and separators at either end add nothing, so a list of them
// alone gives no recipients.
TEST(MailRecipients, SplitAtCommasAndBlanks) {
  struct Case {
    const char* list;
    std::vector<std::string> recipients;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"a@x", {"a@x"}},
      {"a@x, b@y", {"a@x", "b@y"}},
      {", ,carol", {"carol"}},
      {"a@x b@y,c@z\td@w\r\ne@v", {"a@x", "b@y", "c@z", "d@w", "e@v"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitMailRecipients(c.list), c.recipients) << c.list;
}

TEST(MailSender, TheDefaultAddressNamesProgramComputerAndDomain) {
  const char domain[] = "corp.example";
  // A configured domain comes before the host name's suffix, so the expected address does not
  // depend on the machine's DNS name. sizeof includes the closing zero, which belongs to a REG_SZ
  // value.
  ASSERT_EQ(_WriteRegVal("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "Domain", REG_SZ,
                         reinterpret_cast<const unsigned char*>(domain), sizeof domain),
            1);
  char node[256] = {};
  sys_getnodename(node, sizeof node);
  const std::string computer = node;
  ASSERT_FALSE(computer.empty());
  EXPECT_EQ(mailComputerName(), computer);
  EXPECT_EQ(mailDomainName(), "corp.example");
  // transport_tests is the file name of the running test program, read from /proc/self/exe; under
  // another name this check fails.
  EXPECT_EQ(SendMail::getDefaultEmailFromAddress(), "transport_tests_" + computer + "@corp.example");

  std::string address;
  EXPECT_EQ(SendMail::getEmailFromAddress(address), 1);
  EXPECT_EQ(address, SendMail::getDefaultEmailFromAddress());
}

}  // namespace
