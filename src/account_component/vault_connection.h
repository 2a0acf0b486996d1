#pragma once
// CVaultConnection: what a client says about the vault it manages, passed
// as the first argument (vaultInfo) of every manager operation and data
// object update. Its BSTRs are kept as given: a put stores a copy, or no
// string for a null one, and checks nothing. The getters of userName,
// Password, Domain and Address need a string: without one they fail with
// 0x8004002A "Invalid Parameter nullptr"; the others then give a null BSTR.
// The password's copy is wiped when it is replaced and when the object goes.

#include "account_component/tolvern_types.h"

namespace Tolvern {

class CVaultConnection : public CVaultConnectionSurface {
 public:
  explicit CVaultConnection(platform::ModuleCount* module = nullptr);
  ~CVaultConnection() override;

  HRESULT get_userName(BSTR* value) override { return getRequired(userName_.get(), value); }
  HRESULT put_userName(BSTR value) override { return put(userName_, value); }
  HRESULT get_Password(BSTR* value) override { return getRequired(password_.get(), value); }
  HRESULT put_Password(BSTR value) override { return put(password_, value, true); }
  HRESULT get_Domain(BSTR* value) override { return getRequired(domain_.get(), value); }
  HRESULT put_Domain(BSTR value) override { return put(domain_, value); }
  HRESULT get_Description(BSTR* value) override { return get(description_.get(), value); }
  HRESULT put_Description(BSTR value) override { return put(description_, value); }
  HRESULT get_Address(BSTR* value) override { return getRequired(address_.get(), value); }
  HRESULT put_Address(BSTR value) override { return put(address_, value); }
  HRESULT get_Port(SHORT* value) override;
  HRESULT put_Port(SHORT value) override;
  HRESULT get_DefaultWorkArea(BSTR* value) override { return get(defaultWorkArea_.get(), value); }
  HRESULT put_DefaultWorkArea(BSTR value) override { return put(defaultWorkArea_, value); }
  HRESULT get_DefaultRaidArea(BSTR* value) override { return get(defaultRaidArea_.get(), value); }
  HRESULT put_DefaultRaidArea(BSTR value) override { return put(defaultRaidArea_, value); }
  HRESULT get_AuthenticationMode(AuthenticationModeEnum* value) override;
  HRESULT put_AuthenticationMode(AuthenticationModeEnum value) override;

 private:
  static HRESULT get(BSTR held, BSTR* value);
  static HRESULT getRequired(BSTR held, BSTR* value);
  // A secret's old text is wiped before it is freed.
  static HRESULT put(platform::ScopedBstr& held, BSTR value, bool secret = false);

  platform::ScopedBstr userName_;
  platform::ScopedBstr password_;
  platform::ScopedBstr domain_;
  platform::ScopedBstr description_;
  platform::ScopedBstr address_;
  SHORT port_ = 809;
  platform::ScopedBstr defaultWorkArea_;
  platform::ScopedBstr defaultRaidArea_;
  AuthenticationModeEnum authenticationMode_ = AmeCredentials;
};

// Overwrites the text of a BSTR that held a secret, before it is freed.
void wipeSecret(BSTR text) noexcept;

}  // namespace Tolvern
