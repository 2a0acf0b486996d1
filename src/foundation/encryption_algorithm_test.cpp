/*
 * Puts the ciphers through the same checks by way of their common interface: creation and
 * properties, round trips, and the handling of keys. The identity cipher, type 256, is treated
 * apart where a change of data or a refused key is expected, because it changes nothing and
 * accepts an empty key.
 */
#include "foundation/encryption_algorithm.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "tests/support/cipher_test_support.h"

namespace {

using Encryption::Algorithm;
using Encryption::createAlgorithm;
using vault_test::randomBytes;

// The ids have a gap at 7, which the factory test uses as an unknown id.
const int kTypeIds[] = {1, 2, 3, 4, 5, 6, 8, 256};

TEST(EncryptionAlgorithm, FactoryAndFacts) {
  struct Facts {
    int typeId, keyBits, rank;
    const char *display, *shortName;
    int rating, kind;
  };
  const Facts table[] = {
      {1, 56, 4, "DES (56-bit)", "DES", 400, 2},
      {2, 8, 1, "Raze (8-bit)", "Raze", 1000, 2},
      {3, 32, 2, "ZOduri1 (32-bit)", "ZOduri1", 750, 2},
      {4, 128, 5, "Blowfish (128-bit)", "Blowfish128", 300, 2},
      {5, 112, 6, "TripleDES (112-bit)", "TRIPLEDES", 200, 2},
      {6, 56, 3, "Blowfish (56-bit)", "Blowfish56", 500, 2},
      {8, 128, 7, "AES (128-bit)", "AES", 350, 2},
      {256, 0, 0, "No encryption", "Identity", 10000, 1},
  };
  for (const Facts& f : table) {
    std::unique_ptr<Algorithm> cipher(createAlgorithm(f.typeId));
    EXPECT_EQ(f.typeId, cipher->typeId());
    EXPECT_EQ(f.keyBits, cipher->keyBits());
    EXPECT_EQ(f.rank, cipher->strengthRank());
    EXPECT_EQ(f.display, cipher->displayName());
    EXPECT_EQ(f.shortName, cipher->shortName());
    EXPECT_EQ(f.rating, cipher->rating());
    EXPECT_EQ(f.kind, cipher->kind());
  }
  for (int unknown : {0, 7, 9, -1}) {
    try {
      // The delete matters only if the factory wrongly returns an object, which then must not
      // leak.
      delete createAlgorithm(unknown);
      ADD_FAILURE() << unknown;
    } catch (const std::exception& e) {
      EXPECT_EQ("Could not create encryption algorithm. Unknown encryption type : " + std::to_string(unknown),
                e.what());
    }
  }
}

TEST(EncryptionAlgorithm, EncryptThenDecryptRestoresEveryLength) {
  for (int typeId : kTypeIds) {
    std::unique_ptr<Algorithm> cipher(createAlgorithm(typeId));
    ASSERT_EQ(1, cipher->setKey("a key"));
    // Includes one byte either side of 8, 16 and 1024, so that bytes past the last whole block are
    // covered too.
    for (int length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 1023, 1024, 1025, 2049}) {
      std::string plain = randomBytes(static_cast<std::size_t>(length), static_cast<unsigned>(length));
      std::string data = plain;
      EXPECT_EQ(1, cipher->encrypt(data.data(), length));
      // Buffers under 8 bytes are left out, and identity never changes the data.
      if (typeId != 256 && length >= 8) {
        EXPECT_NE(plain, data) << typeId << " " << length;
      }
      EXPECT_EQ(1, cipher->decrypt(data.data(), length));
      EXPECT_EQ(plain, data) << typeId << " " << length;
    }
  }
}

TEST(EncryptionAlgorithm, KeysAreRefusedOrReplacedWhole) {
  for (int typeId : kTypeIds) {
    std::unique_ptr<Algorithm> cipher(createAlgorithm(typeId));
    std::string data = "sixteen bytes!!!";
    if (typeId == 256) {
      // Identity takes an empty key and leaves the bytes as they are.
      EXPECT_EQ(1, cipher->setKey(1, ""));
      EXPECT_EQ(1, cipher->process(data.data(), 16));
      EXPECT_EQ("sixteen bytes!!!", data);
      continue;
    }
    // No key yet, or a refused length: nothing is processed.
    EXPECT_EQ(0, cipher->process(data.data(), 16)) << typeId;
    EXPECT_EQ(0, cipher->setKey(1, ""));
    EXPECT_EQ(0, cipher->setKey(1, nullptr));
    EXPECT_EQ(0, cipher->setKey(""));
    ASSERT_EQ(1, cipher->setKey(1, "first"));
    // A negative length must be refused even with a key set, and the text must still be untouched
    // after all the refusals above.
    EXPECT_EQ(0, cipher->process(data.data(), -1));
    EXPECT_EQ("sixteen bytes!!!", data);
    // A refused key keeps the previous one; a new key replaces it.
    EXPECT_EQ(0, cipher->setKey(1, ""));
    // The bytes must match those enciphered under the first key alone, so a refusal that damaged
    // the key would show.
    cipher->process(data.data(), 16);
    EXPECT_EQ(vault_test::runCipher(typeId, "first", "sixteen bytes!!!", true), data);
    // Starts again from plain text, as the buffer now holds the first key's output.
    data = "sixteen bytes!!!";
    ASSERT_EQ(1, cipher->setKey(1, "second"));
    cipher->process(data.data(), 16);
    EXPECT_EQ(vault_test::runCipher(typeId, "second", "sixteen bytes!!!", true), data);
  }
}

}  // namespace
