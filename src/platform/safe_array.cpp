/*
 * Implements one-dimensional arrays that own their elements. SafeArrayCreateVector does the
 * allocating for creation and copying alike; element_at turns a caller's index into an address, or
 * into an error. What a string, interface, VARIANT or scalar needs on its way in, out or away is
 * settled in copy_element and clear_element, so a new owning type must be handled in both. The
 * lock count is shared by Lock/Unlock and AccessData/UnaccessData, and holds off SafeArrayDestroy
 * alone.
 */
#include "platform/safe_array.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/dispatch.h"

namespace {

// Arrays larger than this are refused as out of memory.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 31;

// Arrays hold whole VARIANTs or the values of one scalar type.
ULONG element_size(VARTYPE vt) {
  if (vt == VT_VARIANT) return sizeof(VARIANT);
  // A size of 0 marks a type that cannot be an element, and SafeArrayCreateVector refuses it; a
  // type with the VT_ARRAY bit is such a case.
  return vt & VT_ARRAY ? 0 : static_cast<ULONG>(platform::vartype_size(vt));
}

bool is_interface(VARTYPE vt) { return vt == VT_DISPATCH || vt == VT_UNKNOWN; }

void* element_at(SAFEARRAY* array, const LONG* indices, HRESULT& hr) {
  if (!array || !indices) {
    hr = E_INVALIDARG;
    return nullptr;
  }
  // Taken in 64 bits, since a LONG subtraction could overflow: with lower bound -5, index 2 gives
  // offset 7. In an empty array no offset passes the check below.
  const std::int64_t offset = std::int64_t{indices[0]} - array->rgsabound[0].lLbound;
  if (offset < 0 || offset >= std::int64_t{array->rgsabound[0].cElements}) {
    hr = DISP_E_BADINDEX;
    return nullptr;
  }
  hr = S_OK;
  return static_cast<char*>(array->pvData) + offset * array->cbElements;
}

// Frees what an element owns and zeroes it.
void clear_element(VARTYPE vt, void* element) {
  if (vt == VT_BSTR) {
    BSTR* text = static_cast<BSTR*>(element);
    SysFreeString(*text);
    *text = nullptr;
  } else if (is_interface(vt)) {
    IUnknown** unknown = static_cast<IUnknown**>(element);
    if (*unknown) (*unknown)->Release();
    *unknown = nullptr;
  } else if (vt == VT_VARIANT) {
    VariantClear(static_cast<VARIANT*>(element));
  }
}

// Copies `from` into the cleared element `to`.
HRESULT copy_element(VARTYPE vt, void* to, const void* from, ULONG size) {
  if (vt == VT_BSTR) {
    BSTR text = *static_cast<const BSTR*>(from);
    // Copied by length, not up to the first zero, so a string with zeros inside stays whole. A
    // null BSTR stays null.
    BSTR copy = text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
    if (text && !copy) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(to) = copy;
  } else if (is_interface(vt)) {
    IUnknown* unknown = *static_cast<IUnknown* const*>(from);
    if (unknown) unknown->AddRef();
    *static_cast<IUnknown**>(to) = unknown;
  } else if (vt == VT_VARIANT) {
    // `to` may be raw stack bytes (SafeArrayPutElement), and VariantCopy clears its target first,
    // so it must be a valid empty VARIANT by then.
    VariantInit(static_cast<VARIANT*>(to));
    return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
  } else {
    std::memcpy(to, from, size);
  }
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG elements) {
  const ULONG size = element_size(vt);
  // Multiplied in 64 bits: 0x40000000 elements of 8 bytes would wrap to 0 in 32 bits and pass the
  // limit.
  if (size == 0 || std::uint64_t{elements} * size > kMaxBytes) return nullptr;
  SAFEARRAY* array = new (std::nothrow) SAFEARRAY{};
  if (!array) return nullptr;
  // One element is allocated for an empty array, as calloc of 0 bytes may return null, which would
  // read as out of memory. The zeroed memory makes unset strings and interfaces null, which
  // clear_element accepts.
  array->pvData = std::calloc(elements ? elements : 1, size);
  if (!array->pvData) {
    delete array;
    return nullptr;
  }
  array->cDims = 1;
  array->cbElements = size;
  array->rgsabound[0] = SAFEARRAYBOUND{elements, lower_bound};
  array->vt = vt;
  for (ULONG i = 0; i < elements && vt == VT_VARIANT; ++i) VariantInit(static_cast<VARIANT*>(array->pvData) + i);
  return array;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  if (dims != 1 || !bounds) return nullptr;
  return SafeArrayCreateVector(vt, bounds->lLbound, bounds->cElements);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  // Refused before anything is freed, so the caller can unlock and try again.
  if (array->cLocks) return DISP_E_ARRAYISLOCKED;
  char* data = static_cast<char*>(array->pvData);
  for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) clear_element(array->vt, data + i * array->cbElements);
  std::free(array->pvData);
  delete array;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (!copy) return E_POINTER;
  *copy = nullptr;
  if (!array) return S_OK;
  SAFEARRAY* fresh = SafeArrayCreateVector(array->vt, array->rgsabound[0].lLbound, array->rgsabound[0].cElements);
  if (!fresh) return E_OUTOFMEMORY;
  const char* from = static_cast<const char*>(array->pvData);
  char* to = static_cast<char*>(fresh->pvData);
  for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
    const HRESULT hr =
        copy_element(array->vt, to + i * array->cbElements, from + i * array->cbElements, array->cbElements);
    if (FAILED(hr)) {
      // Elements not reached yet are still zeroed or empty VARIANTs, so the half-filled array can
      // be destroyed like a full one.
      SafeArrayDestroy(fresh);
      return hr;
    }
  }
  *copy = fresh;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (!array || !vt) return E_INVALIDARG;
  *vt = array->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

// The last valid index, `dim` counting from 1: lower bound 1 with 3 elements gives 3, and an empty
// array gives one less than its lower bound.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = static_cast<LONG>(std::int64_t{array->rgsabound[0].lLbound} + array->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, void* value) {
  HRESULT hr;
  void* element = element_at(array, indices, hr);
  if (!element) return hr;
  // A BSTR is passed as itself, every other type by its address.
  const void* from = array->vt == VT_BSTR ? static_cast<const void*>(&value) : value;
  if (!from || (array->vt != VT_BSTR && !value)) return E_INVALIDARG;
  alignas(VARIANT) char copy[sizeof(VARIANT)];
  // The new value is copied before the old one is freed: a failed copy leaves the element as it
  // was, and an element may be put onto itself.
  hr = copy_element(array->vt, copy, from, array->cbElements);
  if (FAILED(hr)) return hr;
  clear_element(array->vt, element);
  // The bytes move into the array together with what they own, so `copy` must not be cleared
  // afterwards.
  std::memcpy(element, copy, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) {
  HRESULT hr;
  void* element = element_at(array, indices, hr);
  if (!element) return hr;
  if (!value) return E_INVALIDARG;
  // `value` is overwritten as if it were empty; a string or interface it held before is not
  // released.
  return copy_element(array->vt, value, element, array->cbElements);
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  // Without this check the unsigned count would wrap, and the array could no longer be destroyed.
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }
