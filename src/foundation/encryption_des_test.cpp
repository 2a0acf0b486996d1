// DES and TripleDES against OpenSSL's own DES routines.
#define OPENSSL_API_COMPAT 0x10100000L
#include "foundation/encryption_des.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/md5.h>

#include <cstring>

#include "foundation/encryption_triple_des.h"
#include "tests/support/cipher_test_support.h"

namespace {

using vault_test::bytes;
using vault_test::keyTexts;
using vault_test::randomBytes;
using vault_test::runCipher;

const_DES_cblock kIv = {0x5A, 0x3C, 0x91, 0xE0, 0x7B, 0x24, 0xD6, 0xF8};

unsigned char rotl(unsigned char b, int n) { return static_cast<unsigned char>((b << n) | (b >> (8 - n))); }

// d3des's makekey: groups of up to 8 characters (low 7 bits) folded in by
// two-key triple DES under its default key.
void makekey(const std::string& text, DES_cblock& key) {
  const_DES_cblock k1 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const_DES_cblock k2 = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  DES_key_schedule s1, s2;
  DES_set_key_unchecked(&k1, &s1);
  DES_set_key_unchecked(&k2, &s2);
  std::memcpy(key, k1, 8);
  std::string cut = text.substr(0, 63);
  for (std::size_t at = 0; at < cut.size(); at += 8) {
    for (std::size_t i = 0; i < 8 && at + i < cut.size(); ++i) key[i] ^= cut[at + i] & 0x7F;
    DES_ecb3_encrypt(&key, &key, &s1, &s2, &s1, DES_ENCRYPT);
  }
}

std::string referenceDes(const std::string& keyText, std::string data, bool encipher) {
  DES_cblock key;
  makekey(keyText, key);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) {
    auto* block = reinterpret_cast<DES_cblock*>(bytes(data) + at);
    DES_ecb_encrypt(block, block, &schedule, encipher ? DES_ENCRYPT : DES_DECRYPT);
  }
  for (std::size_t i = whole; i < data.size(); ++i) data[i] = static_cast<char>(rotl(bytes(data)[i], encipher ? 5 : 3));
  return data;
}

// One CBC pass from the fixed IV, the tail XOR-ed with E(IV).
void referencePass(std::string& data, DES_key_schedule& schedule, bool encipher) {
  std::size_t whole = data.size() & ~std::size_t{7};
  DES_cblock iv;
  std::memcpy(iv, kIv, 8);
  DES_ncbc_encrypt(bytes(data), bytes(data), static_cast<long>(whole), &schedule, &iv, encipher ? DES_ENCRYPT : DES_DECRYPT);
  DES_cblock stream;
  DES_ecb_encrypt(&kIv, &stream, &schedule, DES_ENCRYPT);
  for (std::size_t i = whole; i < data.size(); ++i) data[i] = static_cast<char>(bytes(data)[i] ^ stream[i - whole]);
}

std::string referenceTripleDes(const std::string& keyText, std::string data, bool encipher) {
  char buffer[64] = {};
  std::strncpy(buffer, keyText.c_str(), 63);
  MD5(reinterpret_cast<const unsigned char*>(buffer), 8, reinterpret_cast<unsigned char*>(buffer));
  DES_cblock k1, k2;
  DES_string_to_2keys(buffer, &k1, &k2);
  DES_key_schedule s1, s2;
  DES_set_key_unchecked(&k1, &s1);
  DES_set_key_unchecked(&k2, &s2);
  referencePass(data, s1, encipher);
  referencePass(data, s2, !encipher);
  referencePass(data, s1, encipher);
  return data;
}

TEST(Des, MatchesOpenSslForEveryTailAndKey) {
  for (const std::string& key : keyTexts()) {
    for (std::size_t length = 0; length <= 17; ++length) {
      std::string plain = randomBytes(length, static_cast<unsigned>(length));
      std::string sealed = runCipher(1, key, plain, true);
      EXPECT_EQ(referenceDes(key, plain, true), sealed) << key << " " << length;
      EXPECT_EQ(referenceDes(key, sealed, false), runCipher(1, key, sealed, false));
      EXPECT_EQ(plain, runCipher(1, key, sealed, false));
    }
  }
}

TEST(TripleDes, MatchesOpenSslForEveryTailAndKey) {
  for (const std::string& key : keyTexts()) {
    for (std::size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 1001}) {
      std::string plain = randomBytes(length, static_cast<unsigned>(length));
      std::string sealed = runCipher(5, key, plain, true);
      EXPECT_EQ(referenceTripleDes(key, plain, true), sealed) << key << " " << length;
      EXPECT_EQ(plain, runCipher(5, key, sealed, false));
    }
  }
}

TEST(TripleDes, StringToTwoKeysMatchesOpenSsl) {
  for (std::string text : {"x", "12345678", "123456789", "a text longer than thirty-two characters, to reach the reversed half"}) {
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
  std::string once = runCipher(5, "secret", std::string(4, '\0'), true);
  std::string plain = "abcd";
  std::string sealed = runCipher(5, "secret", plain, true);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plain[i] ^ once[i], sealed[i]);
}

}  // namespace
