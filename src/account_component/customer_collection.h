#pragma once
// CCustomerCollection: what getCustomerList hands back, customer objects
// as VARIANTs holding their IDispatch. getItem is 1-based.

#include <vector>

#include "account_component/tolvern_types.h"
#include "platform/variant.h"

namespace Tolvern {

class CCustomerCollection : public CCustomerCollectionSurface {
 public:
  explicit CCustomerCollection(platform::ModuleCount* module = nullptr) : CCustomerCollectionSurface(module) {}
  ~CCustomerCollection() override;

  HRESULT get_Count(LONG* value) override;
  // A copy of item `Index` (1 to Count); else E_INVALIDARG with `*retVal`
  // an empty VT_UNKNOWN.
  HRESULT getItem(LONG Index, VARIANT* retVal) override;
  // An IEnumVARIANT over copies of the items.
  HRESULT get__NewEnum(IUnknown** value) override;

  // Appends the object (a reference of its own).
  void add(IDispatch* customer);

 private:
  std::vector<VARIANT> items_;
};

}  // namespace Tolvern
