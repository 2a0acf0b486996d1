/*
 * Keeps customer objects as VARIANTs that each own one reference, taken in add and dropped by
 * VariantClear in the destructor. Callers receive copies with references of their own.
 */
#include "account_component/customer_collection.h"

#include <new>

#include "account_component/variant_enumerator.h"

namespace Tolvern {

CCustomerCollection::~CCustomerCollection() {
  for (VARIANT& item : items_) VariantClear(&item);
}

HRESULT CCustomerCollection::get_Count(LONG* value) {
  if (!value) return E_POINTER;
  *value = static_cast<LONG>(items_.size());
  return S_OK;
}

HRESULT CCustomerCollection::getItem(LONG Index, VARIANT* retVal) {
  if (!retVal) return E_POINTER;
  VariantInit(retVal);
  // Set before the range check, so a refused index still leaves a defined, null object in the
  // result.
  retVal->vt = VT_UNKNOWN;
  retVal->punkVal = nullptr;
  if (Index < 1 || static_cast<std::size_t>(Index) > items_.size()) return E_INVALIDARG;
  // VariantCopy clears its destination first, so it is given an empty one. Index 1 then reads
  // items_[0].
  VariantInit(retVal);
  return VariantCopy(retVal, &items_[static_cast<std::size_t>(Index) - 1]);
}

HRESULT CCustomerCollection::get__NewEnum(IUnknown** value) {
  if (!value) return E_POINTER;
  *value = new (std::nothrow) VariantEnumerator(items_);
  return *value ? S_OK : E_OUTOFMEMORY;
}

void CCustomerCollection::add(IDispatch* customer) {
  VARIANT item;
  VariantInit(&item);
  item.vt = VT_DISPATCH;
  item.pdispVal = customer;
  customer->AddRef();
  items_.push_back(item);
}

}  // namespace Tolvern
