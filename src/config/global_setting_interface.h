#pragma once
// The one interface through which settings are read and written by name:
// the registry, the shared-memory copy and the vault database implement it.
// A store may implement the text get and update alone; the typed forms then
// convert through the text grammar of setting_conversion.h.
//
// The 32-bit "long" and "unsigned long" forms of the settings are the
// std::int32_t and std::uint32_t forms here: a native long (64 bits on this
// platform) does not bind, so no caller can pass a value that the stores
// would cut.

#include <cstdint>
#include <string>

namespace DatabaseInterfaces {

// Where a value came from. The registry and shared-memory stores always
// answer ConfigSourceLocal, whether or not the setting existed.
enum ConfigSourceType {
  ConfigSourceUnknown = 0,
  ConfigSourceLocal = 1,
  ConfigSourceDatabase = 2,
};

class GlobalSettingInterface {
 public:
  GlobalSettingInterface() = default;
  GlobalSettingInterface(const GlobalSettingInterface&) = default;
  GlobalSettingInterface& operator=(const GlobalSettingInterface&) = default;
  virtual ~GlobalSettingInterface();

  // Typed gets over the text get: the default goes down as text; an empty
  // answer leaves the default, other text that does not convert raises
  // boost::bad_lexical_cast.
  virtual ConfigSourceType getGlobalSetting(const std::string& name, std::uint16_t& value,
                                            const std::uint16_t& defaultValue);
  virtual ConfigSourceType getGlobalSetting(const std::string& name, std::uint32_t& value,
                                            const std::uint32_t& defaultValue);
  virtual ConfigSourceType getGlobalSetting(const std::string& name, bool& value, const bool& defaultValue);
  virtual ConfigSourceType getGlobalSetting(const std::string& name, std::int32_t& value,
                                            const std::int32_t& defaultValue);
  virtual ConfigSourceType getGlobalSetting(const std::string& name, std::string& value,
                                            const std::string& defaultValue);

  // Typed updates: the value's decimal text goes to the text update.
  virtual void updateGlobalSetting(const std::string& name, const std::uint16_t& value);
  virtual void updateGlobalSetting(const std::string& name, const std::uint32_t& value);
  virtual void updateGlobalSetting(const std::string& name, const bool& value);
  virtual void updateGlobalSetting(const std::string& name, const std::int32_t& value);
  virtual void updateGlobalSetting(const std::string& name, const std::string& value);
  // A literal text is a text, not a bool.
  void updateGlobalSetting(const std::string& name, const char* value) {
    updateGlobalSetting(name, std::string(value ? value : ""));
  }

  virtual void deleteGlobalSetting(const std::string& name) = 0;

 protected:
  virtual ConfigSourceType _getGlobalSetting(const std::string& name, std::string& value,
                                             const std::string& defaultValue) = 0;
  virtual void _updateGlobalSetting(const std::string& name, const std::string& value) = 0;
};

// Made by the vault database library and by the settings accessor factory.
class GlobalSettingFactory {
 public:
  virtual GlobalSettingInterface* createGlobalSettingInterface() = 0;
  virtual ~GlobalSettingFactory();
};

}  // namespace DatabaseInterfaces
