/*
 * Turns the typed settings calls into text calls, so that a store has to supply only text storage.
 * A typed get formats its default, asks the store for text and parses the answer; a typed update
 * formats its value and passes it to the string overload. The string overloads end in the
 * protected virtual functions that each concrete store implements.
 */
#include "config/global_setting_interface.h"

#include "config/setting_conversion.h"

namespace DatabaseInterfaces {

namespace {

// The text get is called through the virtual string overload, so a store that overrides it is
// honoured here too. With default 5, stored "809" gives 809 and stored "" gives 5. If parsing
// throws, `value` keeps what the caller had in it.
template <class T>
ConfigSourceType getConverted(GlobalSettingInterface& store, const std::string& name, T& value, const T& defaultValue) {
  std::string text;
  const ConfigSourceType source = store.getGlobalSetting(name, text, SettingConversion::format(defaultValue));
  value = text.empty() ? defaultValue : SettingConversion::parseOrThrow<T>(text);
  return source;
}

}  // namespace

GlobalSettingInterface::~GlobalSettingInterface() = default;
GlobalSettingFactory::~GlobalSettingFactory() = default;

ConfigSourceType GlobalSettingInterface::getGlobalSetting(const std::string& name, std::uint16_t& value,
                                                          const std::uint16_t& defaultValue) {
  return getConverted(*this, name, value, defaultValue);
}

ConfigSourceType GlobalSettingInterface::getGlobalSetting(const std::string& name, std::uint32_t& value,
                                                          const std::uint32_t& defaultValue) {
  return getConverted(*this, name, value, defaultValue);
}

ConfigSourceType GlobalSettingInterface::getGlobalSetting(const std::string& name, bool& value,
                                                          const bool& defaultValue) {
  return getConverted(*this, name, value, defaultValue);
}

ConfigSourceType GlobalSettingInterface::getGlobalSetting(const std::string& name, std::int32_t& value,
                                                          const std::int32_t& defaultValue) {
  return getConverted(*this, name, value, defaultValue);
}

ConfigSourceType GlobalSettingInterface::getGlobalSetting(const std::string& name, std::string& value,
                                                          const std::string& defaultValue) {
  // The end of the path for gets: no conversion, and an empty text is returned as it is, since
  // only the typed forms replace it with the default.
  return _getGlobalSetting(name, value, defaultValue);
}

void GlobalSettingInterface::updateGlobalSetting(const std::string& name, const std::uint16_t& value) {
  updateGlobalSetting(name, SettingConversion::format(value));
}

void GlobalSettingInterface::updateGlobalSetting(const std::string& name, const std::uint32_t& value) {
  updateGlobalSetting(name, SettingConversion::format(value));
}

void GlobalSettingInterface::updateGlobalSetting(const std::string& name, const bool& value) {
  // The flag travels as a digit: true is stored as "1", the form that the bool get parses back.
  updateGlobalSetting(name, SettingConversion::format(value));
}

void GlobalSettingInterface::updateGlobalSetting(const std::string& name, const std::int32_t& value) {
  updateGlobalSetting(name, SettingConversion::format(value));
}

void GlobalSettingInterface::updateGlobalSetting(const std::string& name, const std::string& value) {
  // The typed updates above arrive here as well, so a store sees one kind of write whatever type
  // the caller used.
  _updateGlobalSetting(name, value);
}

}  // namespace DatabaseInterfaces
