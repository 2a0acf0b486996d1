#pragma once
// CLocation: one location of a customer, with its location (billing) code
// text and whether update must assign a changed code. Names hold 1 to 40
// UTF-16 units, codes 5 to 20.

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/customer_records.h"

namespace Tolvern {

class CLocation : public CLocationSurface {
 public:
  explicit CLocation(platform::ModuleCount* module = nullptr) : CLocationSurface(module) {}

  HRESULT get_Name(BSTR* value) override { return getText(record_.name, value); }
  HRESULT put_Name(BSTR value) override { return putText(record_.name, value, 1, 40, kEmptyName, kLongName); }
  HRESULT get_BillingCode(BSTR* value) override { return getText(code_, value); }
  HRESULT put_BillingCode(BSTR value) override { return putText(code_, value, 5, 20, kBadCode, kBadCode); }
  HRESULT get_Id(ULONG* value) override { return getValue(record_.id, value); }
  TOLVERN_TEXT_PROPERTY(City, record_.city)
  TOLVERN_TEXT_PROPERTY(ZipCode, record_.postalCode)
  TOLVERN_TEXT_PROPERTY(State, record_.state)
  TOLVERN_TEXT_PROPERTY(Country, record_.country)
  TOLVERN_TEXT_PROPERTY(Phone, record_.phone)
  TOLVERN_TEXT_PROPERTY(Email, record_.email)
  TOLVERN_TEXT_PROPERTY(Url, record_.url)
  TOLVERN_TEXT_PROPERTY(ContactPerson, record_.contactPerson)
  TOLVERN_TEXT_PROPERTY(Notes, record_.notes)
  TOLVERN_TEXT_PROPERTY(Address, record_.address)
  HRESULT get_CustomerId(ULONG* value) override { return getValue(record_.customerId, value); }
  // Only VARIANT_TRUE (-1) marks the code as changed; 1 does not.
  HRESULT update(IDispatch* vaultInfo, VARIANT_BOOL isBillingCodeChanged) override;

  // Filled from the vault: the record and its code text, the changed flag cleared.
  void fill(const DIVA::DIVACustomerLocation& record, const std::string& code) {
    record_ = record;
    code_ = code;
    codeChanged_ = false;
  }
  const DIVA::DIVACustomerLocation& record() const { return record_; }

  static constexpr HRESULT kBadCode = static_cast<HRESULT>(0x8004001Eu);
  static constexpr HRESULT kLongName = static_cast<HRESULT>(0x8004001Fu);
  static constexpr HRESULT kEmptyName = static_cast<HRESULT>(0x80040020u);

 private:
  DIVA::DIVACustomerLocation record_;
  std::string code_;
  bool codeChanged_ = false;
};

}  // namespace Tolvern
