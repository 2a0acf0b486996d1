#pragma once
// Encryption::Identity: "No encryption"; leaves buffers as they are.

#include "foundation/encryption_algorithm.h"

namespace Encryption {

class Identity : public Algorithm {
 public:
  Identity() : Algorithm(256) {}
  int encrypt(char*, int) override { return 1; }
  int decrypt(char*, int) override { return 1; }
  int setKey(int, const char*) override { return 1; }
  int setKey(const char*) override { return 1; }
  int process(char*, int) override { return 1; }

 protected:
  void deriveKey(const char*) override {}
};

}  // namespace Encryption
