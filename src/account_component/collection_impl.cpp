/*
 * Keeps a list of key and object pairs and hands the objects out by position, by count or through
 * an enumerator. Adding takes a reference for the list, each item handed out carries a further one
 * for the caller, and the destructor drops the list's own. Enumerators work on their own set of
 * VARIANTs, so their cursor and lifetime do not depend on the collection.
 */
#include "account_component/collection_impl.h"

#include <new>

namespace Tolvern {
namespace {

// The position an integer VARIANT holds, read at the width of its type.
bool positionOf(const VARIANT& index, long long& position) {
  // Widening to long long keeps the sign and the full range: VT_I4 -1 stays negative and VT_UI4
  // 4294967295 stays positive, so get_Item's range check refuses both.
  switch (index.vt) {
    case VT_I1:
      position = index.cVal;
      return true;
    case VT_UI1:
      position = index.bVal;
      return true;
    case VT_I2:
      position = index.iVal;
      return true;
    case VT_UI2:
      position = index.uiVal;
      return true;
    case VT_I4:
      position = index.lVal;
      return true;
    case VT_UI4:
      position = index.ulVal;
      return true;
    case VT_INT:
      position = index.intVal;
      return true;
    case VT_UINT:
      position = index.uintVal;
      return true;
    default:
      return false;
  }
}

}  // namespace

CCollectionImpl::~CCollectionImpl() {
  for (auto& item : items_) item.second->Release();
}

HRESULT CCollectionImpl::get_Item(VARIANT Index, IDispatch** value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  long long position = 0;
  if (!positionOf(Index, position)) {
    // Lookup by key or name is not offered: such an index finds nothing.
    if (Index.vt == VT_BSTR || (Index.vt & (VT_BYREF | 0x0008 | 0x0004))) return S_OK;
    return E_INVALIDARG;
  }
  if (position < 0 || position >= static_cast<long long>(items_.size())) return E_POINTER;
  *value = items_[static_cast<std::size_t>(position)].second;
  (*value)->AddRef();
  return S_OK;
}

HRESULT CCollectionImpl::get_Count(LONG* value) {
  if (!value) return E_POINTER;
  *value = static_cast<LONG>(items_.size());
  return S_OK;
}

HRESULT CCollectionImpl::_NewEnum(IUnknown** value) {
  if (!value) return E_POINTER;
  // These VARIANTs borrow the collection's pointers and go without VariantClear, which would
  // release references the collection still holds.
  std::vector<VARIANT> items(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    VariantInit(&items[i]);
    items[i].vt = VT_DISPATCH;
    items[i].pdispVal = items_[i].second;  // the enumerator takes its own references
  }
  *value = new (std::nothrow) CNuvItemsEnum(items);
  return *value ? S_OK : E_OUTOFMEMORY;
}

void CCollectionImpl::add(std::uint32_t key, IDispatch* item) {
  // Room is made before AddRef, so emplace_back cannot run out of memory with a reference already
  // taken and no entry to release it.
  items_.reserve(items_.size() + 1);
  item->AddRef();
  items_.emplace_back(key, item);
}

HRESULT CNuvItemsEnum::Clone(IEnumVARIANT** copy) {
  if (!copy) return E_POINTER;
  *copy = new (std::nothrow) CNuvItemsEnum(items());
  return *copy ? S_OK : E_OUTOFMEMORY;
}

}  // namespace Tolvern
