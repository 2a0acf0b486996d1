// Fuzzes the reader of the socket hand-over record, which arrives from
// another process: it must refuse or keep a first message whose length word
// matches what it kept and lies within the room.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/coding.h"
#include "platform/handover_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t room = 4096;
  std::vector<char> message;
  const platform::HandoverStatus status =
      platform::parseHandoverRecord(reinterpret_cast<const char*>(data), size, room, &message);
  if (status == platform::HandoverStatus::Ok) {
    if (message.size() < 4 || message.size() > room) std::abort();
    if (coding::get_be32(message.data()) != message.size()) std::abort();
  } else if (!message.empty()) {
    std::abort();
  }
  return 0;
}
