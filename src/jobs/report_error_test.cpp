/*
 * Drives ReportError, AdminAlert and sendByMail with invented run outcomes and checks the places a
 * report can reach: the event log, the network alerts, the mail server and the thread's log. The
 * fixture collects event entries in a memory sink and points the alert library search at a test
 * directory, so a test only sets the configuration it is about and reads the results back
 * afterwards. Settings must be in place before the report runs, since the calls themselves carry
 * nothing but the error, the process text and a success flag or subject. The mail tests talk to
 * local servers, one of them too slow to be waited for.
 */
#include "jobs/report_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "foundation/settings.h"
#include "platform/event_log.h"
#include "tests/support/log_lines.h"
#include "tests/support/smtp_test_servers.h"
#include "tests/support/vault_test_environment.h"
#include "transport/send_mail.h"

namespace {

using platform::EventRecord;
using VaultUtilities::Error;

// The outcome of a run as the execution summary hands it over: the report
// text with the completion line, and what went wrong as causes.
Error failedRun() {
  // The outer error is informational (4097) and its cause an error (4099), so the checks can tell
  // which of the two a channel shows: an alert carries the cause's text, the mail carries both.
  Error error(1, 4097, "Total processing errors  : 1\nProcess Completed with Errors");
  error.addChildError(Error(1, 4099, "pool file 17 is missing"));
  return error;
}

// A file that does not exist reads as an empty string, so alertsSent() gives "" when no alert was
// written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A test may call this again to replace the directory chosen in SetUp(), as the missing-library
// test does.
void alertLibraryFrom(const std::string& directory) {
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", directory.c_str());
}

class ReportErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_event_sink(sink);
    alertLibraryFrom(vault_test::standin_dir());
    // 20 attempts of 250 ms leave a reply up to 5 seconds. The greeting test lowers this to 4
    // attempts, one second, to check the bound itself.
    sys_setconfignum("SMTPMaxAttempts", 20);
    sys_setconfignum("SMTPDelayPerAttempt", 250);
  }
  void TearDown() override {
    // Without a sink, entries go to the event log file, which the file test below relies on when
    // it makes the same call.
    platform::set_event_sink(nullptr);
  }

  // Keeps the order of logging, which the checks by index depend on. The source separates the
  // run's own entries from those written under "Sendmail".
  std::vector<EventRecord> entriesOf(const std::string& source) const {
    std::vector<EventRecord> found;
    for (const EventRecord& r : sink->records()) {
      if (r.source == source) found.push_back(r);
    }
    return found;
  }

  // Runs `report` and gives what it logged to the thread's log.
  template <class F>
  static std::string logged(F report) {
    ::testing::internal::CaptureStdout();
    // Only output of this call is captured; whatever the set-up printed earlier stays out of the
    // comparison.
    report();
    return vault_test::withoutLogPrefixes(::testing::internal::GetCapturedStdout());
  }

  // The file grows during a test, so later checks count all alerts sent so far, not just those of
  // the last report.
  static std::string alertsSent() { return readFile(vault_test::root() + "/netapi32-alerts.txt"); }

  std::shared_ptr<platform::MemoryEventSink> sink = std::make_shared<platform::MemoryEventSink>();
};

// The run's entry comes before its cause, and the entry type follows the message number: 4097 is
// logged as information, 4099 as an error. A failing ASSERT leaves only this helper, not the
// calling test; here it keeps the indexed reads below from running past a short list.
void checkRunEndEntries(const std::vector<EventRecord>& records) {
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "qopoolop");
  EXPECT_EQ(records[0].eventId, 4097u);
  EXPECT_EQ(records[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(records[0].strings,
            (std::vector<std::string>{"QOLT", "Total processing errors  : 1\nProcess Completed with Errors"}));
  EXPECT_EQ(records[1].source, "qopoolop");
  EXPECT_EQ(records[1].eventId, 4099u);
  EXPECT_EQ(records[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[1].strings, (std::vector<std::string>{"QOLT", "pool file 17 is missing"}));
}

TEST_F(ReportErrorTest, TheEndOfAFailedRunIsInTheEventLogWithItsCauses) {
  // Mail on failure is on by default, so it is switched off to leave the event log as the only
  // output.
  sys_setconfignum("MailOnFailure", 0);
  ReportError(failedRun(), "qopoolop/verify/17", false);
  checkRunEndEntries(sink->records());
}

TEST_F(ReportErrorTest, TheEndOfAFailedRunIsInTheEventLogFile) {
  platform::set_event_sink(nullptr);
  sys_setconfignum("MailOnFailure", 0);
  ReportError(failedRun(), std::string("qopoolop/verify/17"), false);
  checkRunEndEntries(platform::read_event_file(platform::event_log_file()));
}

TEST_F(ReportErrorTest, ASuccessfulRunWithDefaultSettingsWritesOnlyTheEventEntry) {
  const std::string log = logged([] { ReportError(Error(1, 4097, "Process Completed"), "qocopy/all", true); });
  // An empty log also shows that no mail was attempted: with no server configured, an attempt
  // would have logged the invalid settings, as the next test shows.
  EXPECT_EQ(log, "");
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].strings[1], "Process Completed");
  EXPECT_EQ(alertsSent(), "");
}

TEST_F(ReportErrorTest, AFailedRunWithoutAServerLogsTheInvalidSettings) {
  sys_setconfigstr("ErrorsTo", "ops@example.com");
  const std::string log = logged([] { ReportError(failedRun(), "qopoolop/verify/17", false); });
  EXPECT_NE(log.find("QOLT-E-0003 Invalid e-mail notification settings server='', recipient='ops@example.com'"),
            std::string::npos)
      << log;
  EXPECT_EQ(sink->records().size(), 2u);  // the run's entries, nothing about mail
}

TEST_F(ReportErrorTest, ALongProcessTextIsCut) {
  sys_setconfignum("MailOnFailure", 0);
  const std::string process(300, 'p');
  ReportError(Error(1, 4099, "x"), process, false);
  ASSERT_EQ(sink->records().size(), 1u);
  // 251 characters and three dots make 254, just below the limit of 255. The text has no "/", so
  // the whole of it becomes the event source.
  EXPECT_EQ(sink->records()[0].source, std::string(251, 'p') + "...");
}

TEST_F(ReportErrorTest, AFailedRunAlertsEveryRecipient) {
  sys_setconfignum("MailOnFailure", 0);
  sys_setconfignum("AlertOnError", 1);
  sys_setconfigstr("AlertsTo", "alice, bob");

  ReportError(failedRun(), "qopoolop/verify/17", false);
  const std::string alerts = alertsSent();
  // The alert quotes the cause and leaves out the outer report text. The separators of the process
  // text become blanks, with one more after the last part.
  EXPECT_EQ(occurrences(alerts,
                        "An error or unusual condition has occurred:\n"
                        "QOLT-I-0001 pool file 17 is missing\n"
                        "\nduring the following Tarnex process:\nqopoolop verify 17 \n"),
            2u)
      << alerts;
  // The first alert starts the file and the second starts a new line, so both the order and the
  // trimming of the blank before "bob" are checked.
  EXPECT_EQ(alerts.rfind("alice\t", 0), 0u);
  EXPECT_NE(alerts.find("\nbob\t"), std::string::npos);

  // Each alert's text is in the event log as well.
  std::vector<std::string> alertEntries;
  for (const EventRecord& r : entriesOf("qopoolop")) {
    // 15 characters are just enough for "Alert to alice:"; the shorter name lets the first letter
    // of the alert text through, hence "Alert to bob: A".
    if (r.strings[1].rfind("Alert to ", 0) == 0) alertEntries.push_back(r.strings[1].substr(0, 15));
  }
  EXPECT_EQ(alertEntries, (std::vector<std::string>{"Alert to alice:", "Alert to bob: A"}));

  // A successful run alerts nobody; AdminAlert alerts whatever the outcome.
  ReportError(Error(1, 4097, "Process Completed"), "qopoolop/verify/17", true);
  EXPECT_EQ(occurrences(alertsSent(), "An error"), 2u);
  // Empty and blank items in the list are skipped, so the count rises by exactly one, from 2 to 3.
  sys_setconfigstr("AlertsTo", ", ,carol");
  VaultUtilities::AdminAlert(Error(1, 4097, "Process Completed"), "qopoolop");
  EXPECT_EQ(occurrences(alertsSent(), "An error"), 3u);
  EXPECT_NE(alertsSent().find("\ncarol\t"), std::string::npos);
}

TEST_F(ReportErrorTest, AMissingAlertLibraryIsReportedAndSkipped) {
  const std::string empty = vault_test::root() + "/no-libraries-here";
  vault_test::make_dirs(empty);
  // The directory exists but holds no library, so the load fails while the rest of the report must
  // go on.
  alertLibraryFrom(empty);
  sys_setconfignum("MailOnFailure", 0);
  sys_setconfignum("AlertOnError", 1);
  sys_setconfigstr("AlertsTo", "alice");

  const std::string log = logged([] { ReportError(failedRun(), "qopoolop/verify/17", false); });
  EXPECT_NE(log.find("QOLT-W-0002 Network alerts are not sent: NETAPI32.DLL did not load"), std::string::npos) << log;
  EXPECT_EQ(alertsSent(), "");
  const std::vector<EventRecord> entries = entriesOf("qopoolop");
  ASSERT_EQ(entries.size(), 3u);  // the run, its cause, the alert's text
  EXPECT_EQ(entries[2].strings[1].rfind("Alert to alice: An error or unusual condition has occurred:\n", 0), 0u);
}

TEST_F(ReportErrorTest, AFailedRunIsMailedToARealServer) {
  vault_test::RealSmtpServer server;
  sys_setconfignum("SMTPPort", static_cast<unsigned>(server.port()));
  sys_setconfigstr("SMTPServer", "127.0.0.1");
  sys_setconfigstr("ErrorsTo", "ops@example.com,boss@example.com");

  ReportError(failedRun(), "qopoolop/verify/17", false);
  const std::vector<std::string> messages = server.messages();
  // Two recipients share one message; both are named in its envelope, checked below.
  ASSERT_EQ(messages.size(), 1u);
  const std::string& m = messages[0];
  EXPECT_NE(m.find("\nSubject: FAILURE: qopoolop verify 17\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\nX-RcptTo: ops@example.com, boss@example.com\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\nX-MailFrom: " + SendMail::getDefaultEmailFromAddress() + "\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\nDate and Time: "), std::string::npos) << m;
  EXPECT_NE(m.find("\nTarnex Software Keldmoor:   " + mailComputerName() + "." + mailDomainName() + "\n"),
            std::string::npos)
      << m;
  // The process text is split at its first "/": the program goes to the application line, the rest
  // to the parameters. The cause is printed before the report text.
  EXPECT_NE(m.find("\nApplication:   qopoolop\nParameters:    verify 17\n\nMessage:\n"
                   "QOLT-I-0001 pool file 17 is missing\n\n"
                   "Total processing errors  : 1\nProcess Completed with Errors"),
            std::string::npos)
      << m;
  // A failed delivery would have left an entry under this source, as the test after this one
  // shows.
  EXPECT_TRUE(entriesOf("Sendmail").empty());

  // A success is mailed only when asked for.
  ReportError(Error(1, 4097, "Process Completed"), "qocopy", true);
  EXPECT_EQ(server.messages().size(), 1u);
  sys_setconfignum("MailOnSuccess", 1);
  ReportError(Error(1, 4097, "Process Completed"), "qocopy", true);
  const std::vector<std::string> after = server.messages();
  ASSERT_EQ(after.size(), 2u);
  // Either position is accepted, so the check does not depend on the order in which the server
  // lists its messages. Without parameters the subject ends in a blank.
  EXPECT_EQ(after[0].find("Subject: SUCCESS: qocopy \n") != std::string::npos ||
                after[1].find("Subject: SUCCESS: qocopy \n") != std::string::npos,
            true);
}

TEST_F(ReportErrorTest, AMailThatCannotBeSentIsInTheEventLog) {
  sys_setconfignum("SMTPPort", static_cast<unsigned>(vault_test::free_loopback_port()));
  sys_setconfigstr("SMTPServer", "127.0.0.1");
  sys_setconfigstr("ErrorsTo", "ops@example.com");

  ReportError(failedRun(), "qopoolop/verify/17", false);
  const std::vector<EventRecord> sendmail = entriesOf("Sendmail");
  ASSERT_EQ(sendmail.size(), 1u);
  EXPECT_EQ(sendmail[0].eventId, 4383u);
  const std::vector<EventRecord> run = entriesOf("qopoolop");
  // The run, its cause and then the failed mail, which is reported under the run's own source in
  // addition to the "Sendmail" entry. The failure does not reach the caller as an exception.
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run[2].eventId, 4103u);
  EXPECT_EQ(run[2].strings, (std::vector<std::string>{"SYST", "Unable to send SMTP mail containing status messages."}));
}

// The end-of-run report of every job: a server that drips its greeting
// holds it no longer than a reply's time.
TEST_F(ReportErrorTest, AGreetingTrickledInFailsTheMailWithinItsTime) {
  using S = vault_test::ScriptedSmtpServer;
  // The greeting arrives bit by bit, so a time limit that began anew with each piece received
  // would hold the report far longer than the bound checked below.
  S server({S::drip("220 ")});
  sys_setconfignum("SMTPPort", static_cast<unsigned>(server.port()));
  sys_setconfignum("SMTPMaxAttempts", 4);
  sys_setconfignum("SMTPDelayPerAttempt", 250);
  sys_setconfigstr("SMTPServer", "127.0.0.1");
  sys_setconfigstr("ErrorsTo", "ops@example.com");

  const auto start = std::chrono::steady_clock::now();
  ReportError(failedRun(), "qopoolop/verify/17", false);
  // Its bound (4 x 250 ms, and a second for the rest), not a speed goal.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const std::vector<EventRecord> sendmail = entriesOf("Sendmail");
  ASSERT_EQ(sendmail.size(), 1u);
  EXPECT_EQ(sendmail[0].strings[1], "sendMail: unexpected message from SMTP server (0)");
  const std::vector<EventRecord> run = entriesOf("qopoolop");
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run[2].strings, (std::vector<std::string>{"SYST", "Unable to send SMTP mail containing status messages."}));
}

TEST_F(ReportErrorTest, SendByMailMailsOnlyWhenAMailSettingIsSet) {
  vault_test::RealSmtpServer server;
  sys_setconfignum("SMTPPort", static_cast<unsigned>(server.port()));
  sys_setconfigstr("SMTPServer", "localhost");
  sys_setconfigstr("ErrorsTo", "ops@example.com");

  sendByMail(Error(1, 4099, "replication stalled"), "qorepl/base", "Replication status");
  // There is no success flag here, and both mail settings default to 0 for this call, so only the
  // event entry is written.
  EXPECT_TRUE(server.messages().empty());
  EXPECT_EQ(entriesOf("qorepl").size(), 1u);

  sys_setconfignum("MailOnSuccess", 1);
  sendByMail(Error(1, 4099, "replication stalled"), "qorepl/base", "Replication status");
  const std::vector<std::string> messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("\nSubject: Replication status\n"), std::string::npos) << messages[0];
  // Unlike the run report, this mail keeps the process text whole in the application line and has
  // no parameters line, while the event source is still its first part, "qorepl".
  EXPECT_NE(messages[0].find("\nApplication:   qorepl/base\n\n\nMessage:\nQOLT-E-0003 replication stalled\n"),
            std::string::npos)
      << messages[0];
}

}  // namespace
