// Blowfish against OpenSSL's own Blowfish routines.
#define OPENSSL_API_COMPAT 0x10100000L
#include "foundation/encryption_blowfish.h"

#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <openssl/md5.h>

#include <cstring>

#include "tests/support/cipher_test_support.h"

namespace {

using namespace vault_test;

// CBC over the whole blocks, then the tail by 64-bit CFB from the register
// CBC left behind.
std::string referenceBlowfish(int keyBytes, const std::string& keyText, std::string data, bool encipher) {
  unsigned char digest[16];
  MD5(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), digest);
  BF_KEY key;
  BF_set_key(&key, keyBytes, digest);
  unsigned char iv[8];
  std::memcpy(iv, kFixedIv, 8);
  long whole = static_cast<long>(data.size() & ~std::size_t{7});
  // In either direction this call leaves the last ciphertext block in iv, where the tail picks it
  // up; with fewer than 8 bytes of data iv is still kFixedIv.
  BF_cbc_encrypt(bytes(data), bytes(data), whole, &key, iv, encipher ? BF_ENCRYPT : BF_DECRYPT);
  // Position 0 makes CFB encrypt iv before the first tail byte, and a tail of at most 7 bytes
  // never needs a second register.
  int num = 0;
  BF_cfb64_encrypt(bytes(data) + whole, bytes(data) + whole, static_cast<long>(data.size()) - whole, &key, iv, &num,
                   encipher ? BF_ENCRYPT : BF_DECRYPT);
  return data;
}

TEST(Blowfish, BothStrengthsMatchOpenSslForEveryTailAndKey) {
  for (auto [typeId, keyBytes] : {std::pair{6, 7}, std::pair{4, 16}}) {
    for (const std::string& key : keyTexts()) {
      for (std::size_t length : tailLengths(1003)) {
        std::string plain = randomBytes(length, static_cast<unsigned>(length));
        std::string sealed = runCipher(typeId, key, plain, true);
        EXPECT_EQ(referenceBlowfish(keyBytes, key, plain, true), sealed) << typeId << " " << key << " " << length;
        // Deciphering is held to the reference too, so matching errors in both directions can't
        // pass as a good round trip.
        EXPECT_EQ(referenceBlowfish(keyBytes, key, sealed, false), runCipher(typeId, key, sealed, false));
        EXPECT_EQ(plain, runCipher(typeId, key, sealed, false));
      }
    }
  }
}

TEST(Blowfish, ShortBufferIsXoredWithTheEncryptedIv) {
  // Five zero bytes hold no whole block, so what comes out is the keystream itself.
  std::string stream = runCipher(4, "secret", std::string(5, '\0'), true);
  std::string plain = "hello";
  std::string sealed = runCipher(4, "secret", plain, true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plain[i] ^ stream[i], sealed[i]);
  // The two ids take 7 and 16 digest bytes as the key, so equal input must give different output.
  EXPECT_NE(runCipher(6, "secret", std::string(16, 'x'), true), runCipher(4, "secret", std::string(16, 'x'), true));
}

}  // namespace
