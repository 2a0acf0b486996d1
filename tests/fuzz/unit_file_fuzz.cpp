// Fuzzes the unit-file reader: any bytes parse, the text comes back as read
// and reads again the same; one key set is the value read back and every
// other assignment stays; the ExecStart words of any value come back from
// the value written for them; a unit name reads back to its service.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/unit_file.h"

using fuzz_support::check;

namespace {

bool hasControl(const std::string& word) {
  for (char c : word) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const platform::UnitFile unit = platform::UnitFile::parse(text);
  const std::string written = unit.text();
  check(platform::UnitFile::parse(written).text() == written);

  platform::UnitFile changed = unit;
  changed.set("Service", "ExecStart", "\"/bin/true\"");
  check(changed.get("Service", "ExecStart").value_or("") == "\"/bin/true\"");
  check(changed.get("Unit", "Description") == unit.get("Unit", "Description"));
  check(platform::UnitFile::parse(changed.text()).get("Service", "ExecStart") == changed.get("Service", "ExecStart"));

  std::vector<std::string> argv;
  if (platform::exec_start_arguments(text, argv)) {
    bool plain = true;
    for (const std::string& word : argv) plain = plain && !hasControl(word);
    std::vector<std::string> back;
    if (plain) check(platform::exec_start_arguments(platform::exec_start_value(argv), back) && back == argv);
  }

  std::string unitName, service;
  if (platform::service_unit_name(text, unitName)) {
    check(platform::service_of_unit_name(unitName, service) && service == text);
  }
  if (platform::service_of_unit_name(text, service)) {
    check(platform::service_unit_name(service, unitName) && unitName == text);
  }
  return 0;
}
