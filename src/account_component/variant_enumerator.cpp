/*
 * Walks a private array of VARIANT copies, made in the constructor and cleared in the destructor.
 * Next, Skip and Reset move one shared position. Clone copies the array and the position, so both
 * enumerators then move independently.
 */
#include "account_component/variant_enumerator.h"

#include <new>

namespace Tolvern {

VariantEnumerator::VariantEnumerator(const std::vector<VARIANT>& items, ULONG position)
    : items_(items.size()), position_(position) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    // VariantCopy clears its destination first, so the destination must already be a valid
    // VARIANT.
    VariantInit(&items_[i]);
    VariantCopy(&items_[i], &items[i]);
  }
}

VariantEnumerator::~VariantEnumerator() {
  for (VARIANT& item : items_) VariantClear(&item);
}

HRESULT VariantEnumerator::Next(ULONG count, VARIANT* items, ULONG* fetched) {
  if (fetched) *fetched = 0;
  if (!items) return E_INVALIDARG;
  for (ULONG i = 0; i < count; ++i) VariantInit(&items[i]);
  ULONG given = 0;
  while (given < count && position_ < items_.size()) {
    const HRESULT hr = VariantCopy(&items[given], &items_[position_]);
    if (FAILED(hr)) {
      while (given > 0) VariantClear(&items[--given]);
      return hr;
    }
    ++given;
    ++position_;
  }
  if (fetched) *fetched = given;
  return given == count ? S_OK : S_FALSE;
}

HRESULT VariantEnumerator::Skip(ULONG count) {
  const ULONG left = static_cast<ULONG>(items_.size()) - position_;
  // With 5 items at position 3, Skip(4) moves by 2 and returns S_FALSE; comparing with what is
  // left also avoids overflow in the sum.
  position_ += count < left ? count : left;
  return count <= left ? S_OK : S_FALSE;
}

HRESULT VariantEnumerator::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT VariantEnumerator::Clone(IEnumVARIANT** copy) {
  if (!copy) return E_POINTER;
  *copy = new (std::nothrow) VariantEnumerator(items_, position_);
  return *copy ? S_OK : E_OUTOFMEMORY;
}

}  // namespace Tolvern
