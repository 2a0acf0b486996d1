#pragma once
// BSTR: a length-prefixed UTF-16 string. The pointer addresses the first
// unit; the 32-bit byte length sits just before it and a 16-bit zero after
// the last unit. A null BSTR reads as the empty string everywhere. Lengths
// are counted in UTF-16 units, so a character outside the BMP counts two.
// The "ANSI code page" of narrow strings is UTF-8 here.

#include <cstddef>
#include <string>

#include "platform/win_types.h"

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

// Null when out of memory (or for a null `text` in SysAllocString).
BSTR SysAllocString(const OLECHAR* text);
// `length` units copied from `text`, or left zero when `text` is null.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes copied from `bytes` (zero when null); an odd length is allowed.
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
// Replaces *target with a new copy (freeing the old one); FALSE when out of memory.
int SysReAllocString(BSTR* target, const OLECHAR* text);
int SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

namespace platform {

// UTF-8 to UTF-16 and back; malformed input becomes U+FFFD, never an error.
std::u16string utf16_from_utf8(const std::string& text);
std::string utf8_from_utf16(const char16_t* text, std::size_t length);

// A new BSTR of the narrow string; null when out of memory.
BSTR bstr_from_utf8(const std::string& text);
// The narrow string of a BSTR; a null BSTR gives "".
std::string utf8_from_bstr(BSTR text);
// The units of a BSTR; a null BSTR gives "".
std::u16string u16_from_bstr(BSTR text);
// A new BSTR of the units; null when out of memory.
BSTR bstr_from_u16(const std::u16string& text);

// Owns one BSTR and frees it when it goes.
class ScopedBstr {
 public:
  ScopedBstr() = default;
  explicit ScopedBstr(BSTR owned) : text_(owned) {}
  explicit ScopedBstr(const std::string& text) : text_(bstr_from_utf8(text)) {}
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  ~ScopedBstr() { SysFreeString(text_); }

  BSTR get() const { return text_; }
  BSTR* receive() {  // for an [out] argument: frees what is held first
    reset();
    return &text_;
  }
  BSTR release() {
    BSTR text = text_;
    text_ = nullptr;
    return text;
  }
  void reset(BSTR owned = nullptr) {
    SysFreeString(text_);
    text_ = owned;
  }
  std::string utf8() const { return utf8_from_bstr(text_); }

 private:
  BSTR text_ = nullptr;
};

}  // namespace platform
