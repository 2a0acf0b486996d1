// Fuzzes the Windows command-line splitter: any text splits, and joining
// the split arguments gives a command line that splits to the same vector;
// an argument vector read from the input comes back from its command line.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/command_line.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> split = platform::split_command_line(text);
  check(platform::split_command_line(platform::join_command_line(split)) == split);

  // The program name cannot carry a quote; every other argument can.
  std::vector<std::string> arguments = fuzz_support::splitAtNul(data, size);
  std::string& program = arguments[0];
  program.erase(std::remove(program.begin(), program.end(), '"'), program.end());
  check(platform::split_command_line(platform::join_command_line(arguments)) == arguments);
  for (const std::string& argument : arguments) {
    check(platform::split_command_line("p " + platform::quote_command_line_argument(argument)) ==
          std::vector<std::string>{"p", argument});
  }
  return 0;
}
