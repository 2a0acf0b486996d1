// Fuzzes what the vault reads of an agent's handshake. Input: a selector
// byte, then the bytes of a 500-byte receive buffer (the rest zero). 0 to 5
// decode messages 1 to 6: a message that decodes holds texts within its
// fields and writes itself again within the buffer. 6 asks for the first
// message's RPC version (0 or 6000). 7 parses the bytes up to the first
// zero (or all 500) as a version text: its printed form parses back to an
// equal version.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport/handshake_messages.h"
#include "transport/version.h"

using fuzz_support::check;

namespace {

bool fits(const char* text, std::size_t capacity) { return strnlen(text, capacity) < capacity; }

template <typename Message>
Message& decoded(Message& message, const std::vector<char>& buffer) {
  if (message.deserialize(buffer.data())) {
    std::vector<char> out(500);
    const unsigned length = message.serialize(out.data());
    check(length != static_cast<unsigned>(-1) && length <= 500);
  }
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 501) return 0;
  std::vector<char> buffer(500, '\0');
  std::memcpy(buffer.data(), data + 1, size - 1);
  boost::shared_ptr<Handshake::HSContext> context(new Handshake::HSContext);
  switch (data[0] % 8) {
    case 0: {
      Handshake::Message1 m(context);
      decoded(m, buffer);
      check(fits(m.getAgentText(), 31) && m.getFlag() >= 0 && m.getFlag() < 256);
      break;
    }
    case 1: {
      Handshake::Message2 m(context);
      check(fits(decoded(m, buffer).getText(), 51));
      break;
    }
    case 2: {
      Handshake::Message3 m(context);
      decoded(m, buffer);
      check(fits(m.getAgentVersion(), 51) && fits(m.getAccountName(), 51) && fits(m.getUserName(), 51) &&
            fits(m.getFiller(), 31));
      break;
    }
    case 3: {
      Handshake::Message4 m(context);
      decoded(m, buffer);
      check(fits(m.getChallenge(), 31) && fits(m.getNextKey(), 51));
      break;
    }
    case 4: {
      Handshake::Message5 m(context);
      check(fits(decoded(m, buffer).getText(), 31));
      break;
    }
    case 5: {
      Handshake::Message6 m(context);
      check(fits(decoded(m, buffer).getText(), 31));
      break;
    }
    case 6: {
      const int version = Handshake::Message1::getFirstMessageRPCVersion(buffer.data());
      check(version == 0 || version == 6000);
      break;
    }
    default: {
      // A version is a C text: all 500 bytes may be set, so parse a terminated copy.
      const std::string text(buffer.data(), strnlen(buffer.data(), buffer.size()));
      const Version version(text.c_str(), false);
      const std::string printed = version;
      check(Version(printed.c_str(), false).Compare(version) == 0);
      break;
    }
  }
  return 0;
}
