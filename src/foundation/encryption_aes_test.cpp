// AES against OpenSSL's own AES routines.
#define OPENSSL_API_COMPAT 0x10100000L
#include "foundation/encryption_aes.h"

#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/md5.h>

#include <cstring>

#include "tests/support/cipher_test_support.h"

namespace {

using namespace vault_test;

// Rebuilds the cipher independently: MD5 of the key text as a 128-bit key, CBC over the whole
// blocks, rotation for the rest.
std::string referenceAes(const std::string& keyText, std::string data, bool encipher) {
  unsigned char digest[16];
  MD5(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), digest);
  AES_KEY key;
  if (encipher) {
    AES_set_encrypt_key(digest, 128, &key);
  } else {
    // Deciphering needs its own key schedule.
    AES_set_decrypt_key(digest, 128, &key);
  }
  // A fresh copy for each call, because AES_cbc_encrypt overwrites the vector it is given.
  unsigned char iv[16];
  std::memcpy(iv, kFixedIv, 8);
  std::memcpy(iv + 8, kFixedIv, 8);
  std::size_t whole = data.size() & ~std::size_t{15};
  AES_cbc_encrypt(bytes(data), bytes(data), whole, &key, iv, encipher ? AES_ENCRYPT : AES_DECRYPT);
  for (std::size_t i = whole; i < data.size(); ++i) data[i] = static_cast<char>(rotl(bytes(data)[i], encipher ? 5 : 3));
  return data;
}

TEST(Aes, MatchesOpenSslForEveryTailAndKey) {
  for (const std::string& key : keyTexts()) {
    std::vector<std::size_t> lengths = tailLengths(1005);
    // Around the second block boundary: tails of 15, 0 and 1 bytes.
    lengths.insert(lengths.end(), {31, 32, 33});
    for (std::size_t length : lengths) {
      std::string plain = randomBytes(length, static_cast<unsigned>(length));
      std::string sealed = runCipher(8, key, plain, true);
      EXPECT_EQ(referenceAes(key, plain, true), sealed) << key << " " << length;
      // Matching the reference in both directions rules out a pair of mistakes that cancel in the
      // round trip.
      EXPECT_EQ(referenceAes(key, sealed, false), runCipher(8, key, sealed, false));
      EXPECT_EQ(plain, runCipher(8, key, sealed, false));
    }
  }
}

// AES keeps its own direction: a new object enciphers, encrypt and decrypt
// leave the direction alone, and setKey(text) keeps it.
TEST(Aes, DirectionIsStoredApartFromEncryptAndDecrypt) {
  // 19 characters: one whole block and a tail of 3, so both treatments take part.
  const std::string data = "0123456789abcdefXYZ";
  const std::string sealed = runCipher(8, "secret", data, true);
  Encryption::AES aes;
  ASSERT_EQ(1, aes.setKey("secret"));
  std::string buffer = data;
  // No direction was given, so this shows that a new object enciphers.
  aes.process(buffer.data(), 19);
  EXPECT_EQ(sealed, buffer);
  aes.decrypt(buffer.data(), 19);
  EXPECT_EQ(data, buffer);
  aes.process(buffer.data(), 19);  // still enciphering
  EXPECT_EQ(sealed, buffer);
  ASSERT_EQ(1, aes.setKey(0, "secret"));
  // The base version would turn the direction back to enciphering; here the 0 set before must
  // survive.
  ASSERT_EQ(1, aes.setKey("secret"));
  aes.process(buffer.data(), 19);  // now deciphering
  EXPECT_EQ(data, buffer);
}

}  // namespace
