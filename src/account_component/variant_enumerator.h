#pragma once
// VariantEnumerator: an IEnumVARIANT over its own copies of a collection's
// items, so the collection may change or go while it is used.

#include <vector>

#include "platform/com_object.h"
#include "platform/dispatch.h"
#include "platform/variant.h"

namespace Tolvern {

class VariantEnumerator : public platform::SimpleObject<IEnumVARIANT, &IID_IEnumVARIANT> {
 public:
  // Copies the items; starts at the first.
  explicit VariantEnumerator(const std::vector<VARIANT>& items, ULONG position = 0);
  ~VariantEnumerator() override;

  // Copies of the next `count` items; S_FALSE when fewer were left. Every
  // one of the `count` VARIANTs is emptied first (the caller's array is
  // [out], so nothing in it is released); E_INVALIDARG for a null array.
  HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  // A new enumerator at the same position.
  HRESULT Clone(IEnumVARIANT** copy) override;

 protected:
  const std::vector<VARIANT>& items() const { return items_; }

 private:
  std::vector<VARIANT> items_;
  ULONG position_;
};

}  // namespace Tolvern
