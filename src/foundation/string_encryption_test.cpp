#include "foundation/string_encryption.h"

#include "foundation/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>

#include "tests/support/cipher_test_support.h"

namespace {

using StringEncryption::DefaultKey;
using StringEncryption::defaultKey;
using Bytes = std::vector<unsigned char>;

constexpr int kIdentity = 256;  // shows the fill as it is

TEST(StringEncryption, DefaultKeysAreTheBuiltInTexts) {
  EXPECT_EQ("Qp7#mZ2v!Rt9&Lx4@Kc8^Wn3*Hb6%Jd1", defaultKey(DefaultKey::First));
  EXPECT_EQ("Ye5$Tg0?Uf2+Ni6=Om8~Ps4]Qa9[Vrx", defaultKey(DefaultKey::Second));
}

TEST(StringEncryption, HexForms) {
  std::string text;
  hexEncode(Bytes{0x00, 0xAB, 0x7F, 0xFF}, text);
  EXPECT_EQ("00AB7FFF", text);
  hexEncode(Bytes{}, text);
  EXPECT_EQ("", text);
  Bytes bytes;
  hexDecode("00ab7FfF", bytes);
  EXPECT_EQ((Bytes{0x00, 0xAB, 0x7F, 0xFF}), bytes);
  hexDecode("G1zz9", bytes);  // other characters count as 0; the odd one is ignored
  EXPECT_EQ((Bytes{0x01, 0x00}), bytes);
}

// With the identity cipher the fill is visible: the text and its zero,
// repeated, and the salt in the last byte, never one of the key's first two
// characters.
TEST(StringEncryption, FillAndSalt) {
  Bytes buffer(8);
  encryptBuffer(kIdentity, "ab", "key", buffer);
  EXPECT_EQ((Bytes{'a', 'b', 0, 'a', 'b', 0, 'a'}), Bytes(buffer.begin(), buffer.end() - 1));
  Bytes empty(5, 0xEE);
  encryptBuffer(kIdentity, "", "key", empty);
  EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(empty.begin(), empty.end() - 1));
  Bytes cut(4);
  encryptBuffer(kIdentity, "abcdef", "key", cut);
  EXPECT_EQ((Bytes{'a', 'b', 'c'}), Bytes(cut.begin(), cut.end() - 1));
  Bytes grown;
  encryptBuffer(kIdentity, "x", "", grown);
  EXPECT_EQ(128u, grown.size());
  for (int i = 0; i < 300; ++i) {
    Bytes one(2);
    encryptBuffer(kIdentity, "", "k", one);
    EXPECT_NE('k', one[1]);
    EXPECT_NE(0, one[1]);  // the one-character key's second character is its zero
  }
}

TEST(StringEncryption, BufferRoundTripLeavesTheCallersBuffer) {
  for (int cipherType : {1, 2, 3, 4, 5, 6, 8}) {
    Bytes buffer(51);
    encryptBuffer(cipherType, "login name", "user", buffer);
    Bytes kept = buffer;
    std::string text;
    decryptBuffer(cipherType, buffer, "user", text);
    EXPECT_EQ("login name", text) << cipherType;
    EXPECT_EQ(kept, buffer);
  }
}

// The stored form, taken apart by hand: the last byte is the salt, the rest
// deciphers with ZOduri under the default key XOR-ed with the salt.
TEST(StringEncryption, StoredFormDecipheredByHand) {
  std::string hex = EncryptString("pw", "", 16, true);
  ASSERT_EQ(32u, hex.size());
  Bytes bytes;
  hexDecode(hex, bytes);
  std::string key = defaultKey(DefaultKey::First);
  for (char& c : key) c = static_cast<char>(c ^ bytes[15]);
  key = key.c_str();  // ends at a character that equalled the salt
  std::string fill = vault_test::runCipher(3, key, std::string(bytes.begin(), bytes.end() - 1), false);
  EXPECT_EQ(std::string("pw\0pw\0pw\0pw\0pw\0", 15), fill);
}

// What a key other than the enciphering one reads: other text, or nothing
// when the salt (which follows the clock) equals that key's first
// character, so that the salted key is empty and the cipher refuses it.
std::string readWithOtherKey(const std::string& hex, const std::string& key, std::uint32_t length, bool keyMode) {
  try {
    return DecryptString(hex, key, length, keyMode);
  } catch (const std::runtime_error&) {
    return std::string();
  }
}

TEST(StringEncryption, KeyChoice) {
  // keyMode false: keys under five characters give way to the second default key.
  std::string shortKey = EncryptString("text", "abcd", 128, false);
  EXPECT_EQ("text", DecryptString(shortKey, "", 128, false));
  EXPECT_EQ("text", DecryptString(shortKey, "wxyz", 128, false));
  EXPECT_EQ("text", DecryptString(shortKey, defaultKey(DefaultKey::Second), 128, true));
  std::string fiveKey = EncryptString("text", "abcde", 128, false);
  EXPECT_EQ("text", DecryptString(fiveKey, "abcde", 128, false));
  EXPECT_NE("text", readWithOtherKey(fiveKey, "", 128, false));
  // keyMode true: any key that is not empty.
  std::string oneKey = EncryptString("text", "q", 33, true);
  EXPECT_EQ(66u, oneKey.size());
  EXPECT_EQ("text", DecryptString(oneKey, "q", 33, true));
  EXPECT_EQ("text", DecryptString(EncryptString("text", "", 128, true), defaultKey(DefaultKey::First), 0, true));
}

TEST(StringEncryption, ShortTextsAreReadAsPlain) {
  EXPECT_EQ("abc", DecryptString("abc", "key", 128, true));
  std::string forty(40, 'Z');
  EXPECT_EQ(forty, DecryptString(forty, "key", 128, true));
  EXPECT_NE(forty + "Z", DecryptString(forty + "Z", "key", 128, true));
}

TEST(StringEncryption, KeysAndBuffersBeyondTheirRoomAreRefused) {
  std::string longest(79, 'k');
  EXPECT_EQ("t", DecryptString(EncryptString("t", longest, 128, true), longest, 128, true));
  std::string tooLong(80, 'k');
  EXPECT_THROW(EncryptString("t", tooLong, 128, true), std::length_error);
  EXPECT_THROW(DecryptString(std::string(64, 'A'), tooLong, 128, true), std::length_error);
  Bytes buffer(51);
  EXPECT_THROW(encryptBuffer(5, "t", tooLong, buffer), std::length_error);
  std::string text;
  EXPECT_THROW(decryptBuffer(5, Bytes{}, "user", text), std::length_error);
  EXPECT_THROW(EncryptString("t", "key", 0x80000000u, true), std::out_of_range);
}

// Salting cuts a key at its first character (third or later) equal to the
// salt; both sides cut it at the same place, so the tail of the key is then
// irrelevant. The salt follows the millisecond clock, so one of the 77
// candidates comes up within a quarter of a second.
TEST(StringEncryption, DefaultKeysAreSettingsWithTheBuiltInTexts) {
  const std::string builtIn = StringEncryption::defaultKey(StringEncryption::DefaultKey::First);
  std::string stored = EncryptString("secret text", "", 128, true);
  sys_setconfigstr("PasswordEncryptionKey", "another key of ours");
  EXPECT_EQ("another key of ours", StringEncryption::defaultKey(StringEncryption::DefaultKey::First));
  EXPECT_NE("secret text", readWithOtherKey(stored, "", 128, true));
  EXPECT_EQ("secret text", DecryptString(EncryptString("secret text", "", 128, true), "", 128, true));
  sys_setconfigstr("PasswordEncryptionKey", builtIn.c_str());
  EXPECT_EQ("secret text", DecryptString(stored, "", 128, true));  // the default reads old values
}

TEST(StringEncryption, KeyCutAtTheSaltStillAgrees) {
  std::string key = "\x01\x02";
  for (int c = 3; key.size() < 79; ++c) key += static_cast<char>(c);
  std::set<unsigned char> later(key.begin() + 2, key.end());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string hex = EncryptString("secret text", key, 128, true);
    Bytes bytes;
    hexDecode(hex, bytes);
    unsigned char salt = bytes.back();
    if (!later.count(salt)) continue;
    std::size_t at = key.find(static_cast<char>(salt));
    if (at + 2 > 79) continue;  // no room left for a different tail
    // A different tail, keeping the key within the 79-character work buffer.
    std::string sameHead = key.substr(0, at + 1) + std::string("different tail").substr(0, 79 - (at + 1));
    EXPECT_EQ("secret text", DecryptString(hex, key, 128, true));
    EXPECT_EQ("secret text", DecryptString(hex, sameHead, 128, true));
    return;
  }
  FAIL() << "no salt among the key's later characters";
}

}  // namespace
