#pragma once
// Encryption::ZOduri ("ZOduri1"): the system's own 32-bit cipher. Each chunk
// of at most 1024 bytes has its ends swapped pairwise and is XOR-ed with a
// generator stream seeded from the key and the chunk's length.

#include <array>

#include "foundation/encryption_algorithm.h"

namespace Encryption {

class ZOduri : public Algorithm {
 public:
  ZOduri() : Algorithm(3) {}
  int process(char* buffer, int length) override;

 protected:
  void deriveKey(const char* keyText) override;

 private:
  void processChunk(unsigned char* chunk, int n) const;

  std::array<unsigned char, 4> key_{};
  bool keyed_ = false;
};

}  // namespace Encryption
