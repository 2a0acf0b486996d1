/*
 * Enciphers a text into a stored form and deciphers it on request.
 */
#include "foundation/encrypted_string.h"

#include "foundation/checked_cast.h"
#include "foundation/string_encryption.h"

void EncryptedString::set(const std::string& text) {
  // Room for the terminator, at least 128: 6 characters give 128, 300 give 301.
  std::size_t length = text.size() + 1 > 128 ? text.size() + 1 : 128;
  std::uint32_t bufferLength = CHECKED_CAST(std::uint32_t, length);
  hex_ = EncryptString(text, std::string(), bufferLength, false);
  length_ = bufferLength;
}

std::string EncryptedString::get() const { return DecryptString(hex_, std::string(), length_, false); }
