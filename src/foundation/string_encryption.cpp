#include "foundation/string_encryption.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "foundation/checked_cast.h"
#include "foundation/encryption_algorithm.h"
#include "foundation/settings.h"

namespace StringEncryption {

std::string defaultKey(DefaultKey which) {
  // The keys are settings; the built-in texts stay their defaults so that
  // passwords stored before still read back.
  const bool first = which == DefaultKey::First;
  const char* builtIn = first ? "Qp7#mZ2v!Rt9&Lx4@Kc8^Wn3*Hb6%Jd1" : "Ye5$Tg0?Uf2+Ni6=Om8~Ps4]Qa9[Vrx";
  std::string key;
  try {
    sys_getconfigstr(first ? "PasswordEncryptionKey" : "StringEncryptionKey", key, builtIn);
  } catch (const std::exception&) {
    key = builtIn;  // a settings store that cannot be read leaves the built-in key
  }
  return key.empty() ? builtIn : key;
}

}  // namespace StringEncryption

namespace {

using StringEncryption::DefaultKey;
using StringEncryption::defaultKey;

const auto kProcessStart = std::chrono::steady_clock::now();

constexpr int kCipherType = 3;  // ZOduri1

// The key text as the routines read it: up to its first zero character,
// refused when it would not fit the 80-character work buffer.
std::string workKey(const std::string& key) {
  std::string text = key.empty() ? defaultKey(DefaultKey::First) : std::string(key.c_str());
  if (text.size() > StringEncryption::kMaxKeyLength) throw std::length_error("Encryption key is too long");
  return text;
}

// Milliseconds since the process started, mixed with the UTC day, minute and
// second; moved off the key's first two characters.
unsigned char makeSalt(const std::string& key) {
  auto clock = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessStart);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  auto salt = static_cast<unsigned char>(static_cast<std::uint64_t>(clock.count()) +
                                         static_cast<unsigned>(utc.tm_mday * utc.tm_sec + utc.tm_min));
  auto second = key.size() > 1 ? static_cast<unsigned char>(key[1]) : 0;
  while (salt == static_cast<unsigned char>(key[0]) || salt == second) ++salt;
  return salt;
}

// The key XOR-ed with the salt, read as a zero-terminated text: it ends at
// any character that equalled the salt.
std::string saltedKey(const std::string& key, unsigned char salt) {
  std::string salted;
  for (char c : key) {
    auto x = static_cast<char>(static_cast<unsigned char>(c) ^ salt);
    if (x == '\0') break;
    salted += x;
  }
  return salted;
}

void crypt(int cipherType, const std::string& key, bool encipher, unsigned char* data, std::size_t length) {
  std::unique_ptr<Encryption::Algorithm> cipher(Encryption::createAlgorithm(cipherType));
  int status = cipher->setKey(encipher ? 1 : 0, key.c_str());
  if (status) status = cipher->process(reinterpret_cast<char*>(data), CHECKED_CAST(int, length));
  if (!status) throw std::runtime_error("Could not set up the encryption of a stored value");
}

std::string chooseKey(const std::string& key, bool keyMode) {
  if (keyMode) return key.empty() ? defaultKey(DefaultKey::First) : key;
  return std::strlen(key.c_str()) >= 5 ? key : defaultKey(DefaultKey::Second);
}

}  // namespace

void encryptBuffer(int cipherType, const std::string& text, const std::string& key,
                   std::vector<unsigned char>& buffer) {
  std::string keyText = workKey(key);
  if (buffer.empty()) buffer.resize(128);
  std::size_t fill = buffer.size() - 1;
  // The text and its terminating zero, repeated.
  const char* plain = text.c_str();
  std::size_t cycle = std::strlen(plain) + 1;
  for (std::size_t i = 0; i < fill; ++i) buffer[i] = static_cast<unsigned char>(plain[i % cycle]);
  unsigned char salt = makeSalt(keyText);
  buffer[fill] = salt;
  crypt(cipherType, saltedKey(keyText, salt), true, buffer.data(), fill);
}

void decryptBuffer(int cipherType, const std::vector<unsigned char>& buffer, const std::string& key,
                   std::string& text) {
  std::string keyText = workKey(key);
  if (buffer.empty()) throw std::length_error("Enciphered buffer is empty");
  std::vector<unsigned char> copy(buffer);
  std::size_t fill = copy.size() - 1;
  crypt(cipherType, saltedKey(keyText, copy[fill]), false, copy.data(), fill);
  copy[fill] = 0;
  text = reinterpret_cast<const char*>(copy.data());
}

std::string EncryptString(const std::string& text, const std::string& key, std::uint32_t bufferLength, bool keyMode) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(CHECKED_CAST(int, bufferLength)));
  encryptBuffer(kCipherType, text, chooseKey(key, keyMode), buffer);
  std::string hex;
  hexEncode(buffer, hex);
  return hex;
}

std::string DecryptString(const std::string& hexText, const std::string& key, std::uint32_t, bool keyMode) {
  if (hexText.size() <= 40) return hexText;
  std::vector<unsigned char> buffer;
  hexDecode(hexText, buffer);
  std::string text;
  decryptBuffer(kCipherType, buffer, chooseKey(key, keyMode), text);
  return text;
}
