// Fuzzes the readers of /proc texts. A stat text's command name is what
// lies between its first '(' and last ')', whatever the name holds, and a
// stat text rebuilt from what was read reads the same; a status line
// "Name: value kB" appended to any text is found when the text has no
// earlier line of that name.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/process_facts.h"

namespace {

using fuzz_support::check;

void stat(const std::string& text) {
  std::string command;
  std::vector<std::string> fields;
  if (!platform::parse_proc_stat(text, command, fields)) return;
  check(fields.size() >= 22);
  check(text.compare(text.find('(') + 1, command.size(), command) == 0);
  std::string rebuilt = "1 (" + command + ")";
  for (const std::string& field : fields) {
    check(!field.empty() && field.find_first_of(" \t\n\v\f\r)") == std::string::npos);
    rebuilt += " " + field;
  }
  std::string commandAgain;
  std::vector<std::string> fieldsAgain;
  check(platform::parse_proc_stat(rebuilt + "\n", commandAgain, fieldsAgain));
  check(commandAgain == command && fieldsAgain == fields);
}

void status(const std::string& text, std::uint32_t number) {
  platform::proc_status_value(text, "VmRSS");
  std::string name = "N" + std::to_string(number % 1000);
  const std::string line = "\n" + name + ":";
  if (("\n" + text).find(line) != std::string::npos) return;
  check(platform::proc_status_value(text, name.c_str()) == 0);
  const std::string withLine = text + line + "\t " + std::to_string(number) + " kB\n";
  check(platform::proc_status_value(withLine, name.c_str()) == std::uint64_t{number} * 1024);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  stat(text);
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < size && i < 4; ++i) number = number << 8 | data[i];
  status(text, number);
  return 0;
}
