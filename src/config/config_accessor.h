#pragma once
// The common base of the registry and shared-memory settings stores: the
// typed operations of the settings interface go to one store primitive of
// the same type each. A get always answers ConfigSourceLocal and leaves the
// caller's default when the store has no usable value; a write the store
// refuses is logged ("error saving registry key"), never raised.

#include <cstdint>
#include <string>
#include <vector>

#include "config/global_setting_interface.h"

// The store primitives' overrides, declared once for each store.
#define VAULT_CONFIG_ACCESSOR_PRIMITIVES                                                                   \
  bool readSetting(const std::string& name, std::uint16_t& value, std::uint16_t defaultValue) override;    \
  bool readSetting(const std::string& name, std::uint32_t& value, std::uint32_t defaultValue) override;    \
  bool readSetting(const std::string& name, bool& value, bool defaultValue) override;                      \
  bool readSetting(const std::string& name, std::string& value, const std::string& defaultValue) override; \
  bool readSetting(const std::string& name, std::int32_t& value, std::int32_t defaultValue) override;      \
  bool readSettings(const std::vector<std::string>& names, std::vector<std::string>& values,               \
                    const std::vector<std::string>& defaults) override;                                    \
  bool writeSetting(const std::string& name, std::uint16_t value) override;                                \
  bool writeSetting(const std::string& name, std::uint32_t value) override;                                \
  bool writeSetting(const std::string& name, bool value) override;                                         \
  bool writeSetting(const std::string& name, const std::string& value) override;                           \
  bool writeSetting(const std::string& name, std::int32_t value) override;                                 \
  bool writeSettings(const std::vector<std::string>& names, const std::vector<std::string>& values) override;

class CConfigAccessor : public DatabaseInterfaces::GlobalSettingInterface {
 public:
  CConfigAccessor(const CConfigAccessor&) = default;
  CConfigAccessor& operator=(const CConfigAccessor&) = default;
  ~CConfigAccessor() override;

  using GlobalSettingInterface::updateGlobalSetting;

  DatabaseInterfaces::ConfigSourceType getGlobalSetting(const std::string& name, std::uint16_t& value,
                                                        const std::uint16_t& defaultValue) override;
  DatabaseInterfaces::ConfigSourceType getGlobalSetting(const std::string& name, std::uint32_t& value,
                                                        const std::uint32_t& defaultValue) override;
  DatabaseInterfaces::ConfigSourceType getGlobalSetting(const std::string& name, bool& value,
                                                        const bool& defaultValue) override;
  DatabaseInterfaces::ConfigSourceType getGlobalSetting(const std::string& name, std::int32_t& value,
                                                        const std::int32_t& defaultValue) override;
  DatabaseInterfaces::ConfigSourceType getGlobalSetting(const std::string& name, std::string& value,
                                                        const std::string& defaultValue) override;

  void updateGlobalSetting(const std::string& name, const std::uint16_t& value) override;
  void updateGlobalSetting(const std::string& name, const std::uint32_t& value) override;
  void updateGlobalSetting(const std::string& name, const bool& value) override;
  void updateGlobalSetting(const std::string& name, const std::int32_t& value) override;
  void updateGlobalSetting(const std::string& name, const std::string& value) override;

  // Deletes nothing: logs that the store does not delete.
  void deleteGlobalSetting(const std::string& name) override;

  // The store primitives: true when the store did what was asked. A read
  // leaves the default in `value` whenever it cannot supply a stored value.
  virtual bool readSetting(const std::string& name, std::uint16_t& value, std::uint16_t defaultValue) = 0;
  virtual bool readSetting(const std::string& name, std::uint32_t& value, std::uint32_t defaultValue) = 0;
  virtual bool readSetting(const std::string& name, bool& value, bool defaultValue) = 0;
  virtual bool readSetting(const std::string& name, std::string& value, const std::string& defaultValue) = 0;
  virtual bool readSetting(const std::string& name, std::int32_t& value, std::int32_t defaultValue) = 0;
  // One value per name (the default of the same index where none is stored).
  virtual bool readSettings(const std::vector<std::string>& names, std::vector<std::string>& values,
                            const std::vector<std::string>& defaults) = 0;
  virtual bool writeSetting(const std::string& name, std::uint16_t value) = 0;
  virtual bool writeSetting(const std::string& name, std::uint32_t value) = 0;
  virtual bool writeSetting(const std::string& name, bool value) = 0;
  virtual bool writeSetting(const std::string& name, const std::string& value) = 0;
  virtual bool writeSetting(const std::string& name, std::int32_t value) = 0;
  virtual bool writeSettings(const std::vector<std::string>& names, const std::vector<std::string>& values) = 0;

  // The key path that log lines name a setting under.
  static const char* const kConfigKeyPath;

 protected:
  CConfigAccessor() = default;

  DatabaseInterfaces::ConfigSourceType _getGlobalSetting(const std::string& name, std::string& value,
                                                         const std::string& defaultValue) override;
  void _updateGlobalSetting(const std::string& name, const std::string& value) override;

  // "SOFTWARE\...\Config\" followed by the name.
  static std::string settingPath(const std::string& name);
};
