/*
 * Holds what the ciphers have in common: a factory from type id to object, a table of their fixed
 * properties and the default handling of key and direction. A caller creates a cipher, sets a key
 * and then processes buffers; the base class stores the direction, and the derived class supplies
 * the key derivation and the processing. The property getters look up the table by type id at each
 * call.
 */
#include "foundation/encryption_algorithm.h"

#include <cstring>
#include <stdexcept>

#include "foundation/encryption_aes.h"
#include "foundation/encryption_blowfish.h"
#include "foundation/encryption_des.h"
#include "foundation/encryption_identity.h"
#include "foundation/encryption_raze.h"
#include "foundation/encryption_triple_des.h"
#include "foundation/encryption_zoduri.h"

namespace Encryption {

namespace {

struct CipherFacts {
  int typeId;
  int keyBits;
  int strengthRank;
  const char* displayName;
  const char* shortName;
  int rating;
};

// A new cipher needs a row here as well as a case in createAlgorithm; without the row it would get
// the figures of the last one, No encryption.
constexpr CipherFacts kFacts[] = {
    {1, 56, 4, "DES (56-bit)", "DES", 400},
    {2, 8, 1, "Raze (8-bit)", "Raze", 1000},
    {3, 32, 2, "ZOduri1 (32-bit)", "ZOduri1", 750},
    {4, 128, 5, "Blowfish (128-bit)", "Blowfish128", 300},
    {5, 112, 6, "TripleDES (112-bit)", "TRIPLEDES", 200},
    {6, 56, 3, "Blowfish (56-bit)", "Blowfish56", 500},
    {8, 128, 7, "AES (128-bit)", "AES", 350},
    {256, 0, 0, "No encryption", "Identity", 10000},
};

const CipherFacts& facts(int typeId) {
  for (const CipherFacts& f : kFacts) {
    if (f.typeId == typeId) return f;
  }
  return kFacts[std::size(kFacts) - 1];  // not reached: every class has a row
}

}  // namespace

const unsigned char kFixedIv[8] = {0x5A, 0x3C, 0x91, 0xE0, 0x7B, 0x24, 0xD6, 0xF8};

int Algorithm::encrypt(char* buffer, int length) {
  // The direction stays set afterwards, so a later plain process call enciphers too.
  encipher_ = true;
  return process(buffer, length);
}

int Algorithm::decrypt(char* buffer, int length) {
  encipher_ = false;
  return process(buffer, length);
}

int Algorithm::setKey(int direction, const char* keyText) {
  if (!keyText || !*keyText) return 0;
  // An empty text is refused before this, so the old key and direction survive a refusal.
  deriveKey(keyText);
  encipher_ = direction != 0;
  return 1;
}

// Goes through the virtual overload and resets the direction to enciphering, even after a decrypt.
int Algorithm::setKey(const char* keyText) { return setKey(1, keyText); }

int Algorithm::kind() const { return typeId_ == 256 ? 1 : 2; }
int Algorithm::keyBits() const { return facts(typeId_).keyBits; }
int Algorithm::strengthRank() const { return facts(typeId_).strengthRank; }
std::string Algorithm::displayName() const { return facts(typeId_).displayName; }
std::string Algorithm::shortName() const { return facts(typeId_).shortName; }
int Algorithm::rating() const { return facts(typeId_).rating; }

void copyKeyText(const char* keyText, char (&buffer)[64]) {
  std::memset(buffer, 0, sizeof buffer);
  // At most 63 characters are copied, so the last byte stays zero and ends the text.
  std::strncpy(buffer, keyText, sizeof buffer - 1);
}

Algorithm* createAlgorithm(int typeId) {
  switch (typeId) {
    case 1:
      return new DES;
    case 2:
      return new Raze;
    case 3:
      return new ZOduri;
    case 4:
      return new Blowfish128;
    case 5:
      return new TripleDES;
    case 6:
      return new Blowfish56;
    case 8:
      return new AES;
    case 256:
      return new Identity;
  }
  throw std::runtime_error("Could not create encryption algorithm. Unknown encryption type : " +
                           std::to_string(typeId));
}

}  // namespace Encryption
