#pragma once
// Stored secrets as upper-case hexadecimal text: the text is repeated into a
// buffer of N bytes whose last byte is a salt in clear, the key is XOR-ed
// with the salt, and the first N-1 bytes are enciphered (cipher 3, ZOduri1,
// for everything that goes through EncryptString). Every deliverable must
// use the same default keys, or values written by one are unreadable by
// another.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/hex_text.h"

namespace StringEncryption {

// The two default keys: the first for passwords, the second for short keys
// and EncryptedString.
enum class DefaultKey { First, Second };

// The default key's text. Site settings will be able to replace the built-in
// values; the built-in values stay the defaults so that stored values read.
std::string defaultKey(DefaultKey which);

// Longest key text: the work buffer holds 80 characters with its zero.
constexpr std::size_t kMaxKeyLength = 79;

}  // namespace StringEncryption

// Fills and enciphers the caller's buffer (128 bytes when empty). An empty key
// means the first default key; a key over 79 characters throws
// std::length_error.
void encryptBuffer(int cipherType, const std::string& text, const std::string& key, std::vector<unsigned char>& buffer);
// Deciphers a copy of the buffer into `text`; an empty buffer or a key over 79
// characters throws std::length_error.
void decryptBuffer(int cipherType, const std::vector<unsigned char>& buffer, const std::string& key, std::string& text);

// keyMode true: the caller's key unless empty, else the first default key.
// keyMode false: the caller's key when it has 5 characters or more, else the
// second default key.
std::string EncryptString(const std::string& text, const std::string& key, std::uint32_t bufferLength, bool keyMode);
// A text of 40 characters or fewer is returned as it is (still stored plain).
std::string DecryptString(const std::string& hexText, const std::string& key, std::uint32_t bufferLength, bool keyMode);
