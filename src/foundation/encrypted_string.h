#pragma once
// EncryptedString: a string kept enciphered while it sits in memory, under the
// second default key. Comparisons compare the enciphered forms: copies are
// equal, two values set from one text at different times normally are not.

#include <cstdint>
#include <string>

class EncryptedString {
 public:
  EncryptedString() { set(std::string()); }
  EncryptedString(const std::string& text) { set(text); }

  void set(const std::string& text);
  std::string get() const;

  bool operator==(const EncryptedString& other) const { return hex_ == other.hex_; }
  bool operator<(const EncryptedString& other) const { return hex_ < other.hex_; }

 private:
  std::string hex_;
  std::uint32_t length_ = 0;  // the buffer length of hex_
};
