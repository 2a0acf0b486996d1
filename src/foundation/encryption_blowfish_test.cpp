// Blowfish and AES against OpenSSL's own routines.
#define OPENSSL_API_COMPAT 0x10100000L
#include "foundation/encryption_blowfish.h"

#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/blowfish.h>
#include <openssl/md5.h>

#include <cstring>

#include "foundation/encryption_aes.h"
#include "tests/support/cipher_test_support.h"

namespace {

using vault_test::bytes;
using vault_test::keyTexts;
using vault_test::randomBytes;
using vault_test::runCipher;

const unsigned char kIv[8] = {0x5A, 0x3C, 0x91, 0xE0, 0x7B, 0x24, 0xD6, 0xF8};

unsigned char rotl(unsigned char b, int n) { return static_cast<unsigned char>((b << n) | (b >> (8 - n))); }

void md5(const std::string& text, unsigned char digest[16]) {
  MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
}

// CBC over the whole blocks, then the tail by 64-bit CFB from the register
// CBC left behind.
std::string referenceBlowfish(int keyBytes, const std::string& keyText, std::string data, bool encipher) {
  unsigned char digest[16];
  md5(keyText, digest);
  BF_KEY key;
  BF_set_key(&key, keyBytes, digest);
  unsigned char iv[8];
  std::memcpy(iv, kIv, 8);
  long whole = static_cast<long>(data.size() & ~std::size_t{7});
  BF_cbc_encrypt(bytes(data), bytes(data), whole, &key, iv, encipher ? BF_ENCRYPT : BF_DECRYPT);
  int num = 0;
  BF_cfb64_encrypt(bytes(data) + whole, bytes(data) + whole, static_cast<long>(data.size()) - whole, &key, iv, &num,
                   encipher ? BF_ENCRYPT : BF_DECRYPT);
  return data;
}

std::string referenceAes(const std::string& keyText, std::string data, bool encipher) {
  unsigned char digest[16];
  md5(keyText, digest);
  AES_KEY key;
  if (encipher) {
    AES_set_encrypt_key(digest, 128, &key);
  } else {
    AES_set_decrypt_key(digest, 128, &key);
  }
  unsigned char iv[16];
  std::memcpy(iv, kIv, 8);
  std::memcpy(iv + 8, kIv, 8);
  std::size_t whole = data.size() & ~std::size_t{15};
  AES_cbc_encrypt(bytes(data), bytes(data), whole, &key, iv, encipher ? AES_ENCRYPT : AES_DECRYPT);
  for (std::size_t i = whole; i < data.size(); ++i) data[i] = static_cast<char>(rotl(bytes(data)[i], encipher ? 5 : 3));
  return data;
}

TEST(Blowfish, BothStrengthsMatchOpenSslForEveryTailAndKey) {
  for (auto [typeId, keyBytes] : {std::pair{6, 7}, std::pair{4, 16}}) {
    for (const std::string& key : keyTexts()) {
      for (std::size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 1003}) {
        std::string plain = randomBytes(length, static_cast<unsigned>(length));
        std::string sealed = runCipher(typeId, key, plain, true);
        EXPECT_EQ(referenceBlowfish(keyBytes, key, plain, true), sealed) << typeId << " " << key << " " << length;
        EXPECT_EQ(referenceBlowfish(keyBytes, key, sealed, false), runCipher(typeId, key, sealed, false));
        EXPECT_EQ(plain, runCipher(typeId, key, sealed, false));
      }
    }
  }
  EXPECT_NE(runCipher(6, "secret", std::string(16, 'x'), true), runCipher(4, "secret", std::string(16, 'x'), true));
}

TEST(Aes, MatchesOpenSslForEveryTailAndKey) {
  for (const std::string& key : keyTexts()) {
    for (std::size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 32, 33, 1005}) {
      std::string plain = randomBytes(length, static_cast<unsigned>(length));
      std::string sealed = runCipher(8, key, plain, true);
      EXPECT_EQ(referenceAes(key, plain, true), sealed) << key << " " << length;
      EXPECT_EQ(referenceAes(key, sealed, false), runCipher(8, key, sealed, false));
      EXPECT_EQ(plain, runCipher(8, key, sealed, false));
    }
  }
}

// AES keeps its own direction: a new object enciphers, encrypt and decrypt
// leave the direction alone, and setKey(text) keeps it.
TEST(Aes, DirectionIsStoredApartFromEncryptAndDecrypt) {
  Encryption::AES aes;
  ASSERT_EQ(1, aes.setKey("secret"));
  std::string data = "0123456789abcdefXYZ";
  std::string viaProcess = data;
  aes.process(viaProcess.data(), 19);
  EXPECT_EQ(runCipher(8, "secret", data, true), viaProcess);
  aes.decrypt(viaProcess.data(), 19);
  EXPECT_EQ(data, viaProcess);
  aes.process(viaProcess.data(), 19);  // still enciphering
  EXPECT_EQ(runCipher(8, "secret", data, true), viaProcess);
  ASSERT_EQ(1, aes.setKey(0, "secret"));
  ASSERT_EQ(1, aes.setKey("secret"));
  aes.process(viaProcess.data(), 19);  // now deciphering
  EXPECT_EQ(data, viaProcess);
}

}  // namespace
