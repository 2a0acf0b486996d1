/*
 * Maps named settings to single registry values and passes typed reads and writes on to CRegistry.
 * A name is first split into key path and value name; the two templates then pick the CRegistry
 * overload from the type of the value. Reads put the default in place beforehand and never create
 * anything, while writes create a missing key. The accessor itself holds no state, so handle
 * caching and type rules are all on the CRegistry side.
 */
#include "config/reg_config_accessor.h"

#include "config/registry.h"
#include "foundation/log_call.h"

namespace {

// Key path (empty: the Config key) and value name of a setting name.
struct SettingName {
  explicit SettingName(const std::string& name) {
    // The last backslash divides: "A\B\C" gives key "A\B" and value "C", and "A\" gives key "A"
    // with an empty value name. A lone leading backslash leaves the key empty, which means the
    // Config key again.
    const std::size_t slash = name.rfind('\\');
    if (slash == std::string::npos) {
      value = name;
    } else {
      key = name.substr(0, slash);
      value = name.substr(slash + 1);
    }
  }
  std::string key;
  std::string value;
};

template <class T>
bool readValue(const std::string& name, T& value, const T& defaultValue) {
  const SettingName setting(name);
  // Set first because GetValue leaves the value alone when it fails. The final false keeps a read
  // from storing the default.
  value = defaultValue;
  return CRegistry::GetValue(value, setting.key, setting.value, false);
}

template <class T>
bool writeValue(const std::string& name, const T& value) {
  const SettingName setting(name);
  return CRegistry::SetValue(value, setting.key, setting.value);
}

}  // namespace

CRegConfigAccessor::~CRegConfigAccessor() = default;

void CRegConfigAccessor::deleteGlobalSetting(const std::string& name) {
  const SettingName setting(name);
  // A missing key, a missing value and an empty value name all come back as false, so each of them
  // is logged.
  if (!CRegistry::DeleteValue(setting.key, setting.value)) {
    log_show(nullptr, 43, 4099, "Failed to delete the value from Registry: " + settingPath(name));
  }
}

bool CRegConfigAccessor::readSetting(const std::string& name, std::uint16_t& value, std::uint16_t defaultValue) {
  // CRegistry has no 16-bit overload, so the value travels as 32 bits and is cut afterwards: a
  // stored 70000 arrives as 4464, and the read still counts as successful.
  std::uint32_t number = defaultValue;
  const bool read = readValue(name, number, number);
  value = static_cast<std::uint16_t>(number);
  return read;
}

bool CRegConfigAccessor::readSetting(const std::string& name, std::uint32_t& value, std::uint32_t defaultValue) {
  return readValue(name, value, defaultValue);
}

bool CRegConfigAccessor::readSetting(const std::string& name, bool& value, bool defaultValue) {
  return readValue(name, value, defaultValue);
}

bool CRegConfigAccessor::readSetting(const std::string& name, std::string& value, const std::string& defaultValue) {
  return readValue(name, value, defaultValue);
}

bool CRegConfigAccessor::readSetting(const std::string& name, std::int32_t& value, std::int32_t defaultValue) {
  return readValue(name, value, defaultValue);
}

// Every name gets an entry, its default where nothing usable is stored, so
// callers can index the answer by the names' positions.
bool CRegConfigAccessor::readSettings(const std::vector<std::string>& names, std::vector<std::string>& values,
                                      const std::vector<std::string>& defaults) {
  bool all = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string value;
    // The read stands left of && so that it runs even after an earlier failure; the other way
    // round, the remaining names would get empty texts instead of their values. A name without a
    // default falls back to an empty text.
    all = readSetting(names[i], value, i < defaults.size() ? defaults[i] : std::string()) && all;
    // Appended without clearing, so positions match the names only if the caller passes an empty
    // vector.
    values.push_back(value);
  }
  return all;
}

bool CRegConfigAccessor::writeSetting(const std::string& name, std::uint16_t value) {
  return writeValue(name, static_cast<std::uint32_t>(value));
}

bool CRegConfigAccessor::writeSetting(const std::string& name, std::uint32_t value) { return writeValue(name, value); }

bool CRegConfigAccessor::writeSetting(const std::string& name, bool value) { return writeValue(name, value); }

// A text written over a stored number must itself parse as a number, otherwise this returns false
// and the old value stays.
bool CRegConfigAccessor::writeSetting(const std::string& name, const std::string& value) {
  return writeValue(name, value);
}

bool CRegConfigAccessor::writeSetting(const std::string& name, std::int32_t value) { return writeValue(name, value); }

bool CRegConfigAccessor::writeSettings(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  // Stops at the first failure and leaves the earlier values stored. Names or values beyond the
  // shorter list are ignored without making the result false.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!writeSetting(names[i], values[i])) return false;
  }
  return true;
}
