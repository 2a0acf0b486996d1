#pragma once
// Encryption::Raze: the system's own 8-bit byte cipher; each byte is XOR-ed
// with one of four key bytes and rotated.

#include <array>

#include "foundation/encryption_algorithm.h"

namespace Encryption {

class Raze : public Algorithm {
 public:
  Raze() : Algorithm(2) {}
  int process(char* buffer, int length) override;

  // The four key bytes of a text of `length` (> 0) characters; ZOduri
  // derives its key the same way.
  static std::array<unsigned char, 4> keyBytes(const char* text, unsigned length);

 protected:
  void deriveKey(const char* keyText) override;

 private:
  std::array<unsigned char, 4> key_{};
  bool keyed_ = false;
};

}  // namespace Encryption
