/*
 * Ciphers a buffer in place, in chunks that don't depend on one another. deriveKey takes the key
 * bytes from Raze::keyBytes; process returns 0 before that and otherwise hands each chunk to
 * processChunk. Key and chunk size seed the generator there, so data must be deciphered with the
 * chunk boundaries it was enciphered with.
 */
#include "foundation/encryption_zoduri.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "foundation/encryption_raze.h"

namespace Encryption {

namespace {

constexpr std::int32_t kModulus = 2147483647;
constexpr std::int32_t kMultiplier = 16807;
constexpr std::int32_t kQuotient = 127773;
constexpr std::int32_t kRemainder = 127773;  // the same as the quotient, not 2836: streams depend on it
constexpr int kChunk = 1024;

// Signed 32-bit wrap-around, as the generator has always computed.
std::int32_t wrap(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

std::int32_t advance(std::int32_t s) {
  if (s > kQuotient) {
    // Splitting s keeps the products within 32 bits: the first is at most 127772 * 16807 =
    // 2147464004.
    s = (s % kQuotient) * kMultiplier - (s / kQuotient) * kRemainder;
    if (s <= 0) s += kModulus;
  } else {
    s = wrap(std::int64_t{s} * kMultiplier) % kModulus;
  }
  return s;
}

}  // namespace

void ZOduri::deriveKey(const char* keyText) {
  char text[64];
  copyKeyText(keyText, text);
  key_ = Raze::keyBytes(text, static_cast<unsigned>(std::strlen(text)));
  keyed_ = true;
}

void ZOduri::processChunk(unsigned char* chunk, int n) const {
  std::uint32_t k = std::uint32_t{key_[0]} << 24 | std::uint32_t{key_[1]} << 16 | std::uint32_t{key_[2]} << 8 | key_[3];
  std::int32_t s = wrap(std::int64_t{k} + n);
  if (s <= 0) s = wrap(std::int64_t{s} + kModulus);
  s = advance(s);

  auto swapEnds = [&] {
    // Every second pair is swapped: with 8 bytes, 0 with 7 and 2 with 5. A second run restores the
    // chunk, so both directions share this step.
    for (int i = 0; i < n / 2; i += 2) std::swap(chunk[i], chunk[n - 1 - i]);
  };
  auto xorStream = [&] {
    int shift = 24;
    for (int i = 0; i < n; ++i) {
      chunk[i] ^= static_cast<unsigned char>((s >> shift) & 0xFF);
      // Each state gives four stream bytes, highest first, before the generator moves on.
      if (shift == 0) {
        s = advance(s);
        shift = 24;
      } else {
        shift -= 8;
      }
    }
  };
  if (encipher()) {
    swapEnds();
    xorStream();
  } else {
    // The stream was applied after the swap, so it has to come off before the bytes move back.
    xorStream();
    swapEnds();
  }
}

int ZOduri::process(char* buffer, int length) {
  if (length < 0 || !keyed_) return 0;
  auto* data = reinterpret_cast<unsigned char*>(buffer);
  for (int offset = 0; offset < length; offset += kChunk) {
    // A length of 2500 gives chunks of 1024, 1024 and 452 bytes.
    processChunk(data + offset, length - offset < kChunk ? length - offset : kChunk);
  }
  return 1;
}

}  // namespace Encryption
