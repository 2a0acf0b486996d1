// Fuzzes the message catalog with host texts and hostile arguments. The
// input is texts separated by NUL: the last is the argument, the others are
// host texts (ids 4096 on). A text the checker takes has a standard form
// that it takes again unchanged; the host texts install exactly when every
// one passes; formatting any text with any argument stays within its limit
// and reads no value that is not there.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "logging/message_catalog.h"
#include "logging/message_text.h"

namespace {

using fuzz_support::check;
using messages::MessageArgument;

constexpr std::uint32_t kFirstId = 4096;
constexpr std::size_t kFormattedChars = 2047;

std::uint64_t numberOf(const std::string& text) {
  std::uint64_t value = 0;
  std::memcpy(&value, text.data(), std::min(text.size(), sizeof value));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = fuzz_support::splitAtNul(data, size);
  const std::string argument = parts.back();
  parts.pop_back();

  std::map<std::uint32_t, std::string> host;
  bool allGood = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const messages::CheckedText checked = messages::checkMessageText(parts[i]);
    allGood = allGood && checked.ok;
    if (checked.ok) {
      const messages::CheckedText again = messages::checkMessageText(checked.standard);
      check(again.ok && again.standard == checked.standard && again.kind == checked.kind &&
            again.extraDirectives == checked.extraDirectives);
    } else {
      check(!checked.reason.empty());
    }
    host.emplace(kFirstId + static_cast<std::uint32_t>(i), parts[i]);
  }
  bool installed = true;
  try {
    msg_setHostTexts(host);
  } catch (const std::invalid_argument&) {
    installed = false;
  }
  check(installed == allGood);

  const MessageArgument arguments[] = {MessageArgument::text(argument.c_str()),
                                       MessageArgument::number(numberOf(argument)),
                                       MessageArgument::untyped(argument.c_str())};
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    const int id = static_cast<int>(kFirstId + i);
    for (const MessageArgument& value : arguments) {
      char severity = argument.empty() ? 'E' : argument[0];
      std::string line;
      const int length = msg_id2str(line, 39, id, value, &severity);
      check(length == static_cast<int>(line.size()));
      msg_id2str(line, 0, id, value, nullptr);
      msg_show(nullptr, 0, id, value, &severity);  // to the silenced standard output
    }
  }
  // Unchecked texts through the formatter itself.
  for (const std::string& text : parts) {
    const std::string formatted = messages::formatText(text.c_str(), arguments, 3, kFormattedChars);
    check(formatted.size() <= kFormattedChars);
    messages::substituteText(text.c_str(), arguments[0], arguments[1]);
  }
  msg_clearHostTexts();
  return 0;
}
