#pragma once
// The property accessors the data objects share. Their strings are kept
// narrow (UTF-8 stands for the ANSI code page); a null BSTR given to a put
// counts as empty; lengths are counted in UTF-16 units, so a character
// outside the BMP counts two. A refused put keeps the old value and leaves
// no error information.

#include <cstdint>
#include <limits>
#include <string>

#include "foundation/iso_time.h"
#include "platform/bstr.h"
#include "platform/com_base.h"
#include "platform/variant.h"

namespace Tolvern {

// A new BSTR of the text: E_POINTER for a null out-pointer, E_OUTOFMEMORY.
HRESULT getText(const std::string& held, BSTR* value);
// Stores the text when its length is `min` to `max` units; else `tooShort`
// or `tooLong`.
HRESULT putText(std::string& held, BSTR value, UINT min = 0, UINT max = std::numeric_limits<UINT>::max(),
                HRESULT tooShort = E_INVALIDARG, HRESULT tooLong = E_INVALIDARG);

template <class Held, class Out>
HRESULT getValue(const Held& held, Out* value) {
  if (!value) return E_POINTER;
  *value = static_cast<Out>(held);
  return S_OK;
}

// VARIANT_TRUE for a flag of 1, else VARIANT_FALSE.
inline HRESULT getActive(std::uint32_t flag, VARIANT_BOOL* value) {
  return getValue(flag == 1 ? VARIANT_TRUE : VARIANT_FALSE, value);
}

// A vault time's year to second as a DATE; E_INVALIDARG (and `*value`
// untouched) when they are no calendar time. The null check comes after
// the conversion, as the objects' own properties do it.
HRESULT getDate(const isotime& time, DATE* value);

}  // namespace Tolvern

// A text property stored as given, and a read-only one.
#define TOLVERN_TEXT_PROPERTY(Property, field)                                              \
  HRESULT get_##Property(BSTR* value) override { return ::Tolvern::getText(field, value); } \
  HRESULT put_##Property(BSTR value) override { return ::Tolvern::putText(field, value); }
#define TOLVERN_TEXT_GETTER(Property, field) \
  HRESULT get_##Property(BSTR* value) override { return ::Tolvern::getText(field, value); }
