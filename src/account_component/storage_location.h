#pragma once
// CStorageLocation: one online storage location of a group, as the client
// reads and edits it. Nothing is checked on put; update checks the path,
// has the vault test a share or REST store and saves the group.

#include "account_component/data_object_text.h"
#include "account_component/online_locations.h"
#include "account_component/tolvern_types.h"

namespace Tolvern {

class CStorageLocation : public CStorageLocationSurface {
 public:
  explicit CStorageLocation(platform::ModuleCount* module = nullptr) : CStorageLocationSurface(module) {}

  TOLVERN_TEXT_PROPERTY(OnlineGroup, fields_.group)
  TOLVERN_TEXT_PROPERTY(location, fields_.path)
  TOLVERN_TEXT_PROPERTY(Policy, fields_.policy)
  TOLVERN_TEXT_PROPERTY(user, fields_.user)
  TOLVERN_TEXT_PROPERTY(Domain, fields_.domain)
  // The administrator's own password, in clear inside the object only.
  TOLVERN_TEXT_PROPERTY(Password, fields_.password)
  HRESULT get_Id(ULONG* value) override { return getValue(fields_.id, value); }
  HRESULT update(IDispatch* vaultInfo) override;

  void fill(const LocationFields& fields) { fields_ = fields; }
  const LocationFields& fields() const { return fields_; }

 private:
  LocationFields fields_;
};

}  // namespace Tolvern
