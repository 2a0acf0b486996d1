#include "account_component/data_object_text.h"

namespace Tolvern {

HRESULT getText(const std::string& held, BSTR* value) {
  if (!value) return E_POINTER;
  *value = platform::bstr_from_utf8(held);
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT putText(std::string& held, BSTR value, UINT min, UINT max, HRESULT tooShort, HRESULT tooLong) {
  const UINT length = SysStringLen(value);
  if (length > max) return tooLong;
  if (length < min) return tooShort;
  held = platform::utf8_from_bstr(value);
  return S_OK;
}

}  // namespace Tolvern
