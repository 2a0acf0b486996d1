/*
 * Turns a password into fixed-length hexadecimal text and back through EncryptString and
 * DecryptString; input of an unexpected form only adds a log line and is processed all the same.
 */
#include "foundation/password_encryptor.h"

#include <cstring>
#include <stdexcept>

#include "foundation/log_call.h"
#include "foundation/string_encryption.h"

namespace {
void logUnexpectedForm() { log_show(nullptr, 1, 4097, std::string(".")); }
}  // namespace

bool PasswordEncryptor::is_hexified(const char* text) {
  for (; *text; ++text) {
    if (!((*text >= '0' && *text <= '9') || (*text >= 'A' && *text <= 'F'))) return false;
  }
  return true;
}

bool PasswordEncryptor::isEncrypted(const char* text) {
  if (!text) return false;
  std::size_t length = std::strlen(text);
  // The length test also keeps out the empty text, which is_hexified accepts.
  return (length == 64 || length == 256) && is_hexified(text);
}

std::string PasswordEncryptor::encrypt(const std::string& text, std::uint32_t bufferLength) {
  if (isEncrypted(text.c_str())) logUnexpectedForm();  // enciphered again all the same
  // A text that would not fit the buffer with its zero would be stored cut.
  std::size_t room = bufferLength ? bufferLength : MAX_ENCRYPTED_BUFFER_LENGTH;
  // With bufferLength 32 the longest text is 31 characters; with 0 or anything above 128 it is
  // 127.
  if (text.size() >= MAX_ENCRYPTED_BUFFER_LENGTH || text.size() >= room) {
    throw std::runtime_error("Can not encrypt password: it is too long");
  }
  return EncryptString(text, std::string(), bufferLength, true);
}

std::string PasswordEncryptor::decrypt(const std::string& text) {
  // Returns before the form test, so an empty password logs nothing.
  if (text.empty()) return text;
  if (!isEncrypted(text.c_str())) logUnexpectedForm();
  return DecryptString(text, std::string(), MAX_ENCRYPTED_BUFFER_LENGTH, true);
}
