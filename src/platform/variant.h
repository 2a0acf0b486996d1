#pragma once
// VARIANT: the tagged value of automation, for the types the system passes:
// integers of 8 to 64 bits, float, double, VARIANT_BOOL, DATE, BSTR,
// IDispatch*, IUnknown*, one-dimensional SAFEARRAYs, and references to
// each (VT_BYREF). VariantChangeType coerces as a script engine expects:
// numbers between widths with range checks (DISP_E_OVERFLOW), reals to
// integers rounded half to even, text to numbers and back in the C locale,
// VT_EMPTY as zero or "", anything else DISP_E_TYPEMISMATCH.

#include <cstddef>

#include "platform/bstr.h"
#include "platform/com_base.h"

class IDispatch;
struct SAFEARRAY;

typedef std::uint16_t VARTYPE;
typedef std::int16_t VARIANT_BOOL;
typedef double DATE;
typedef std::int16_t SHORT;
typedef std::uint16_t USHORT;
typedef std::int32_t INT;
typedef float FLOAT;
typedef double DOUBLE;
typedef char CHAR;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_RECORD = 36,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
  };
};
typedef VARIANT VARIANTARG;

namespace platform {

// The bytes a value of `vt` takes in a VARIANT's union (a pointer for
// BSTR, interfaces and arrays); 0 for a type without a fixed one.
std::size_t vartype_size(VARTYPE vt);

}  // namespace platform

void VariantInit(VARIANT* v);
// Frees what the value owns (BSTR, interface reference, array) and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// A deep copy: strings and arrays copied, interfaces referenced again.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, with a reference replaced by the value it points to.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// `dest` may be `src`; on failure `dest` is left as it was.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);
