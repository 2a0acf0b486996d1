/*
 * Checks command-line splitting, quoting and path conversion, first with fixed tables and then
 * with the test process's own arguments. Splitting is pinned down by literal cases, so the
 * round-trip tests can use it to judge joining. The path cases are built from the vault root in
 * force, and the last test reads /proc independently of the code it checks.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/environment.h"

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

// The first element follows the program-name rules and so holds a blank but no quote. The others
// cover what quoting must preserve: an empty argument, backslashes at the end with and without a
// blank, and backslashes before a quote. Shell characters are plain text here.
TEST(CommandLine, QuotingRoundTrips) {
  const Args args = {"C:\\Program Files\\prog.exe", "plain", "two words", "", "quote\"inside", "tail\\",
                     "tail space\\", "a\\\\\"b", "\t", "$(id);ls|sh"};
  EXPECT_EQ(args, platform::split_command_line(platform::join_command_line(args)));
  EXPECT_EQ("plain", platform::quote_command_line_argument("plain"));
  // The blank forces quotes, and the one trailing backslash is doubled before the closing quote.
  EXPECT_EQ("\"a b\\\\\"", platform::quote_command_line_argument("a b\\"));
}

}  // namespace

namespace {

TEST(CommandLine, ProgramPathsBecomeWindowsPaths) {
  const std::string root = platform::vault_root();
  const struct {
    std::string posix;
    // Null stands for a path outside drives and unc, where only the slashes change.
    const char* windows;
  } cases[] = {
      {root + "/drives/c/Program Files/Vault/qopoolop", "C:\\Program Files\\Vault\\qopoolop"},
      {root + "/drives/d", "D:\\"},
      {root + "/unc/srv/share/bin/x", "\\\\srv\\share\\bin\\x"},
      {root + "/drivesx/c/y", nullptr},  // not below the drives
      {"/usr/bin/prog", "\\usr\\bin\\prog"},
      {"prog", "prog"},
  };
  for (const auto& c : cases) {
    std::string expected = c.posix;
    for (char& ch : expected) {
      if (ch == '/') ch = '\\';
    }
    if (c.windows) expected = c.windows;
    EXPECT_EQ(expected, platform::windows_program_path(c.posix)) << c.posix;
  }
}

TEST(CommandLine, TheProcessCommandLineSplitsBackIntoItsArguments) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  // Splitting at the zeros keeps empty arguments, and the zero after the last argument adds none.
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  ASSERT_FALSE(arguments.empty());
  // The same conversion the process command line applies to its program, so the comparison below
  // tests joining and splitting alone.
  arguments[0] = platform::windows_program_path(arguments[0]);

  const char* line = GetCommandLineA();
  ASSERT_NE(nullptr, line);
  // Compares the pointers, not the characters: a second call must return the same buffer.
  EXPECT_EQ(line, GetCommandLineA());  // one text for the process
  EXPECT_EQ(arguments, platform::split_command_line(line));
}

}  // namespace
