/*
 * Checks how VARIANT values are coerced, copied and cleared, and who owns the strings in a
 * SAFEARRAY, through the public functions alone. The coercion table sends each source through
 * VariantChangeType into a fresh result, and whole() widens that result so that one column can
 * hold the expected value of several integer types. The later tests build references, in-place
 * conversions and arrays by hand, and compare pointers to show that a result holds its own copy.
 * What a test is handed it clears or frees itself.
 */
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/safe_array.h"

namespace {

// The returned VARIANT owns the new string. Returning it copies only the pointer, so it must be
// cleared through one copy and no more.
VARIANT from_text(const char* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = platform::bstr_from_utf8(text);
  return v;
}

VARIANT from_double(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}

// The value of an integer VARIANT, whatever its width.
long long whole(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1:
      return v.cVal;
    case VT_I2:
      return v.iVal;
    case VT_I4:
      return v.lVal;
    case VT_INT:
      return v.intVal;
    case VT_I8:
      return v.llVal;
    case VT_UI1:
      return v.bVal;
    case VT_UI2:
      return v.uiVal;
    case VT_UI4:
      return v.ulVal;
    case VT_UINT:
      return v.uintVal;
    case VT_BOOL:
      return v.boolVal;
    default:
      // No row of the table expects this number, so a result of an unlisted type fails the
      // comparison. VT_UI8 has no case: the upper half of its range does not fit long long.
      return -12345;
  }
}

// The reals sit on the edges of rounding: 255.4 becomes 255, the top of a BYTE, while 255.5 ties
// to the even 256 and overflows, and -0.6 becomes -1, below any unsigned type. 0.1 to VT_BOOL
// gives -1, so truth is tested before any rounding to 0.
TEST(VariantTest, CoercionTable) {
  struct Case {
    VARIANT from;
    VARTYPE to;
    HRESULT hr;
    long long value;
  } cases[] = {
      {from_double(2.5), VT_I4, S_OK, 2},  // half to even
      {from_double(3.5), VT_I4, S_OK, 4},
      {from_double(-2.5), VT_I2, S_OK, -2},
      {from_double(255.4), VT_UI1, S_OK, 255},
      {from_double(255.5), VT_UI1, DISP_E_OVERFLOW, 0},
      {from_double(-0.6), VT_UI4, DISP_E_OVERFLOW, 0},
      {from_double(std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
      {from_double(2147483647.0), VT_I4, S_OK, 2147483647},
      {from_double(2147483648.0), VT_I4, DISP_E_OVERFLOW, 0},
      {from_double(0.1), VT_BOOL, S_OK, -1},
      {from_text(" 42 "), VT_I2, S_OK, 42},
      {from_text("-1"), VT_UI2, DISP_E_OVERFLOW, 0},
      {from_text("65536"), VT_UI2, DISP_E_OVERFLOW, 0},
      {from_text("18446744073709551615"), VT_I8, DISP_E_OVERFLOW, 0},
      {from_text("-9223372036854775808"), VT_I8, S_OK, static_cast<long long>(0x8000000000000000ull)},
      {from_text("1e3"), VT_I4, S_OK, 1000},
      {from_text("TRUE"), VT_BOOL, S_OK, -1},
      {from_text("True"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {from_text("12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {from_text(""), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {from_text("1e999"), VT_R8, DISP_E_OVERFLOW, 0},
  };
  // Taken by plain reference, since clearing the source at the end of the turn changes the row.
  for (Case& c : cases) {
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(c.hr, VariantChangeType(&out, &c.from, 0, c.to)) << c.to << " row value " << c.value;
    if (c.hr == S_OK) {
      EXPECT_EQ(c.to, out.vt);
      EXPECT_EQ(c.value, whole(out)) << c.to;
    } else {
      // `out` began the turn as VT_EMPTY, so any other type here would mean that a failed
      // conversion had written to it.
      EXPECT_EQ(VT_EMPTY, out.vt) << "left as it was";
    }
    VariantClear(&out);
    VariantClear(&c.from);
  }
}

TEST(VariantTest, EmptyNullReferencesAndText) {
  VARIANT empty, out;
  VariantInit(&empty);
  VariantInit(&out);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &empty, 0, VT_I4));
  EXPECT_EQ(0, out.lVal);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &empty, 0, VT_BSTR));
  EXPECT_EQ(0u, SysStringLen(out.bstrVal));
  VariantClear(&out);
  VARIANT null;
  VariantInit(&null);
  null.vt = VT_NULL;
  // VT_NULL is not VT_EMPTY: it has no value, so it does not turn into zero.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(&out, &null, 0, VT_I4));

  // A reference is read through; the result owns its own copy.
  BSTR text = platform::bstr_from_utf8("7");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_BSTR;
  // `ref` only borrows `text`; it is never cleared, and the string is freed once, by SysFreeString
  // below.
  ref.pbstrVal = &text;
  ASSERT_EQ(S_OK, VariantChangeType(&out, &ref, 0, VT_BSTR));
  // Were the pointers the same, clearing `out` would free `text` before the next conversion reads
  // it.
  EXPECT_NE(text, out.bstrVal);
  VariantClear(&out);
  ASSERT_EQ(S_OK, VariantChangeType(&out, &ref, 0, VT_UI8));
  EXPECT_EQ(7u, out.ullVal);
  SysFreeString(text);

  // In place, and numbers to text in the C locale.
  VARIANT v = from_double(-0.125);
  // Source and destination are one, so the number must be read before the string replaces it.
  // -0.125 is exact in binary, which keeps rounding digits out of the text.
  ASSERT_EQ(S_OK, VariantChangeType(&v, &v, 0, VT_BSTR));
  EXPECT_EQ("-0.125", platform::utf8_from_bstr(v.bstrVal));
  VariantClear(&v);
  VARIANT flag;
  VariantInit(&flag);
  flag.vt = VT_BOOL;
  flag.boolVal = VARIANT_TRUE;
  ASSERT_EQ(S_OK, VariantChangeType(&out, &flag, 0, VT_I4));
  EXPECT_EQ(-1, out.lVal);
}

TEST(SafeArrayTest, ArrayOfTextOwnsItsStrings) {
  // Lower bound 1 and three elements give the indexes 1 to 3, so 0 and 4 are refused below.
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 1, 3);
  ASSERT_NE(nullptr, array);
  LONG low = 0, high = 0;
  EXPECT_EQ(S_OK, SafeArrayGetLBound(array, 1, &low));
  EXPECT_EQ(S_OK, SafeArrayGetUBound(array, 1, &high));
  EXPECT_EQ(1, low);
  EXPECT_EQ(3, high);
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(array, 2, &low));
  platform::ScopedBstr one("one"), two("two");
  LONG i = 1;
  EXPECT_EQ(S_OK, SafeArrayPutElement(array, &i, one.get()));
  EXPECT_EQ(S_OK, SafeArrayPutElement(array, &i, two.get()));  // replaces and frees "one"'s copy
  i = 0;
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(array, &i, one.get()));
  i = 4;
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(array, &i, one.get()));
  i = 1;
  BSTR got = nullptr;
  ASSERT_EQ(S_OK, SafeArrayGetElement(array, &i, &got));
  EXPECT_EQ("two", platform::utf8_from_bstr(got));
  EXPECT_NE(two.get(), got);
  SysFreeString(got);

  SAFEARRAY* copy = nullptr;
  // Copied before the original is destroyed and used after it, so the copy must not share strings
  // with it.
  ASSERT_EQ(S_OK, SafeArrayCopy(array, &copy));
  void* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(array, &data));
  // The access above holds a lock, and the array can be destroyed only once SafeArrayUnaccessData
  // has released it.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(array));
  // The raw data counts from 0 whatever the lower bound: slot 0 is the element of index 1.
  EXPECT_EQ("two", platform::utf8_from_bstr(static_cast<BSTR*>(data)[0]));
  EXPECT_EQ(S_OK, SafeArrayUnaccessData(array));
  EXPECT_EQ(S_OK, SafeArrayDestroy(array));

  VARIANT holder;
  VariantInit(&holder);
  holder.vt = VT_ARRAY | VT_BSTR;
  // The array now belongs to `holder`, so VariantClear destroys it and no SafeArrayDestroy
  // follows.
  holder.parray = copy;
  VARIANT second;
  VariantInit(&second);
  ASSERT_EQ(S_OK, VariantCopy(&second, &holder));
  EXPECT_NE(holder.parray, second.parray);
  VariantClear(&holder);
  VariantClear(&second);

  SAFEARRAYBOUND bounds[2] = {{1, 0}, {1, 0}};
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_BSTR, 2, bounds)) << "one dimension only";
  EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_RECORD, 0, 1));
  // At 16 bytes a VARIANT, 4294967295 elements would take 68719476720 bytes, far past a 32-bit
  // size.
  EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_VARIANT, 0, 0xFFFFFFFFu)) << "too large";
}

}  // namespace
