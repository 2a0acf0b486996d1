#pragma once
// CBillingCode: one location code of a customer, read-only.

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/billing_records.h"

namespace Tolvern {

class CBillingCode : public CBillingCodeSurface {
 public:
  explicit CBillingCode(platform::ModuleCount* module = nullptr) : CBillingCodeSurface(module) {}

  TOLVERN_TEXT_GETTER(Code, item_.code)
  HRESULT get_Id(ULONG* value) override { return getValue(item_.billingId, value); }

  // Filled from the vault: id, customer id and code.
  void fill(const DIVA::DIVABillingItem& item) { item_ = item; }
  std::uint32_t customerId() const { return item_.customerId; }

 private:
  DIVA::DIVABillingItem item_;
};

}  // namespace Tolvern
