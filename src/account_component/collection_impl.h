#pragma once
// CCollectionImpl: the read-only collection every list of the manager hands
// back (ICollection). One class serves the ten collection classes; each is
// made with its own class description. Items are kept with their keys, one
// reference each; clients reach them by 0-based position only.

#include <cstdint>
#include <utility>
#include <vector>

#include "account_component/tolvern_types.h"
#include "account_component/variant_enumerator.h"

namespace Tolvern {

class CCollectionImpl : public platform::DispatchObject<ICollection> {
 public:
  // `cls` names the collection class (kClass_CTaskCollection, ...).
  explicit CCollectionImpl(const platform::ClassDescription& cls, platform::ModuleCount* module = nullptr)
      : platform::DispatchObject<ICollection>(cls, module) {}
  ~CCollectionImpl() override;

  // The item at a position given as an integer VARIANT (VT_I2, VT_UI1,
  // VT_UI2, VT_I4, VT_UI4, VT_INT, VT_I1, VT_UINT), with a reference of its
  // own; E_POINTER for a position outside the items. A string, a reference
  // or another type with bit 0x4 or 0x8 gives S_OK and no item; any other
  // type E_INVALIDARG.
  HRESULT get_Item(VARIANT Index, IDispatch** value) override;
  HRESULT get_Count(LONG* value) override;
  // A CNuvItemsEnum over copies of the items, at the first.
  HRESULT _NewEnum(IUnknown** value) override;

  // Appends the item (a reference of its own) under `key`.
  void add(std::uint32_t key, IDispatch* item);
  std::uint32_t keyAt(std::size_t position) const { return items_[position].first; }

 private:
  std::vector<std::pair<std::uint32_t, IDispatch*>> items_;
};

// CNuvItemsEnum: the collections' enumerator; its clones start again at
// the first item.
class CNuvItemsEnum : public VariantEnumerator {
 public:
  explicit CNuvItemsEnum(const std::vector<VARIANT>& items) : VariantEnumerator(items, 0) {}
  HRESULT Clone(IEnumVARIANT** copy) override;
};

}  // namespace Tolvern
