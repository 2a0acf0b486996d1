/*
 * Allocates, measures and frees length-prefixed UTF-16 strings and converts them to and from
 * UTF-8. The allocating functions end in allocate_bytes, which lays out one malloc block as
 * prefix, data and zero bytes and returns a pointer to the data. Freeing and measuring step back
 * over the prefix from that pointer, so they accept only null or a pointer made here. The
 * conversions work on standard strings and reach the allocator through bstr_from_u16.
 */
#include "platform/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/file_system.h"

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// The byte length must fit the prefix with room for the terminator.
constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max() - 8;

BSTR allocate_bytes(const char* bytes, std::size_t length) {
  if (length > kMaxBytes) return nullptr;
  // Two terminating zero bytes, plus one when the length is odd.
  char* block = static_cast<char*>(std::malloc(kPrefix + length + 3));
  if (!block) return nullptr;
  // The prefix counts the data bytes alone, without itself or the terminator.
  const std::uint32_t prefix = static_cast<std::uint32_t>(length);
  std::memcpy(block, &prefix, kPrefix);
  char* data = block + kPrefix;
  if (bytes) {
    std::memcpy(data, bytes, length);
  } else {
    std::memset(data, 0, length);
  }
  std::memset(data + length, 0, 3);
  return reinterpret_cast<BSTR>(data);
}

std::size_t units_of(const OLECHAR* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) { return text ? SysAllocStringLen(text, units_of(text)) : nullptr; }

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Checked in units before the multiplication: 0x7FFFFFFF units would need 0xFFFFFFFE bytes, more
  // than kMaxBytes.
  if (length > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return allocate_bytes(reinterpret_cast<const char*>(text), std::size_t{length} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) { return allocate_bytes(bytes, length); }

int SysReAllocString(BSTR* target, const OLECHAR* text) {
  return SysReAllocStringLen(target, text, text ? static_cast<UINT>(units_of(text)) : 0);
}

int SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
  if (!target) return FALSE;
  BSTR fresh = SysAllocStringLen(text, length);  // `text` may lie inside *target
  // On failure the old string is still in *target and still belongs to the caller.
  if (!fresh) return FALSE;
  SysFreeString(*target);
  *target = fresh;
  return TRUE;
}

void SysFreeString(BSTR text) {
  // malloc returned the address of the prefix, so that is the address free must get.
  if (text) std::free(reinterpret_cast<char*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  std::uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<const char*>(text) - kPrefix, kPrefix);
  return prefix;
}

// An odd trailing byte is dropped: 3 bytes count as 1 unit.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

namespace platform {

std::u16string utf16_from_utf8(const std::string& text) {
  std::u16string out;
  // No input byte yields more than one unit (four bytes make a pair at most), so this is enough
  // for the whole result.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    char32_t c;
    std::size_t extra;
    // The smallest code point that needs this sequence length; a smaller result is an overlong
    // form.
    char32_t least;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b < 0xE0) {
      c = b & 0x1F, extra = 1, least = 0x80;
    } else if (b >= 0xE0 && b < 0xF0) {
      c = b & 0x0F, extra = 2, least = 0x800;
    } else if (b >= 0xF0 && b < 0xF5) {
      c = b & 0x07, extra = 3, least = 0x10000;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= extra && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    // A sequence cut short leaves k at or below extra. The byte that broke it is not consumed, so
    // it is decoded next as a lead of its own.
    if (k <= extra || c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
      out += u'\uFFFD';
      i += k;  // the lead and the continuation bytes it took
      continue;
    }
    i += k;
    if (c >= 0x10000) {
      // U+1F600 becomes 0xF600; its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give
      // 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace {

// The bytes utf8_from_utf16 writes for these units (a lone surrogate is U+FFFD's three).
std::size_t utf8_length(const char16_t* text, std::size_t length) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      // The branches must match the pairing rule in utf8_from_utf16, or the reserved size would no
      // longer fit the text written.
      bytes += 2;
    } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

}  // namespace

std::string utf8_from_utf16(const char16_t* text, std::size_t length) {
  std::string out;
  // Sized once: a regrown string would free a block holding part of the text
  // (a password's, say) for anyone to find.
  out.reserve(utf8_length(text, length));
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate
    }
    platform::append_utf8(out, c);
  }
  return out;
}

BSTR bstr_from_utf8(const std::string& text) { return bstr_from_u16(utf16_from_utf8(text)); }

// A null BSTR has length 0, so the conversion never reads through the pointer.
std::string utf8_from_bstr(BSTR text) { return utf8_from_utf16(text, SysStringLen(text)); }

std::u16string u16_from_bstr(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

BSTR bstr_from_u16(const std::u16string& text) {
  // Checked before the cast, which could otherwise cut a large size down to a small one.
  if (text.size() > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

}  // namespace platform
