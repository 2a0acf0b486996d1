#pragma once
// PasswordEncryptor: how the system stores passwords in settings,
// configuration files and replication settings: EncryptString under the
// first default key, 128-byte buffers (256 hexadecimal characters); values
// of older versions have 32-byte buffers (64 characters).

#include <cstdint>
#include <string>

class PasswordEncryptor {
 public:
  static const std::uint32_t MAX_ENCRYPTED_BUFFER_LENGTH = 128;
  static const std::uint32_t LEGACY_MAX_ENCRYPTED_BUFFER_LENGTH = 32;

  // Throws std::runtime_error "Can not encrypt password: it is too long" for
  // a text that does not fit the buffer (128 characters or more for the
  // usual buffer).
  static std::string encrypt(const std::string& text, std::uint32_t bufferLength);
  // A text of 40 characters or fewer is a password still stored plain.
  static std::string decrypt(const std::string& text);
  // Exactly 64 or 256 characters from "0"-"9" and "A"-"F".
  static bool isEncrypted(const char* text);

 protected:
  // Every character from "0"-"9" and "A"-"F" (the empty text counts).
  static bool is_hexified(const char* text);
};
