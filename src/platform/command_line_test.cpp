#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* line;
  Args expected;
};

TEST(CommandLine, SplitsByWindowsRules) {
  const SplitCase cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog\t a  \t b  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" /s", {"C:\\Program Files\\x.exe", "/s"}},
      {"C:\\dir\\\"odd\" x", {"C:\\dir\\odd", "x"}},  // no escapes in the program name
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \\\"a", {"p", "\"a"}},                 // \" -> "
      {"p \\\\\"a b\"", {"p", "\\a b"}},         // \\" -> \ and a quote
      {"p \\\\\\\"a", {"p", "\\\"a"}},           // \\\" -> \"
      {"p a\\\\b c\\", {"p", "a\\\\b", "c\\"}},  // backslashes not before a quote are plain
      {"p \"\"", {"p", ""}},
      {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},    // "" inside quotes
      {"p \"a\"\"b c\"", {"p", "a\"b c"}},       // ... and the quoted part goes on
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"regedit.exe /e \"C:\\b k\\regbackup.reg\" HKEY_LOCAL_MACHINE\\SOFTWARE",
       {"regedit.exe", "/e", "C:\\b k\\regbackup.reg", "HKEY_LOCAL_MACHINE\\SOFTWARE"}},
      {"", {}},
      {"   ", {}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(c.expected, platform::split_command_line(c.line)) << c.line;
}

TEST(CommandLine, QuotingRoundTrips) {
  const Args args = {"C:\\Program Files\\prog.exe", "plain", "two words", "", "quote\"inside", "tail\\",
                     "tail space\\", "a\\\\\"b", "\t", "$(id);ls|sh"};
  EXPECT_EQ(args, platform::split_command_line(platform::join_command_line(args)));
  EXPECT_EQ("plain", platform::quote_command_line_argument("plain"));
  EXPECT_EQ("\"a b\\\\\"", platform::quote_command_line_argument("a b\\"));
}

}  // namespace
