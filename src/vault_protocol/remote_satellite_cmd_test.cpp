/*
 * Checks the command line built from a satellite command in two ways: against the exact text, and
 * by splitting it again into program and arguments. Codes that have no program must raise an
 * error.
 */
#include "vault_protocol/remote_satellite_cmd.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/command_line.h"

namespace {

using DataObjects::RemoteSatelliteCmd;

RemoteSatelliteCmd command(std::vector<std::string> arguments) {
  RemoteSatelliteCmd cmd;
  cmd.command = RemoteSatelliteCmd::RunReplication;
  cmd.arguments = std::move(arguments);
  return cmd;
}

TEST(RemoteSatelliteCmdTest, CommandLineTable) {
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
  } cases[] = {
      {{}, "Quarlon.exe"},
      {{"SYNCHSAT", "5"}, "Quarlon.exe SYNCHSAT 5"},
      {{"C:\\Program Files\\x", "5"}, "Quarlon.exe \"C:\\Program Files\\x\" 5"},
      {{""}, "Quarlon.exe \"\""},
      {{"a\"b c"}, "Quarlon.exe \"a\\\"b c\""},
  };
  for (const Case& c : cases) {
    const std::string line = command(c.arguments).commandLine();
    EXPECT_EQ(c.line, line);
    // The started program gets back what was sent.
    std::vector<std::string> expected = {"Quarlon.exe"};
    // One argument must come back as one, so the path with a blank plus "5" gives three parts, and
    // an empty argument still counts.
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(expected, platform::split_command_line(line));
  }
}

TEST(RemoteSatelliteCmdTest, UnknownCodeIsRefused) {
  // 0 is a named command without a program; 2 and -1 have no name, but the enum's fixed 32-bit
  // type can hold them.
  for (std::int32_t code : {0, 2, -1}) {
    RemoteSatelliteCmd cmd = command({"x"});
    cmd.command = static_cast<RemoteSatelliteCmd::SatelliteCommand>(code);
    try {
      cmd.commandLine();
      ADD_FAILURE() << code;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("Invalid satellite command", error.what());
    }
  }
}

}  // namespace
