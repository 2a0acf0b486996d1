// TripleDES against OpenSSL's own DES routines and DES_string_to_2keys.
#define OPENSSL_API_COMPAT 0x10100000L
#include "foundation/encryption_triple_des.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/md5.h>

#include <cstring>

#include "tests/support/cipher_test_support.h"

namespace {

using namespace vault_test;

// One CBC pass from the fixed IV, the tail XOR-ed with E(IV).
void referencePass(std::string& data, DES_key_schedule& schedule, bool encipher) {
  std::size_t whole = data.size() & ~std::size_t{7};
  DES_cblock iv, stream;
  std::memcpy(iv, kFixedIv, 8);
  DES_ncbc_encrypt(bytes(data), bytes(data), static_cast<long>(whole), &schedule, &iv,
                   encipher ? DES_ENCRYPT : DES_DECRYPT);
  // DES_ncbc_encrypt has left the last ciphertext block in iv, so the fixed IV is copied in again
  // for the tail.
  std::memcpy(iv, kFixedIv, 8);
  // The stream is an encryption in both directions, because XOR-ing with the same bytes undoes
  // itself.
  DES_ecb_encrypt(&iv, &stream, &schedule, DES_ENCRYPT);
  for (std::size_t i = whole; i < data.size(); ++i) data[i] = static_cast<char>(bytes(data)[i] ^ stream[i - whole]);
}

std::string referenceTripleDes(const std::string& keyText, std::string data, bool encipher) {
  char buffer[64] = {};
  // At most 63 characters go into the zeroed buffer, so a terminator remains.
  std::strncpy(buffer, keyText.c_str(), 63);
  // Only the first 8 bytes are hashed, zeros included for a shorter text, and the 16-byte digest
  // replaces the front of the buffer. DES_string_to_2keys then reads up to the first zero byte; if
  // the digest has none, that includes key text left from index 16 on.
  MD5(reinterpret_cast<const unsigned char*>(buffer), 8, reinterpret_cast<unsigned char*>(buffer));
  DES_cblock k1, k2;
  DES_string_to_2keys(buffer, &k1, &k2);
  DES_key_schedule s1, s2;
  DES_set_key_unchecked(&k1, &s1);
  DES_set_key_unchecked(&k2, &s2);
  // The pass order is the same both ways, since K1 is first and last: deciphering with K1,
  // enciphering with K2 and deciphering with K1 undoes the opposite three.
  referencePass(data, s1, encipher);
  referencePass(data, s2, !encipher);
  referencePass(data, s1, encipher);
  return data;
}

TEST(TripleDes, MatchesOpenSslForEveryTailAndKey) {
  for (const std::string& key : keyTexts()) {
    for (std::size_t length : tailLengths(1001)) {
      std::string plain = randomBytes(length, static_cast<unsigned>(length));
      std::string sealed = runCipher(5, key, plain, true);
      EXPECT_EQ(referenceTripleDes(key, plain, true), sealed) << key << " " << length;
      EXPECT_EQ(plain, runCipher(5, key, sealed, false));
    }
  }
}

TEST(TripleDes, StringToTwoKeysMatchesOpenSsl) {
  // Up to 8 characters, the second key starts as a copy of the first; the ninth character is the
  // first to go into the second key alone. From the seventeenth on, characters enter bit-reversed,
  // and after 32 the pattern repeats.
  for (std::string text :
       {"x", "12345678", "123456789", "a text longer than thirty-two characters, to reach the reversed half"}) {
    DES_cblock k1, k2;
    DES_string_to_2keys(text.c_str(), &k1, &k2);
    unsigned char ours1[8], ours2[8];
    Encryption::TripleDES::stringToTwoKeys(text.c_str(), ours1, ours2);
    EXPECT_EQ(0, std::memcmp(k1, ours1, 8)) << text;
    EXPECT_EQ(0, std::memcmp(k2, ours2, 8)) << text;
  }
}

// With four bytes only the tails act, and the two K1 keystreams cancel.
TEST(TripleDes, ShortBufferIsXoredWithTheSecondKeyStreamAlone) {
  // Zero bytes come out as the keystream itself.
  std::string stream = runCipher(5, "secret", std::string(4, '\0'), true);
  std::string plain = "abcd";
  std::string sealed = runCipher(5, "secret", plain, true);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plain[i] ^ stream[i], sealed[i]);
}

}  // namespace
