#pragma once
// The registry settings store (accessor type 1): each setting is a value of
// the Config key under HKEY_LOCAL_MACHINE. A name with backslashes names
// its own key: "A\B\C" is the value C of HKEY_LOCAL_MACHINE\A\B. Nothing is
// kept here; every operation opens the key, reads or writes one value and
// closes it again (the registry layer keeps unchanged values cheap to read).

#include "config/config_accessor.h"

class CRegConfigAccessor : public CConfigAccessor {
 public:
  CRegConfigAccessor() = default;
  ~CRegConfigAccessor() override;

  // Removes the value; a failure is logged, not raised.
  void deleteGlobalSetting(const std::string& name) override;

  VAULT_CONFIG_ACCESSOR_PRIMITIVES
};
