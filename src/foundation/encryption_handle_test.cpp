/*
 * Exercises the handle functions with several ciphers: a key set twice on one handle, the reading
 * of the direction value, and refused input. Sealed data comes from runCipher, and the handle then
 * has to restore the plain text.
 */
#include "foundation/encryption_handle.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "tests/support/cipher_test_support.h"

namespace {

// The secure mode's order: create DES, set the key to encipher and then to
// decipher, so that later calls decipher.
TEST(EncryptionHandle, SecureModeSequence) {
  // 29 bytes make three whole DES blocks and 5 rotated bytes, so both parts of the cipher are
  // covered.
  std::string plain = vault_test::randomBytes(29, 8);
  std::string sealed = vault_test::runCipher(1, "rpc key", plain, true);
  EncryptionHandle* handle = enc_create(1, 99);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(1, enc_setkey(handle, "rpc key", 1));
  EXPECT_EQ(1, enc_setkey(handle, "rpc key", 0));
  EXPECT_EQ(1, enc_crypt(handle, sealed.data(), sealed.size()));
  EXPECT_EQ(plain, sealed);
  EXPECT_EQ(0, enc_destroy(handle));
}

TEST(EncryptionHandle, OnlyDirectionOneEnciphers) {
  std::string plain = "twelve bytes";
  EncryptionHandle* handle = enc_create(5, 0);
  // enc_setkey turns direction 2 into 0, so this handle deciphers.
  EXPECT_EQ(1, enc_setkey(handle, "key", 2));
  std::string data = vault_test::runCipher(5, "key", plain, true);
  enc_crypt(handle, data.data(), data.size());
  EXPECT_EQ(plain, data);
  enc_destroy(handle);
}

TEST(EncryptionHandle, FailuresAndRefusals) {
  EXPECT_THROW(enc_create(7, 0), std::exception);
  EncryptionHandle* handle = enc_create(2, 0);
  EXPECT_EQ(0, enc_setkey(handle, "", 1));
  EXPECT_EQ(0, enc_setkey(handle, nullptr, 1));
  EXPECT_EQ(0, enc_setkey(nullptr, "key", 1));
  EXPECT_EQ(1, enc_setkey(handle, "key", 1));
  char byte = 0;
  // The length is one past INT_MAX and is refused before the cipher sees the buffer, so a single
  // byte is enough.
  EXPECT_THROW(enc_crypt(handle, &byte, std::size_t{INT_MAX} + 1), std::out_of_range);
  EXPECT_EQ(0, enc_destroy(handle));
  EXPECT_EQ(0, enc_destroy(nullptr));
}

}  // namespace
