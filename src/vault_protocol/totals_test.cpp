/*
 * Exercises the totals table, the fixed totals report and the processor time functions through
 * their public calls. Printed output is captured from standard output and compared as whole lines,
 * so column widths and order count as well. Mail goes to a test server on the local machine, and a
 * fake clock replaces the process clock to reach wraps and failures that real time would not give.
 */
#include "vault_protocol/totals.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "logging/message_catalog.h"
#include "tests/support/log_lines.h"
#include "tests/support/smtp_test_servers.h"

namespace {

constexpr int kBackup = 11;  // "BKUP"

// The writing has to happen inside the callback, between the start and the end of the capture.
// Captures cannot be nested.
std::string logged(const std::function<void()>& write) {
  testing::internal::CaptureStdout();
  write();
  return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
}

TEST(VTotals, SlotsAreTakenOnceAndFreedByRemove) {
  VTotals totals;
  EXPECT_EQ(totals.InitTotal(3, "a", 0, VBigInt(5)), 1);
  // The refused call must leave the first owner's value 5 in place, which the next line checks.
  EXPECT_EQ(totals.InitTotal(3, "b", 0, VBigInt(6)), -1);
  EXPECT_EQ(totals.GetTotal(3), VBigInt(5));
  EXPECT_EQ(totals.RemoveTotal(3), 1);
  EXPECT_EQ(totals.RemoveTotal(3), -1);
  EXPECT_EQ(totals.SetTotal(3, VBigInt(1)), -1);
  EXPECT_EQ(totals.InitTotal(3, "b", 0, VBigInt(6)), 1);
  EXPECT_EQ(totals.GetTotal(3), VBigInt(6));

  // Index 16 and negative indexes are refused by every operation.
  for (int index : {16, -1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(totals.InitTotal(index, "x", 0, VBigInt()), -1);
    EXPECT_EQ(totals.SetTotal(index, VBigInt(1)), -1);
    EXPECT_EQ(totals.AddToTotal(index, VBigInt(1)), -1);
    EXPECT_EQ(totals.SubtractToTotal(index, VBigInt(1)), -1);
    EXPECT_EQ(totals.IncrementTotal(index), -1);
    EXPECT_EQ(totals.DecrementTotal(index), -1);
    EXPECT_EQ(totals.RemoveTotal(index), -1);
    EXPECT_EQ(totals.GetTotal(index), VBigInt());
  }
  EXPECT_EQ(totals.InitTotal(15, "last", 0, VBigInt()), 1);
}

TEST(VTotals, ArithmeticCarriesAndWrapsAt64Bits) {
  VTotals totals;
  // 4294967295 fills the low 32 bits, so adding one has to carry into the high half, and taking it
  // away has to borrow back.
  ASSERT_EQ(totals.InitTotal(0, "n", 0, VBigInt(4294967295u)), 1);
  EXPECT_EQ(totals.IncrementTotal(0), 1);
  EXPECT_EQ(totals.GetTotal(0).GetInt64(), 4294967296LL);
  EXPECT_EQ(totals.DecrementTotal(0), 1);
  EXPECT_EQ(totals.GetTotal(0).GetInt64(), 4294967295LL);

  ASSERT_EQ(totals.InitTotal(1, "zero", 0, VBigInt()), 1);
  // Totals are signed: one below zero is -1, with no stop at zero.
  EXPECT_EQ(totals.DecrementTotal(1), 1);
  EXPECT_EQ(totals.GetTotal(1).GetInt64(), -1);
  EXPECT_EQ(totals.IncrementTotal(1), 1);
  EXPECT_EQ(totals.GetTotal(1).GetInt64(), 0);

  // Low word first, so this is INT64_MAX. Adding 2 wraps to INT64_MIN + 1, and subtracting 3 wraps
  // back to INT64_MAX - 1.
  ASSERT_EQ(totals.InitTotal(2, "max", 0, VBigInt(0xFFFFFFFFu, 0x7FFFFFFFu)), 1);
  EXPECT_EQ(totals.AddToTotal(2, VBigInt(2)), 1);
  EXPECT_EQ(totals.GetTotal(2).GetInt64(), INT64_MIN + 1);
  EXPECT_EQ(totals.SubtractToTotal(2, VBigInt(3)), 1);
  EXPECT_EQ(totals.GetTotal(2).GetInt64(), INT64_MAX - 1);
}

TEST(VTotals, PrintTotalsWritesUsedSlotsInIndexOrder) {
  VTotals totals;
  // Slot 5 is filled before slot 1, yet slot 1 must print first. Slot 2 is removed again and must
  // not appear at all. Each line is the 12-character label followed by the number right-aligned in
  // 15 columns.
  totals.InitTotal(5, "bytes read  ", 1, VBigInt(1536u));
  totals.InitTotal(1, "files read  ", 0, VBigInt(1234567u));
  totals.InitTotal(2, "gone        ", 0, VBigInt(1u));
  totals.RemoveTotal(2);
  int result = 0;
  EXPECT_EQ(logged([&] { result = totals.PrintTotals(kBackup, nullptr); }),
            "BKUP-I-0000 files read        1,234,567\n"
            "BKUP-I-0000 bytes read            1,536 (1.5 KB)\n");
  EXPECT_EQ(result, 1);
}

TEST(VTotals, MailTotalsReachesARealServer) {
  vault_test::RealSmtpServer server;
  // The settings must be in place before `MailTotals`, which looks up the server name at the time
  // of the call.
  sys_setconfignum("SMTPPort", static_cast<unsigned>(server.port()));
  sys_setconfigstr("SMTPServer", "127.0.0.1");
  VTotals totals;
  totals.InitTotal(0, "copied ", 1, VBigInt(3u * 1024 * 1024));
  totals.InitTotal(7, "failed ", 0, VBigInt(2));

  ASSERT_EQ(totals.MailTotals("Pool totals", "ops@example.com"), 1);
  const std::vector<std::string> messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& m = messages[0];
  EXPECT_NE(m.find("Subject: Pool totals"), std::string::npos) << m;
  EXPECT_NE(m.find("X-RcptTo: ops@example.com"), std::string::npos) << m;
  // The body starts after the first blank line of the message.
  const std::string body = m.substr(m.find("\n\n") + 2);
  // Each total ends with a line break, so trailing line ends are cut before the comparison. Slot 0
  // shows its unit (3 x 1048576 = 3,145,728 bytes, 3.0 MB); slot 7 was set up without one.
  EXPECT_EQ(body.substr(0, body.find_last_not_of("\r\n") + 1),
            "copied       3,145,728 (3.0 MB)\nfailed               2");
}

// `MailTotals` makes no check of its own on the server name; the 0 is the mail function's result
// passed on.
TEST(VTotals, MailTotalsWithoutAServerSendsNothing) {
  VTotals totals;
  totals.InitTotal(0, "x", 0, VBigInt(1));
  EXPECT_EQ(totals.MailTotals("s", "ops@example.com"), 0);
}

TEST(Totals, TskTotalsWritesTheCatalogLinesInItsOrder) {
  // The counters that are not printed get 99, 98 and 97, values no expected line contains, so
  // printing one by mistake would show. The deltized size, 5 x 1073741824, does not fit in 32
  // bits. In the output the message number is the id less 4096: 4116 appears as 0020.
  Totals t;
  t.examined = 12;
  t.errors = 1;
  t.skipped = 99;
  t.filtered = 3;
  t.filesProcessed = 7;
  t.directoriesProcessed = 2;
  t.deleted = 98;
  t.originalBytes = 1536;
  t.deltizedBytes = 5LL * 1024 * 1024 * 1024;
  t.compressedBytes = 0;
  t.streams = 97;
  Totals copy = t;
  int result = 0;
  EXPECT_EQ(logged([&] { result = tsk_totals(kBackup, nullptr, copy); }),
            "BKUP-I-0020 total files/directories examined      12\n"
            "BKUP-I-0022 total processing errors                1\n"
            "BKUP-I-0021 total files filtered                   3\n"
            "BKUP-I-0023 total directories processed            2\n"
            "BKUP-I-0024 total files processed                  7\n"
            "BKUP-I-0025 total original bytes               1,536 (1.5 KB)\n"
            "BKUP-I-0026 total deltized bytes       5,368,709,120 (5.0 GB)\n"
            "BKUP-I-0027 total compressed bytes                 0 (0 bytes)\n");
  EXPECT_EQ(result, 1);
}

std::uint32_t g_now = 0;
bool g_available = true;
// Stores the time even when it reports failure, so the failure checks below also show that the
// value does not reach the caller's mark.
bool fakeClock(std::uint32_t* ms) {
  *ms = g_now;
  return g_available;
}

TEST(ProcessorTime, CalcGivesTenthsTruncatedAndSurvivesAWrap) {
  setProcessClockForTesting(fakeClock);
  // Worked through: 123456 - 5 = 123451 ms gives 1234 tenths. From 0xFFFFFF00 to 0xF0 is 256 + 240
  // = 496 ms, which gives 4. In the last case multiplying by 10 before dividing would overflow 32
  // bits.
  struct Case {
    std::uint32_t start, end, tenths;
  } cases[] = {
      {1000, 1199, 1},                // 199 ms
      {1000, 1000, 0},
      {0, 99, 0},
      {5, 123456, 1234},
      {0xFFFFFF00u, 0x000000F0u, 4},  // 496 ms across the wrap
      {0, 0xFFFFFFFFu, 42949672},     // no overflow in the scaling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    g_now = c.start;
    // A value that is no case's start, so a mark that was never written is noticed.
    std::uint32_t mark = 7;
    ASSERT_EQ(tsk_markCPU(&mark), 1);
    EXPECT_EQ(mark, c.start);
    g_now = c.end;
    ASSERT_EQ(tsk_calcCPU(&mark), 1);
    EXPECT_EQ(mark, c.tenths);
  }
  g_available = false;
  std::uint32_t mark = 33;
  EXPECT_EQ(tsk_markCPU(&mark), 0);
  EXPECT_EQ(tsk_calcCPU(&mark), 0);
  EXPECT_EQ(mark, 33u);
  g_available = true;
  // Puts the process clock back, which the next test depends on.
  setProcessClockForTesting(nullptr);
}

// Checks the results alone, since the processor time used between the two calls differs from run
// to run.
TEST(ProcessorTime, TheRealClockIsReadable) {
  std::uint32_t mark = 0;
  ASSERT_EQ(tsk_markCPU(&mark), 1);
  ASSERT_EQ(tsk_calcCPU(&mark), 1);
}

}  // namespace
