#pragma once
// CCustomer: one vault customer. Changes stay in the object until update
// sends them (change code 2). Names and short names hold 1 to 40 UTF-16
// units; the other texts are stored as given.

#include "account_component/data_object_text.h"
#include "account_component/tolvern_types.h"
#include "vault_protocol/customer_records.h"

namespace Tolvern {

class CCustomer : public CCustomerSurface {
 public:
  explicit CCustomer(platform::ModuleCount* module = nullptr) : CCustomerSurface(module) {}

  HRESULT get_Name(BSTR* value) override { return getText(record_.name, value); }
  HRESULT put_Name(BSTR value) override { return putText(record_.name, value, 1, 40, kEmptyName, kLongName); }
  HRESULT get_ShortName(BSTR* value) override { return getText(record_.shortName, value); }
  HRESULT put_ShortName(BSTR value) override {
    return putText(record_.shortName, value, 1, 40, kEmptyShortName, kLongShortName);
  }
  TOLVERN_TEXT_PROPERTY(Address, record_.address)
  TOLVERN_TEXT_PROPERTY(City, record_.city)
  TOLVERN_TEXT_PROPERTY(ZipCode, record_.postalCode)
  TOLVERN_TEXT_PROPERTY(State, record_.state)
  TOLVERN_TEXT_PROPERTY(Country, record_.country)
  TOLVERN_TEXT_PROPERTY(Phone, record_.phone)
  TOLVERN_TEXT_PROPERTY(Email, record_.email)
  TOLVERN_TEXT_PROPERTY(Url, record_.url)
  TOLVERN_TEXT_PROPERTY(ContactPerson, record_.contactPerson)
  TOLVERN_TEXT_PROPERTY(Notes, record_.notes)
  HRESULT get_Id(ULONG* value) override { return getValue(record_.id, value); }
  HRESULT update(IDispatch* vaultInfo) override;

  // Filled from the vault: a copy of the record.
  void fill(const DIVA::DIVACustomer& record) { record_ = record; }
  const DIVA::DIVACustomer& record() const { return record_; }

  static constexpr HRESULT kLongName = static_cast<HRESULT>(0x80040021u);
  static constexpr HRESULT kEmptyName = static_cast<HRESULT>(0x80040022u);
  static constexpr HRESULT kLongShortName = static_cast<HRESULT>(0x80040023u);
  static constexpr HRESULT kEmptyShortName = static_cast<HRESULT>(0x80040024u);

 private:
  DIVA::DIVACustomer record_;
};

}  // namespace Tolvern
