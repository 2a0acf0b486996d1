// A child program for the settings tests, started as a real process:
//   settings_helper [/regconfig:V] set-num NAME N | expect-num NAME N DEFAULT |
//                                  set-str NAME TEXT | expect-str NAME TEXT DEFAULT
// The switch "/regconfig:" is handled first, as a program's start-up does.
// Exit 0 when done (or the value is as expected), 1 when not, 64 for bad use.
#include <cstdio>
#include <string>
#include <vector>

#include "config/config_accessor_factory.h"
#include "foundation/settings.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string kSwitch = "/regconfig:";
  if (!args.empty() && args[0].compare(0, kSwitch.size(), kSwitch) == 0) {
    CConfigAccessorFactory::applyRegConfigSwitch(args[0].substr(kSwitch.size()));
    args.erase(args.begin());
  }
  if (args.size() < 3) return 64;
  const std::string& command = args[0];
  const char* name = args[1].c_str();
  if (command == "set-num") return sys_setconfignum(name, std::stoul(args[2])) == 1 ? 0 : 1;
  if (command == "set-str") return sys_setconfigstr(name, args[2].c_str()) == 1 ? 0 : 1;
  if (args.size() != 4) return 64;
  if (command == "expect-num") {
    unsigned value = 0;
    sys_getconfignum(name, &value, std::stoul(args[3]));
    std::printf("%u\n", value);
    return value == std::stoul(args[2]) ? 0 : 1;
  }
  if (command == "expect-str") {
    std::string value;
    sys_getconfigstr(name, value, args[3].c_str());
    std::printf("%s\n", value.c_str());
    return value == args[2] ? 0 : 1;
  }
  return 64;
}
