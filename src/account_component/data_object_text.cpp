/*
 * Converts between the strings and times the data objects hold and the BSTR and DATE values COM
 * callers use, checking lengths and dates on the way.
 */
#include "account_component/data_object_text.h"

#include "platform/automation_date.h"

namespace Tolvern {

HRESULT getText(const std::string& held, BSTR* value) {
  if (!value) return E_POINTER;
  *value = platform::bstr_from_utf8(held);
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT putText(std::string& held, BSTR value, UINT min, UINT max, HRESULT tooShort, HRESULT tooLong) {
  // SysStringLen gives 0 for a null BSTR, so null fails just where `min` is above 0.
  const UINT length = SysStringLen(value);
  if (length > max) return tooLong;
  if (length < min) return tooShort;
  held = platform::utf8_from_bstr(value);
  return S_OK;
}

HRESULT getDate(const isotime& time, DATE* value) {
  SYSTEMTIME fields{};
  fields.wYear = static_cast<WORD>(time.year);
  fields.wMonth = time.month;
  fields.wDay = time.day;
  fields.wHour = time.hour;
  fields.wMinute = time.minute;
  fields.wSecond = time.second;
  DATE converted = 0;
  // A bad time is reported even when `value` is null, since this test comes first.
  if (time.year <= 0 || !SystemTimeToVariantTime(&fields, &converted)) return E_INVALIDARG;
  if (!value) return E_POINTER;
  *value = converted;
  return S_OK;
}

}  // namespace Tolvern
