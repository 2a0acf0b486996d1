#include "jobs/repl_config_helper.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

constexpr unsigned kAlphabetSize = 24;
constexpr unsigned kKeyLength = 11;
constexpr unsigned kSeparatorAt = 5;
// The largest multiple of the alphabet's size in a byte: above it a byte is
// drawn again, so that no character comes up more often than another.
constexpr unsigned kUnbiasedBelow = 256 / kAlphabetSize * kAlphabetSize;

unsigned char randomByte() {
  unsigned char byte;
  for (;;) {
    const ssize_t got = ::getrandom(&byte, 1, 0);
    if (got == 1) return byte;
    if (got < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "getrandom");
  }
}

}  // namespace

static_assert(std::char_traits<char>::length(ReplConfigHelper::kKeyAlphabet) == kAlphabetSize,
              "the key alphabet has 24 characters");

std::string ReplConfigHelper::generateOTRK() {
  std::string key(kKeyLength, '-');
  for (unsigned i = 0; i < kKeyLength; ++i) {
    if (i == kSeparatorAt) continue;
    unsigned char byte;
    do {
      byte = randomByte();
    } while (byte >= kUnbiasedBelow);
    key[i] = kKeyAlphabet[byte % kAlphabetSize];
  }
  return key;
}
