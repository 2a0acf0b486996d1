#pragma once
// md5_ family: RFC 1321 MD5, used to turn key texts into cipher keys and to
// hash files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct md5_context {
  std::uint32_t count[2];    // bits so far, low word first
  std::uint32_t state[4];    // chaining words A, B, C, D
  unsigned char buffer[64];  // input not yet transformed
  unsigned char digest[16];  // filled by md5_final
};

void md5_init(md5_context* context);
void md5_update(md5_context* context, const void* bytes, std::size_t length);
void md5_final(md5_context* context);

// The digest of `length` bytes.
std::array<unsigned char, 16> md5Digest(const void* bytes, std::size_t length);
