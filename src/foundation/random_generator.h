#pragma once
// RandomGenerator: the system's random numbers and random byte strings (the
// random storage-location policy, the connection handshake). Each object
// owns an ISAAC generator seeded from the operating system's random source;
// one object is used by one thread at a time.

#include <cstdint>
#include <string>

#include "foundation/isaac_crypto_prng.h"

class RandomGenerator {
 public:
  RandomGenerator() = default;
  // A copy continues the source's sequence from the same point.
  RandomGenerator(const RandomGenerator&) = default;
  RandomGenerator& operator=(const RandomGenerator&) = default;
  virtual ~RandomGenerator() = default;

  // From low to high inclusive (for low <= high); the two end values come out
  // half as often as the others.
  int randomInt(int low, int high);

  // Fills `length` bytes from 1 to 255 and returns length; 0 for a null
  // buffer or a length <= 0.
  int randomString(char* buffer, int length);
  std::string randomString(int count);

  // `length` characters from 0-9, A-Z and a-z.
  std::string randomAphanumericString(int length);

 private:
  ISAACCryptoPRNGTemplate<std::uint32_t> generator_;
};
