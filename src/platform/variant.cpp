/*
 * Initialises, clears, copies and converts VARIANT values. VariantChangeType first takes a copy of
 * its source with any reference resolved, then converts by the target type: numbers go through
 * number_of into a Number and out again through number_to, strings through text_of, objects
 * through QueryInterface. The destination is replaced only after the conversion has succeeded. A
 * value without VT_BYREF owns its string, array or interface reference, and VariantClear gives it
 * up; one with VT_BYREF only points at storage held elsewhere, which is not freed here.
 */
#include "platform/variant.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/automation_date.h"
#include "platform/dispatch.h"
#include "platform/safe_array.h"

namespace {

// A value on its way between types: whole numbers keep all 64 bits.
struct Number {
  // kind tells which of s, u and r holds the value; the unused one of s and u stays 0, and
  // number_to's VT_BOOL case counts on that.
  enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double r = 0;
};

bool is_integer_type(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool is_number_type(VARTYPE vt) {
  return is_integer_type(vt) || vt == VT_R4 || vt == VT_R8 || vt == VT_DATE || vt == VT_BOOL;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equal_nocase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// "yyyy-mm-dd", optionally followed by " hh:mm" or " hh:mm:ss".
bool parse_date(const std::string& text, double& date) {
  SYSTEMTIME t{};
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  int used = 0;
  // %n is not counted in the result, so 3 means all three fields; it gives the length read, and
  // the rest must be empty or a time.
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &used) != 3) return false;
  std::string rest = text.substr(static_cast<std::size_t>(used));
  if (!rest.empty()) {
    int more = 0;
    if (std::sscanf(rest.c_str(), " %2u:%2u:%2u%n", &h, &mi, &s, &more) != 3) {
      more = 0;
      if (std::sscanf(rest.c_str(), " %2u:%2u%n", &h, &mi, &more) != 2) return false;
    }
    // Nothing may follow the time: for " 10:20x" the second pattern reads 6 of 7 characters, so
    // the text is refused.
    if (static_cast<std::size_t>(more) != rest.size()) return false;
  }
  t.wYear = static_cast<WORD>(y), t.wMonth = static_cast<WORD>(mo), t.wDay = static_cast<WORD>(d);
  t.wHour = static_cast<WORD>(h), t.wMinute = static_cast<WORD>(mi), t.wSecond = static_cast<WORD>(s);
  return y <= 9999 && mo <= 12 && d <= 31 && h <= 23 && mi <= 59 && s <= 59 && SystemTimeToVariantTime(&t, &date);
}

// Text to number in the C locale: whole numbers first (so 64-bit values
// stay exact), then reals; "True" and "False" only for a VARIANT_BOOL.
HRESULT number_from_text(BSTR text, VARTYPE target, Number& n) {
  const std::string t = trimmed(platform::utf8_from_bstr(text));
  if (t.empty()) return DISP_E_TYPEMISMATCH;
  if (target == VT_BOOL && (equal_nocase(t, "true") || equal_nocase(t, "false"))) {
    n.kind = Number::kSigned;
    n.s = equal_nocase(t, "true") ? -1 : 0;
    return S_OK;
  }
  // A text that is no date falls through to the number rules, so a date may also be given as its
  // day number, such as "1.5".
  if (target == VT_DATE && parse_date(t, n.r)) {
    n.kind = Number::kReal;
    return S_OK;
  }
  char* end = nullptr;
  errno = 0;
  if (t[0] == '-') {
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (*end == '\0' && errno == 0) {
      n.kind = Number::kSigned;
      n.s = v;
      return S_OK;
    }
  } else if (t.find_first_not_of("+0123456789") == std::string::npos) {
    const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    // A number past 64 bits sets ERANGE and goes on to strtod: 18446744073709551616 becomes a
    // real, which VT_R8 accepts and whole refuses.
    if (*end == '\0' && errno == 0) {
      n.kind = Number::kUnsigned;
      n.u = v;
      return S_OK;
    }
  }
  // strtod would also take "inf", "nan" and hex forms such as "0x10"; the character check keeps
  // them out.
  if (t.find_first_not_of("+-0123456789.eE") != std::string::npos) return DISP_E_TYPEMISMATCH;
  errno = 0;
  const double r = std::strtod(t.c_str(), &end);
  if (*end != '\0') return DISP_E_TYPEMISMATCH;
  // Only overflow counts: a value too small for a double may also set ERANGE but comes back as 0
  // or a tiny number and is kept.
  if (errno == ERANGE && std::isinf(r)) return DISP_E_OVERFLOW;
  n.kind = Number::kReal;
  n.r = r;
  return S_OK;
}

// n must come in fresh: the signed cases set only s and rely on kind being kSigned. target matters
// for strings alone.
HRESULT number_of(const VARIANT& v, VARTYPE target, Number& n) {
  switch (v.vt) {
    case VT_EMPTY:
      n.kind = Number::kSigned;
      return S_OK;
    case VT_I1:
      n.s = v.cVal;
      return S_OK;
    case VT_I2:
      n.s = v.iVal;
      return S_OK;
    case VT_BOOL:
      n.s = v.boolVal ? -1 : 0;
      return S_OK;
    case VT_I4:
      n.s = v.lVal;
      return S_OK;
    case VT_INT:
      n.s = v.intVal;
      return S_OK;
    case VT_I8:
      n.s = v.llVal;
      return S_OK;
    case VT_UI1:
      n.s = v.bVal;
      return S_OK;
    case VT_UI2:
      n.s = v.uiVal;
      return S_OK;
    // Every unsigned 32-bit value fits into the signed 64-bit s; among the integer types VT_UI8
    // alone needs u.
    case VT_UI4:
      n.s = v.ulVal;
      return S_OK;
    case VT_UINT:
      n.s = v.uintVal;
      return S_OK;
    case VT_UI8:
      n.kind = Number::kUnsigned;
      n.u = v.ullVal;
      return S_OK;
    case VT_R4:
      n.kind = Number::kReal;
      n.r = v.fltVal;
      return S_OK;
    case VT_R8:
    case VT_DATE:
      n.kind = Number::kReal;
      n.r = v.vt == VT_R8 ? v.dblVal : v.date;
      return S_OK;
    case VT_BSTR:
      return number_from_text(v.bstrVal, target, n);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// The whole number a Number stands for, in [low, high]; reals are rounded
// half to even (the default rounding mode).
template <typename T>
HRESULT whole(const Number& n, T& out) {
  constexpr auto low = std::numeric_limits<T>::min();
  constexpr auto high = std::numeric_limits<T>::max();
  if (n.kind == Number::kReal) {
    // 2.5 gives 2 and 3.5 gives 4. With NaN the comparison below is false, so the negated test
    // refuses it.
    const double r = std::nearbyint(n.r);
    // Both bounds as doubles: high + 1 is a power of two, so exact.
    if (!(r >= static_cast<double>(low) && r < static_cast<double>(high) + 1.0)) return DISP_E_OVERFLOW;
    out = static_cast<T>(r);
    return S_OK;
  }
  if (n.kind == Number::kUnsigned) {
    if (n.u > static_cast<std::uint64_t>(high)) return DISP_E_OVERFLOW;
    out = static_cast<T>(n.u);
    return S_OK;
  }
  if (n.s < 0 && !std::numeric_limits<T>::is_signed) return DISP_E_OVERFLOW;
  // A value of 0 or more is compared unsigned, because the high of a 64-bit unsigned T does not
  // fit std::int64_t.
  if (n.s >= 0 ? static_cast<std::uint64_t>(n.s) > static_cast<std::uint64_t>(high)
               : n.s < static_cast<std::int64_t>(low)) {
    return DISP_E_OVERFLOW;
  }
  out = static_cast<T>(n.s);
  return S_OK;
}

double real(const Number& n) {
  switch (n.kind) {
    case Number::kReal:
      return n.r;
    case Number::kUnsigned:
      return static_cast<double>(n.u);
    default:
      return static_cast<double>(n.s);
  }
}

HRESULT number_to(const Number& n, VARTYPE vt, VARIANT& out) {
  out.vt = vt;
  switch (vt) {
    case VT_I1:
      return whole(n, out.cVal);
    case VT_I2:
      return whole(n, out.iVal);
    case VT_I4:
      return whole(n, out.lVal);
    case VT_INT:
      return whole(n, out.intVal);
    case VT_I8:
      return whole(n, out.llVal);
    case VT_UI1:
      return whole(n, out.bVal);
    case VT_UI2:
      return whole(n, out.uiVal);
    case VT_UI4:
      return whole(n, out.ulVal);
    case VT_UINT:
      return whole(n, out.uintVal);
    case VT_UI8:
      return whole(n, out.ullVal);
    case VT_BOOL:
      out.boolVal = (n.kind == Number::kReal ? n.r != 0 : (n.s != 0 || n.u != 0)) ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VT_R4: {
      const double r = real(n);
      // Infinity and NaN pass on as they are; only a finite value beyond float's range is an
      // overflow.
      if (std::isfinite(r) && std::fabs(r) > FLT_MAX) return DISP_E_OVERFLOW;
      out.fltVal = static_cast<float>(r);
      return S_OK;
    }
    case VT_R8:
      out.dblVal = real(n);
      return S_OK;
    case VT_DATE: {
      const double r = real(n);
      // Written as a negated range so that NaN, which fails both comparisons, is refused.
      if (!(r >= kMinAutomationDate && r < kMaxAutomationDate + 1e-8)) return DISP_E_OVERFLOW;
      out.date = r;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

std::string text_of_real(double r, int digits) {
  char buffer[64];
  // %g drops trailing zeros: with 15 digits 0.1 + 0.2 gives "0.3", where 17 would show the
  // rounding error.
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, r);
  return buffer;
}

HRESULT text_of(const VARIANT& v, std::string& text) {
  switch (v.vt) {
    case VT_EMPTY:
      text.clear();
      return S_OK;
    case VT_BOOL:
      text = v.boolVal ? "True" : "False";
      return S_OK;
    case VT_R4:
      text = text_of_real(v.fltVal, 7);
      return S_OK;
    case VT_R8:
      text = text_of_real(v.dblVal, 15);
      return S_OK;
    case VT_DATE: {
      SYSTEMTIME t;
      if (!VariantTimeToSystemTime(v.date, &t)) return DISP_E_OVERFLOW;
      char buffer[48];  // room for any WORD fields, so nothing is cut
      std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                    t.wMinute, t.wSecond);
      text = buffer;
      return S_OK;
    }
    default: {
      if (!is_integer_type(v.vt)) return DISP_E_TYPEMISMATCH;
      Number n;
      // number_of looks at the target for strings only, so VT_I8 has no effect here. VT_UI8 comes
      // back in u and prints in full up to 18446744073709551615.
      const HRESULT hr = number_of(v, VT_I8, n);
      if (FAILED(hr)) return hr;
      text = n.kind == Number::kUnsigned ? std::to_string(n.u) : std::to_string(n.s);
      return S_OK;
    }
  }
}

// QueryInterface hands over a new reference, which out then owns. A null pointer converts to a
// null pointer of the new type.
HRESULT interface_of(const VARIANT& v, VARTYPE vt, VARIANT& out) {
  if (v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  out.vt = vt;
  IUnknown* unknown = v.vt == VT_DISPATCH ? static_cast<IUnknown*>(v.pdispVal) : v.punkVal;
  if (!unknown) {
    out.punkVal = nullptr;
    return S_OK;
  }
  if (vt == VT_UNKNOWN) {
    return unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&out.punkVal)) == S_OK ? S_OK
                                                                                                 : DISP_E_TYPEMISMATCH;
  }
  return unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out.pdispVal)) == S_OK ? S_OK
                                                                                                 : DISP_E_TYPEMISMATCH;
}

}  // namespace

namespace platform {

// 0 means that no size is known for the type; VariantCopyInd turns it into DISP_E_BADVARTYPE. The
// array flag is tested first, since an array is held by pointer whatever its elements are.
std::size_t vartype_size(VARTYPE vt) {
  if (vt & VT_ARRAY) return sizeof(SAFEARRAY*);
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(void*);
    default:
      return 0;
  }
}

}  // namespace platform

void VariantInit(VARIANT* v) {
  if (!v) return;
  // Overwrites without freeing, so it is for new storage or for a value whose content has moved
  // elsewhere; a live value needs VariantClear.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayDestroy(v->parray);
      // The variant is left as it was, so the array is not lost.
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->punkVal) {
      // punkVal serves for both types, as IDispatch derives from IUnknown and the two pointers
      // share the union.
      v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

// copy is complete before dest is cleared, so a failed allocation leaves dest unchanged, and a new
// reference is taken before the old one is released.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      // Copied by length, so zeros inside the string survive.
      copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (!src->byref) return E_INVALIDARG;
  const VARTYPE vt = static_cast<VARTYPE>(src->vt & ~VT_BYREF);
  if (vt == VT_VARIANT) {
    if (src->pvarVal->vt & VT_BYREF) return E_INVALIDARG;  // one level only
    return VariantCopy(dest, src->pvarVal);
  }
  const std::size_t size = platform::vartype_size(vt);
  if (size == 0) return DISP_E_BADVARTYPE;
  VARIANT value;
  VariantInit(&value);
  value.vt = vt;
  // The union's members share one address, so copying size bytes to llVal fills whichever member
  // vt names.
  std::memcpy(&value.llVal, src->byref, size);
  return VariantCopy(dest, &value);  // `value` only borrows
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  // Works on its own copy, so dest and src may be the same variant.
  VARIANT from;
  VariantInit(&from);
  HRESULT hr = VariantCopyInd(&from, src);
  if (FAILED(hr)) return hr;
  VARIANT out;
  VariantInit(&out);
  if (from.vt == vt) {
    // Ownership moves to out; resetting from keeps the VariantClear below from freeing the same
    // content.
    out = from;
    VariantInit(&from);
  } else if (is_number_type(vt)) {
    Number n;
    hr = number_of(from, vt, n);
    if (SUCCEEDED(hr)) hr = number_to(n, vt, out);
  } else if (vt == VT_BSTR) {
    std::string text;
    hr = text_of(from, text);
    if (SUCCEEDED(hr)) {
      out.vt = VT_BSTR;
      out.bstrVal = platform::bstr_from_utf8(text);
      if (!out.bstrVal) hr = E_OUTOFMEMORY;
    }
  } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    hr = interface_of(from, vt, out);
  } else {
    hr = DISP_E_TYPEMISMATCH;
  }
  VariantClear(&from);
  if (FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  VariantClear(dest);
  *dest = out;
  return S_OK;
}
