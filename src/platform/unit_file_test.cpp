/*
 * Checks the unit name, ExecStart and text value conversions by fixed pairs and round trips, and
 * UnitFile by comparing the whole text after a series of edits. Names are also held against
 * systemd-escape where that program is installed, through a shell and a temporary file. The
 * refused service names are checked for what they leave behind as well: the last error and an
 * untouched output string.
 */
#include "platform/unit_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/last_error.h"
#include "tests/support/run_program.h"

namespace {

TEST(ServiceUnitName, EscapesAsSystemdEscape) {
  struct Case {
    std::string service, unit;
  } cases[] = {
      {"MSSQL$VUVADE_DE", "MSSQL\\x24VUVADE_DE.service"},
      {"VaultService", "VaultService.service"},
      {"a-b c", "a\\x2db\\x20c.service"},
      {".hidden", "\\x2ehidden.service"},
      {"x:y_z.1", "x:y_z.1.service"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9.service"},
  };
  for (const Case& c : cases) {
    std::string unit, back;
    ASSERT_TRUE(platform::service_unit_name(c.service, unit)) << c.service;
    EXPECT_EQ(unit, c.unit);
    ASSERT_TRUE(platform::service_of_unit_name(unit, back));
    EXPECT_EQ(back, c.service);
    // The independent reference, when installed.
    if (::access("/usr/bin/systemd-escape", X_OK) == 0) {
      char name[] = "/tmp/vault-escape-XXXXXX";
      const int fd = ::mkstemp(name);
      ASSERT_GE(fd, 0);
      // The single quotes keep the shell from expanding '$', and "--" keeps a name with a leading
      // '-' from being read as an option. None of the names above holds a single quote, which
      // would end the quoting.
      const std::string command = "/usr/bin/systemd-escape --suffix=service -- '" + c.service + "' > " + name;
      ASSERT_EQ(vault_test::runProgram({"/bin/sh", "-c", command.c_str()}), 0);
      char output[512] = {};
      // The shell opened the file by name on its own, so this descriptor still stands at offset 0
      // and reads what was written.
      const ssize_t got = ::read(fd, output, sizeof output - 1);
      ::close(fd);
      ::unlink(name);
      EXPECT_EQ(std::string(output, got > 0 ? static_cast<std::size_t>(got) : 0), c.unit + "\n");
    }
  }
}

// Each refused name must leave unit as it was. The 64 '$' are refused for length alone: 64 * 4 + 8
// = 264 bytes.
TEST(ServiceUnitName, RefusesNamesThatCannotBeUnits) {
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string("a\\b"), std::string("a\nb"),
                                 std::string("a\rb"), std::string("a\x01"), std::string("a\0b", 3),
                                 std::string(64, '$')}) {
    std::string unit = "kept";
    // Cleared so that the error seen below comes from this call.
    SetLastError(0);
    EXPECT_FALSE(platform::service_unit_name(bad, unit)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(unit, "kept");
  }
  std::string unit;
  EXPECT_TRUE(platform::service_unit_name(std::string(247, 'a'), unit));  // 255 with ".service"
  EXPECT_FALSE(platform::service_unit_name(std::string(248, 'a'), unit));
  std::string service;
  // In turn: a bare '-', another suffix, no name, an escape cut off by the suffix, and upper-case
  // hex that service_unit_name never writes.
  for (const char* notOurs : {"a-b.service", "a.socket", ".service", "a\\x4.service", "a\\x2D.service"}) {
    EXPECT_FALSE(platform::service_of_unit_name(notOurs, service)) << notOurs;
  }
}

TEST(ExecStart, WordsReachTheProgramUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/prog"},
      {"/opt/Vault Server/bin/prog", "50%", "$HOME", "${X}", "a\"b", "back\\slash", "", "%n"},
      {"/bin/sh", "-c", "printf '%s\\n' \"$@\""},
  };
  for (const auto& argv : cases) {
    std::vector<std::string> back;
    ASSERT_TRUE(platform::exec_start_arguments(platform::exec_start_value(argv), back));
    EXPECT_EQ(back, argv);
  }
  // As systemd reads hand-written lines.
  std::vector<std::string> argv;
  // The '-' prefix goes, \x41 is 'A', and "%%" and "$$" shrink to one character each.
  ASSERT_TRUE(platform::exec_start_arguments("-/usr/bin/x  'a b' c\\x41 \"q\\\"\" 100%% $$1", argv));
  EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/x", "a b", "cA", "q\"", "100%", "$1"}));
  // In turn: no word twice, an open quote, a specifier, a lone '%', an unknown escape and a hex
  // escape with one digit.
  for (const char* bad : {"", "   ", "/x \"open", "/x %n", "/x 100%", "/x \\q", "/x \\x0"}) {
    EXPECT_FALSE(platform::exec_start_arguments(bad, argv)) << bad;
  }
}

TEST(UnitFile, ChangesOneKeyAndKeepsTheRest) {
  const std::string text =
      "# hand-made\n"
      "[Unit]\n"
      "Description=Old\n"
      "Documentation=man:x\n"
      "\n"
      "[Service]\n"
      "ExecStart=/usr/bin/a \\\n"
      "  --long\n"
      "Environment=A=1\n"
      "Requires=a.service\n"
      "; note\n";
  platform::UnitFile unit = platform::UnitFile::parse(text);
  EXPECT_EQ(unit.text(), text);
  // Four blanks: the one before the backslash, the one put in its place and the two that indent
  // the next line.
  EXPECT_EQ(unit.get("Service", "ExecStart").value(), "/usr/bin/a    --long");
  EXPECT_EQ(unit.get("Service", "Environment").value(), "A=1");
  EXPECT_FALSE(unit.get("Unit", "Requires"));  // sections count

  unit.set("Unit", "Description", "New");
  unit.set("Unit", "After", "b.service");
  unit.set("Install", "WantedBy", "multi-user.target");
  unit.remove("Service", "Environment");
  // After= stands before the blank line that closes [Unit], and [Install] gets a blank line in
  // front since the text ended in a comment.
  EXPECT_EQ(unit.text(),
            "# hand-made\n"
            "[Unit]\n"
            "Description=New\n"
            "Documentation=man:x\n"
            "After=b.service\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/bin/a \\\n"
            "  --long\n"
            "Requires=a.service\n"
            "; note\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // A header going on in the next line is still its section's start: a key
  // set there goes under it, not under the last section of the file.
  platform::UnitFile spread = platform::UnitFile::parse("[Service]\\\n\n\n[Install]\nWantedBy=a\n");
  spread.set("Service", "ExecStart", "/bin/true");
  // Parsing the text again checks what was written, not the fields that set left in memory.
  EXPECT_EQ(platform::UnitFile::parse(spread.text()).get("Service", "ExecStart").value_or(""), "/bin/true");
  EXPECT_FALSE(platform::UnitFile::parse(spread.text()).get("Install", "ExecStart"));
  platform::UnitFile twice = platform::UnitFile::parse("[Unit]\nRequires=a\nRequires=b\n");
  EXPECT_EQ(twice.get_all("Unit", "Requires"), (std::vector<std::string>{"a", "b"}));
  twice.set("Unit", "Requires", "c");
  EXPECT_EQ(twice.text(), "[Unit]\nRequires=c\n");
}

TEST(UnitFile, TextValues) {
  EXPECT_EQ(platform::unit_text_value("50% off"), "50%% off");
  EXPECT_EQ(platform::unit_text_of("50%% off"), "50% off");
  EXPECT_TRUE(platform::unit_value_allowed("Vault: the \"main\" service"));
  for (const char* bad : {"a\nb", "a\rb", "tab\there", "ends\\"}) EXPECT_FALSE(platform::unit_value_allowed(bad)) << bad;
}

}  // namespace
