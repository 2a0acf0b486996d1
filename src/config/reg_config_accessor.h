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

  bool readSetting(const std::string& name, std::uint16_t& value, std::uint16_t defaultValue) override;
  bool readSetting(const std::string& name, std::uint32_t& value, std::uint32_t defaultValue) override;
  bool readSetting(const std::string& name, bool& value, bool defaultValue) override;
  bool readSetting(const std::string& name, std::string& value, const std::string& defaultValue) override;
  bool readSetting(const std::string& name, std::int32_t& value, std::int32_t defaultValue) override;
  bool readSettings(const std::vector<std::string>& names, std::vector<std::string>& values,
                    const std::vector<std::string>& defaults) override;
  bool writeSetting(const std::string& name, std::uint16_t value) override;
  bool writeSetting(const std::string& name, std::uint32_t value) override;
  bool writeSetting(const std::string& name, bool value) override;
  bool writeSetting(const std::string& name, const std::string& value) override;
  bool writeSetting(const std::string& name, std::int32_t value) override;
  bool writeSettings(const std::vector<std::string>& names, const std::vector<std::string>& values) override;
};
