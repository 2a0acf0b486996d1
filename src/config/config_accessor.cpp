/*
 * Forwards the typed gets and updates of the settings interface to the readSetting and
 * writeSetting overloads that a concrete store implements. The type of the value argument selects
 * the overload, so changing a variable's type also changes which store primitive runs. Text takes
 * one more virtual step, through _getGlobalSetting and _updateGlobalSetting. The results of reads
 * are dropped, while those of writes go through reportWrite.
 */
#include "config/config_accessor.h"

#include "foundation/log_call.h"

using DatabaseInterfaces::ConfigSourceLocal;
using DatabaseInterfaces::ConfigSourceType;

namespace {

const int kConfigModule = 43;
const int kMessageInformation = 4097;
const int kMessageSaveFailed = 4321;

}  // namespace

const char* const CConfigAccessor::kConfigKeyPath = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";

// Virtual through the base, so the factory can delete a concrete store through a CConfigAccessor
// pointer.
CConfigAccessor::~CConfigAccessor() = default;

// The separator is added here, so kConfigKeyPath ends without one and a name should not begin with
// one.
std::string CConfigAccessor::settingPath(const std::string& name) { return std::string(kConfigKeyPath) + "\\" + name; }

ConfigSourceType CConfigAccessor::getGlobalSetting(const std::string& name, std::uint16_t& value,
                                                   const std::uint16_t& defaultValue) {
  // The store's answer is ignored, so a caller cannot tell a missing setting from one stored with
  // the default's value.
  readSetting(name, value, defaultValue);
  return ConfigSourceLocal;
}

ConfigSourceType CConfigAccessor::getGlobalSetting(const std::string& name, std::uint32_t& value,
                                                   const std::uint32_t& defaultValue) {
  readSetting(name, value, defaultValue);
  return ConfigSourceLocal;
}

ConfigSourceType CConfigAccessor::getGlobalSetting(const std::string& name, bool& value, const bool& defaultValue) {
  readSetting(name, value, defaultValue);
  return ConfigSourceLocal;
}

ConfigSourceType CConfigAccessor::getGlobalSetting(const std::string& name, std::int32_t& value,
                                                   const std::int32_t& defaultValue) {
  readSetting(name, value, defaultValue);
  return ConfigSourceLocal;
}

ConfigSourceType CConfigAccessor::getGlobalSetting(const std::string& name, std::string& value,
                                                   const std::string& defaultValue) {
  return _getGlobalSetting(name, value, defaultValue);
}

ConfigSourceType CConfigAccessor::_getGlobalSetting(const std::string& name, std::string& value,
                                                    const std::string& defaultValue) {
  // Text passes its default by reference down to the store, where the numeric and bool overloads
  // pass a copy.
  readSetting(name, value, defaultValue);
  return ConfigSourceLocal;
}

namespace {

// Called after the write was tried. The path argument is built even when the write succeeded, but
// it is used only for the failure line.
void reportWrite(bool written, const std::string& path) {
  if (!written) log_show(nullptr, kConfigModule, kMessageSaveFailed, path);
}

}  // namespace

void CConfigAccessor::updateGlobalSetting(const std::string& name, const std::uint16_t& value) {
  reportWrite(writeSetting(name, value), settingPath(name));
}

void CConfigAccessor::updateGlobalSetting(const std::string& name, const std::uint32_t& value) {
  reportWrite(writeSetting(name, value), settingPath(name));
}

void CConfigAccessor::updateGlobalSetting(const std::string& name, const bool& value) {
  reportWrite(writeSetting(name, value), settingPath(name));
}

void CConfigAccessor::updateGlobalSetting(const std::string& name, const std::int32_t& value) {
  reportWrite(writeSetting(name, value), settingPath(name));
}

void CConfigAccessor::updateGlobalSetting(const std::string& name, const std::string& value) {
  _updateGlobalSetting(name, value);
}

void CConfigAccessor::_updateGlobalSetting(const std::string& name, const std::string& value) {
  reportWrite(writeSetting(name, value), settingPath(name));
}

void CConfigAccessor::deleteGlobalSetting(const std::string& name) {
  // Returns normally after an informational line, so the caller gets no sign that the setting is
  // still stored.
  log_show(nullptr, kConfigModule, kMessageInformation,
           "Deleting Keys from Shared Memory Registry is not supported: " + settingPath(name));
}
