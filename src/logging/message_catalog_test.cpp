/*
 * Checks how a module number, an id and one argument become a log line, mostly through msg_id2str,
 * which returns the text without writing it. The tests that write lines capture stdout and strip
 * the log prefixes before comparing. The catalog's host texts and cancel flags belong to the whole
 * process, so order matters: the cancel test needs a process in which nothing has cancelled yet,
 * and once host texts were installed, even if cleared since, msg_putShowText declines every line.
 */
#include "logging/message_catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "logging/log_show.h"
#include "logging/message_table.h"
#include "tests/support/log_lines.h"

namespace {

using messages::MessageArgument;

// Packs a number into the pointer-sized untyped argument; the text's own directive then decides
// whether it is read as a number or as a string address.
const void* numberArg(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

// Also checks that the returned length matches the text. A null `severity` leaves the text's own
// letter in place.
std::string id2str(int module, int id, const MessageArgument& argument, char* severity = nullptr) {
  std::string text;
  const int length = msg_id2str(text, module, id, argument, severity);
  EXPECT_EQ(static_cast<std::size_t>(length), text.size());
  return text;
}

// Lets string literals and packed numbers be passed directly, by the untyped route that the const
// void* overload of msg_id2str takes.
std::string id2str(int module, int id, const void* argument) {
  return id2str(module, id, MessageArgument::untyped(argument));
}

TEST(MessageCatalog, FillsCodeAndArgument) {
  struct Case {
    int module;
    int id;
    MessageArgument argument;
    const char* line;
  };
  // The printed number is part of the text, not computed from the id: 4104 shows 0008 and 4109
  // shows 0013, both 4096 lower, yet 16385 shows 1111 in the severity test. For the 32-bit rows,
  // 0x100000200 keeps only 0x200, which is 512, and 0xFFFFFFFF read as signed gives -1.
  const Case cases[] = {
      {84, 4104, MessageArgument::untyped("a : b"), "DIVA-E-0008 a : b"},
      // The argument of a substituted text is not interpreted.
      {43, 4383, MessageArgument::untyped("x%dy"), "SYST-E-0287 failure sending mail to x%dy"},
      {39, 4109, MessageArgument::untyped(numberArg(512)), "LOGS-F-0013 error allocating memory 512 bytes"},
      // A third "%s" stays as written.
      {39, 4318, MessageArgument::untyped("a"), "LOGS-I-0222 a compared to %s"},
      {0, 4099, MessageArgument::untyped("disk full"), "NONE-E-0003 disk full"},
      {54, 4293, MessageArgument::untyped("X"), "POOL-F-0197 corruption detected in full paths tablX-E-0197"},
      {1, 4099, MessageArgument::untyped(nullptr), "QOLT-E-0003 (null)"},
      {78, 4097, MessageArgument::untyped("x"), "FLM -I-0001 x"},
      // 32-bit directives take the low 32 bits; %I64d the whole value.
      {1, 4109, MessageArgument::number(0x100000200ull), "QOLT-F-0013 error allocating memory 512 bytes"},
      {1, 4473, MessageArgument::number(0x100000005ull),
       "QOLT-W-0377 Client requested on operation with invalid item. id is 4294967301"},
      {1, 4209, MessageArgument::untyped(numberArg(0xFFFFFFFFu)), "QOLT-E-0113 invalid SIDF data bytes (-1)"},
      {68, 4390, MessageArgument::number(0xAB), "SCSI-E-0294 scsi 'No Sense' device error: 0x00AB"},
      {34, 4427, MessageArgument::number(5), "SOCK-E-0331 invalid packet type received /0x05/"},
      // Typed arguments are shown as what they are, whatever the directive.
      {39, 4099, MessageArgument::number(42), "LOGS-E-0003 42"},
      {39, 4109, MessageArgument::text("lots of"), "LOGS-F-0013 error allocating memory lots of bytes"},
      // Module numbers outside the table.
      {98, 4099, MessageArgument::untyped("x"), "\?\?\?\?-E-0003 x"},
      {-1, 4099, MessageArgument::untyped("x"), "\?\?\?\?-E-0003 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(id2str(c.module, c.id, c.argument), c.line);
  }
}

TEST(MessageCatalog, ModuleCodes) {
  // Codes are four characters wide, padded with blanks where shorter. 98 is unknown although 84
  // and 101 are known, so a range check could not replace the lookup.
  EXPECT_STREQ(msg_mod2str(0), "NONE");
  EXPECT_STREQ(msg_mod2str(84), "DIVA");
  EXPECT_STREQ(msg_mod2str(82), "SS  ");
  EXPECT_STREQ(msg_mod2str(101), "UPDT");
  EXPECT_STREQ(msg_mod2str(98), "????");
  EXPECT_STREQ(msg_mod2str(102), "????");
}

TEST(MessageCatalog, SeverityLetterIsSettled) {
  struct Case {
    char given;
    int id;
    char settled;
    const char* line;
  };
  const Case cases[] = {
      {'W', 4099, 'W', "LOGS-W-0003 x"},  // the caller's E, F, I, W wins
      {'F', 4097, 'F', "LOGS-F-0001 x"},
      {'\0', 4099, 'E', "LOGS-E-0003 x"},  // any other letter learns the text's
      {'S', 4161, 'E', "LOGS-E-0065 error deleting file x"},
      {'T', 4275, 'S', "LOGS-S-0179 Vault completed successfully"},
      {'?', 16385, 'T', "LOGS-T-1111 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The letter is read and written through the pointer, so each row works on its own copy.
    char letter = c.given;
    EXPECT_EQ(id2str(39, c.id, MessageArgument::untyped("x"), &letter), c.line);
    EXPECT_EQ(letter, c.settled);
  }
}

// Lines of the library's texts of the usual form are put together from
// pieces found once for all texts (msg_showText); msg_id2str fills a copy of
// the text as it always has. Every text gives both the same line and letter.
TEST(MessageCatalog, PreparedTextsGiveTheLinesOfTheGeneralPath) {
  // The "%s" inside the first argument would show up a second round of formatting, the number does
  // not fit 32 bits, and the null must print as "(null)" on both paths.
  const MessageArgument arguments[] = {MessageArgument::untyped("a%sb"), MessageArgument::number(4294967301ull),
                                       MessageArgument::untyped(nullptr)};
  for (const messages::TextEntry& entry : messages::libraryTexts()) {
    if (std::strlen(entry.standard) > 127) continue;  // msg_id2str cuts its texts there
    // 'W' overrides the text's letter, while '\0' and 'S' are both replaced by it.
    for (char given : {'\0', 'W', 'S'}) {
      for (const MessageArgument& argument : arguments) {
        char general = given;
        char prepared = given;
        EXPECT_EQ(msg_showText(39, static_cast<int>(entry.id), argument, &prepared),
                  id2str(39, static_cast<int>(entry.id), argument, &general))
            << entry.id;
        EXPECT_EQ(prepared, general) << entry.id;
      }
    }
  }
}

TEST(MessageCatalog, UnknownIdsGiveTheFallbackError) {
  const std::string fallback = "Unable to load string resource with ID = #";
  // The fallback text has a slot for the module code only, so the argument "x" appears nowhere in
  // the line.
  for (int id : {4999, 4105, 4288, 4436, 4095, 4487, 16388, -1}) {
    SCOPED_TRACE(id);
    char letter = 'S';
    EXPECT_EQ(id2str(39, id, MessageArgument::untyped("x"), &letter),
              "LOGS-E-0003 " + fallback + std::to_string(id) + " due to the system error = #1814");
    EXPECT_EQ(letter, 'E');
  }
  char letter = 'W';
  // The twelve characters are the code, letter, number and blank: the caller's W replaces the
  // fallback's E as in a normal text.
  EXPECT_EQ(id2str(39, 4999, MessageArgument::untyped("x"), &letter).substr(0, 12), "LOGS-W-0003 ");
}

TEST(MessageCatalog, ShowWritesTheLine) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(msg_show(nullptr, 84, 4104, "a : b", nullptr), 1);
  // Module 0: no code, letter or number; the rest takes the argument alone.
  msg_show(nullptr, 0, 4099, "disk full", nullptr);
  // Module 0 drops the text up to and including its first blank, so the number fills the only
  // directive left.
  msg_show(nullptr, 0, 4109, numberArg(512), nullptr);
  // Only printf results are cut, at 2,047 characters.
  const std::string longText(5000, 'z');
  // This line goes through formatText and is cut. The next one is too long for the 512-character
  // buffer of msg_appendShowText, so it takes the general path, where plain substitution appends
  // the argument whole.
  msg_show(nullptr, 0, 4099, longText.c_str(), nullptr);
  msg_show(nullptr, 1, 4135, longText.c_str(), nullptr);
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()),
            "DIVA-E-0008 a : b\ndisk full\nerror allocating memory 512 bytes\n" + longText.substr(0, 2047) +
                "\nQOLT-E-0039 error parsing " + longText + "\n");
}

TEST(MessageCatalog, LogShowNullRouteGoesThroughTheCatalog) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(log_showEx(nullptr, 1, 4097, "x"), 1);
  EXPECT_EQ(log_showEx(nullptr, 1, 16385, "x"), 0);  // trace messages are gated
  // The value must keep its upper half on the way through log_show; cut to 32 bits it would print
  // as 5.
  EXPECT_EQ(log_show(nullptr, 1, 4473, 0x100000005ull), 1);
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()),
            "QOLT-I-0001 x\nQOLT-W-0377 Client requested on operation with invalid item. id is 4294967301\n");
}

TEST(MessageCatalog, HostTextsComeFirst) {
  // The host's 4099 hides the library's text of that id, while 5000 and 5001 exist only here.
  msg_setHostTexts({{4099, "%s-W-0099 host %s"}, {5000, "%s-I-0500 item %I64d"}, {5001, "[%s] %s"}});
  char letter = '\0';
  EXPECT_EQ(id2str(39, 4099, MessageArgument::untyped("x"), &letter), "LOGS-W-0099 host x");
  EXPECT_EQ(letter, 'W');
  // 1 << 40 needs more than 32 bits, which shows that the Windows directive %I64d was given a
  // 64-bit standard form.
  EXPECT_EQ(id2str(39, 5000, MessageArgument::number(1ull << 40)), "LOGS-I-0500 item 1099511627776");
  EXPECT_EQ(id2str(39, 4097, "y"), "LOGS-I-0001 y");  // the library's text where the host has none
  // A text without "%s-" has no letter; the first directive takes the module code.
  letter = 'E';
  EXPECT_EQ(id2str(39, 5001, MessageArgument::untyped("z"), &letter), "[LOGS] z");
  EXPECT_EQ(letter, '\0');

  // A malformed table is refused whole.
  for (const char* bad : {"%s-E-0001 %n", "%s-E-0001 %d %d", "%s-E-0001 %*d", "%s-E-0001 %ls", "%s-E-0001 \n",
                          "%d first", "%s-E-0001 %1234d", "%s-E-0001 %"}) {
    SCOPED_TRACE(bad);
    // The good 4097 is checked before the bad 4098, as the map is ordered by id, yet must not be
    // installed: the new table is stored only after all its texts pass.
    EXPECT_THROW(msg_setHostTexts({{4097, "%s-I-0001 fine %s"}, {4098, bad}}), std::invalid_argument);
  }
  // The table from the start of the test is still in force after the refusals.
  EXPECT_EQ(id2str(39, 4099, "x"), "LOGS-W-0099 host x");

  // Later tests in this process expect the library's texts, so the host's must not stay installed.
  msg_clearHostTexts();
  EXPECT_EQ(id2str(39, 4099, "x"), "LOGS-E-0003 x");
  EXPECT_NE(id2str(39, 5000, "x").find("Unable to load string resource with ID = #5000"), std::string::npos);
}

TEST(MessageCatalog, CancelRequestsStay) {
  // Holds only before the first cancel; no function resets the flags, so tests that need an
  // uncancelled process must run earlier.
  EXPECT_EQ(msg_status(0, 0, 0), 1);
  EXPECT_EQ(msg_status(1, 0, 0), 1);
  msg_cancel();
  EXPECT_EQ(msg_status(0, 0, 0), 0);
  EXPECT_EQ(msg_status(2, 0, 0), 0);
  msg_setConsoleInterrupt();
  EXPECT_EQ(msg_status(1, 0, 0), 0);
}

TEST(MessageCatalog, ModuleInstanceIsTheSharedLibrary) {
  HMODULE module = getModuleInstance();
  ASSERT_NE(module, nullptr);
  // The handle is found once and kept in a function static, so repeated calls agree.
  EXPECT_EQ(module, getModuleInstance());
}

}  // namespace
