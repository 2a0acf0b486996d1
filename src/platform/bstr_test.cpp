/*
 * Exercises the string allocator and the two text conversions. The tests cover the length units
 * and the terminator, null and embedded zeros, reallocation from inside the string itself, and
 * malformed input in both directions. Strings allocated directly are freed by hand; the round-trip
 * cases leave that to ScopedBstr.
 */
#include "platform/bstr.h"

#include <gtest/gtest.h>

namespace {

TEST(BstrTest, LengthsAreUtf16UnitsAndNullReadsAsEmpty) {
  struct Case {
    const char* utf8;
    UINT units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},  // é t é: one unit each
      {"\xE2\x82\xAC", 1},       // the euro sign, still in the BMP
      {"\xF0\x9F\x98\x80", 2},   // outside the BMP: a surrogate pair
      {"a\xF0\x90\x80\x80"
       "b",
       4},  // U+10000 between two letters
  };
  for (const Case& c : cases) {
    platform::ScopedBstr text(c.utf8);
    ASSERT_NE(nullptr, text.get()) << c.utf8;
    EXPECT_EQ(c.units, SysStringLen(text.get())) << c.utf8;
    EXPECT_EQ(c.units * 2, SysStringByteLen(text.get())) << c.utf8;
    // The unit just past the counted length is the terminator, which the length does not include.
    EXPECT_EQ(0, text.get()[c.units]) << "terminated";
    EXPECT_EQ(c.utf8, text.utf8()) << "round trip";
  }
  EXPECT_EQ(0u, SysStringLen(nullptr));
  EXPECT_EQ("", platform::utf8_from_bstr(nullptr));
  EXPECT_EQ(u"", platform::u16_from_bstr(nullptr));
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
}

TEST(BstrTest, EmbeddedZerosOddByteLengthsAndReallocation) {
  const char16_t units[] = {u'a', 0, u'b'};
  BSTR text = SysAllocStringLen(units, 3);
  EXPECT_EQ(3u, SysStringLen(text));
  // The explicit length of 3 matters: built from the pointer alone, the expected string would end
  // at the embedded zero.
  EXPECT_EQ(std::u16string(units, 3), platform::u16_from_bstr(text));
  // Reallocating from a part of itself.
  ASSERT_TRUE(SysReAllocStringLen(&text, text + 2, 1));
  EXPECT_EQ(u"b", platform::u16_from_bstr(text));
  ASSERT_TRUE(SysReAllocString(&text, u"longer text"));
  EXPECT_EQ(11u, SysStringLen(text));
  SysFreeString(text);

  BSTR bytes = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(3u, SysStringByteLen(bytes));
  // Three bytes hold one whole unit; the odd byte is visible only in the byte length.
  EXPECT_EQ(1u, SysStringLen(bytes));
  SysFreeString(bytes);
  BSTR zeros = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(std::u16string(4, u'\0'), platform::u16_from_bstr(zeros));
  SysFreeString(zeros);
  SysFreeString(nullptr);
  // The size is refused before any memory is requested.
  EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0x7FFFFFFF)) << "refused, not wrapped";
}

TEST(BstrTest, MalformedTextBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"\xFF", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},            // cut short
      {"\xC0\xAF", u"\uFFFD\uFFFD"},    // overlong
      {"\xED\xA0\x80", u"\uFFFD"},      // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // above U+10FFFF
      {"\xE2\x82x", u"\uFFFDx"},        // the next character survives
  };
  for (const Case& c : cases) EXPECT_EQ(c.units, platform::utf16_from_utf8(c.utf8)) << c.utf8;
  // The high surrogate is followed by a letter and the low one has nothing before it to pair with,
  // so each becomes three bytes.
  const char16_t lone[] = {0xD800, u'x', 0xDC00};
  EXPECT_EQ("\xEF\xBF\xBDx\xEF\xBF\xBD", platform::utf8_from_utf16(lone, 3));
}

}  // namespace
