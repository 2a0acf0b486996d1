// DES against OpenSSL's own DES routines.
#define OPENSSL_API_COMPAT 0x10100000L
#include "foundation/encryption_des.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>

#include "tests/support/cipher_test_support.h"

namespace {

using namespace vault_test;

// d3des's makekey: groups of up to 8 characters (low 7 bits) folded in by
// two-key triple DES under its default key.
void makekey(const std::string& text, DES_cblock& key) {
  const_DES_cblock k1 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const_DES_cblock k2 = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  DES_key_schedule s1, s2;
  DES_set_key_unchecked(&k1, &s1);
  DES_set_key_unchecked(&k2, &s2);
  std::memcpy(key, k1, 8);
  // The cut matches the 63 characters that keyFromText reads, so longer texts must still give the
  // same key.
  std::string cut = text.substr(0, 63);
  for (std::size_t at = 0; at < cut.size(); at += 8) {
    for (std::size_t i = 0; i < 8 && at + i < cut.size(); ++i) key[i] ^= cut[at + i] & 0x7F;
    // Passing s1 as first and third key makes this the two-key form. It also runs after a short
    // last group: 10 characters take two rounds.
    DES_ecb3_encrypt(&key, &key, &s1, &s2, &s1, DES_ENCRYPT);
  }
}

std::string referenceDes(const std::string& keyText, std::string data, bool encipher) {
  DES_cblock key;
  makekey(keyText, key);
  DES_key_schedule schedule;
  // The folded key has no parity bits set, and a checking call could refuse it; the cipher itself
  // ignores those bits.
  DES_set_key_unchecked(&key, &schedule);
  std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) {
    auto* block = reinterpret_cast<DES_cblock*>(bytes(data) + at);
    DES_ecb_encrypt(block, block, &schedule, encipher ? DES_ENCRYPT : DES_DECRYPT);
  }
  // Of 13 bytes, 8 have gone through DES and the last 5 are rotated here.
  for (std::size_t i = whole; i < data.size(); ++i) data[i] = static_cast<char>(rotl(bytes(data)[i], encipher ? 5 : 3));
  return data;
}

TEST(Des, MatchesOpenSslForEveryTailAndKey) {
  for (const std::string& key : keyTexts()) {
    for (std::size_t length : tailLengths(1000)) {
      std::string plain = randomBytes(length, static_cast<unsigned>(length));
      std::string sealed = runCipher(1, key, plain, true);
      EXPECT_EQ(referenceDes(key, plain, true), sealed) << key << " " << length;
      // The reference deciphers the sealed text as well, which ties both directions to OpenSSL and
      // not merely to each other.
      EXPECT_EQ(referenceDes(key, sealed, false), runCipher(1, key, sealed, false));
      EXPECT_EQ(plain, runCipher(1, key, sealed, false));
    }
  }
}

}  // namespace
