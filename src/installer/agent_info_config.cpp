/*
 * Turns the backup type an agent reports into the name the vault database uses, from a table
 * backed by a versioned config file. Construction puts the built-in defaults into mappings_ and
 * then tries the file, so a load that raises is logged and leaves the defaults in force. load
 * checks a local copy and replaces mappings_ once the version has passed. The version entry shares
 * the file with the types, so it is taken out of mappings_ and cannot be looked up as one.
 */
#include "installer/agent_info_config.h"

#include <cstdlib>
#include <stdexcept>

#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "installer/loggable.h"
#include "platform/file_system.h"

namespace Corvell {

namespace {

constexpr int kFoundationModule = 1;
constexpr int kMessageError = 4099;

struct Mapping {
  const char* agentType;
  const char* backupType;
};
// With these, "VMWARE" becomes "VMWR"; "ORACLE" is a target and not a key, so reMapValue would log
// it and leave it as it is.
const Mapping kDefaultMappings[] = {
    {"ORACLE_8I_SOLARIS", "ORACLE"}, {"SQLSERVER_70", "SQL_SERVER"}, {"VAULT", "VBA"}, {"VMWARE", "VMWR"},
    {"VSPHERE", "ESXFarm"},
};

std::string configFolderFile() {
  std::string folder;
  sys_trans(folder, "qo_conf:");
  // An empty folder gets no separator, so the result is then the bare file name.
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + AgentInfoConfig::getFileName();
}

}  // namespace

const char* const AgentInfoConfig::CONF_VERSION_KEY = "CONFIG_VERSION";

AgentInfoConfig& AgentInfoConfig::instance() {
  // Built on the first call, so the file is read then and not again on later calls.
  static AgentInfoConfig config(configFolderFile());
  return config;
}

AgentInfoConfig::AgentInfoConfig(const std::string& path) : path_(path) { build(); }

void AgentInfoConfig::build() {
  try {
    // The defaults go in before the file is tried; without them a failed load would leave no
    // mappings.
    setDefaultMappings();
  } catch (...) {
    log_show(kFoundationModule, kMessageError, "Failed to set default values for config file %s", path_.c_str());
    return;
  }
  try {
    load();
  } catch (const std::exception& error) {
    log_show(kFoundationModule, kMessageError, "Failed to load values from config file %s: %s", path_.c_str(),
             error.what());
  } catch (...) {
    log_show(kFoundationModule, kMessageError, "Failed to load values from config file %s", path_.c_str());
  }
}

void AgentInfoConfig::setDefaultMappings() {
  for (const Mapping& mapping : kDefaultMappings) mappings_.setValue(mapping.agentType, mapping.backupType);
}

void AgentInfoConfig::writeDefaults() {
  logger().printMessage("Creating config file '%s' with default values", path_.c_str());
  TrivialConfigFile file;
  for (const Mapping& mapping : kDefaultMappings) file.setValue(mapping.agentType, mapping.backupType);
  file.setValue(CONF_VERSION_KEY, std::to_string(AgentInfoConfigVersion).c_str());
  // Stored before mappings_ is touched, so a store that raises leaves the old mappings in use.
  file.store(path_.c_str());
  mappings_ = file;
  mappings_.deleteValue(CONF_VERSION_KEY);
}

void AgentInfoConfig::load() {
  if (path_.empty()) throw std::runtime_error("Attempt to load AgentInfo config file with empty name.");
  if (!PathFileExistsA(path_.c_str())) {
    writeDefaults();
    return;
  }
  TrivialConfigFile file;
  file.load(path_.c_str());
  const char* version = file.getValue(CONF_VERSION_KEY);
  if (!version) throw std::runtime_error(std::string(CONF_VERSION_KEY) + " not detected in config file");
  // Text that does not start with a number gives 0, which differs from version 1 and is refused
  // below.
  const unsigned real = static_cast<unsigned>(std::strtoul(version, nullptr, 10));
  if (real != AgentInfoConfigVersion) {
    throw std::runtime_error("Mismatch version detected, expected: " + std::to_string(AgentInfoConfigVersion) +
                             ", real: " + std::to_string(real));
  }
  file.deleteValue(CONF_VERSION_KEY);
  mappings_ = file;
}

// Reads the file afresh, because mappings_ no longer holds the version entry.
unsigned AgentInfoConfig::getVersion() const {
  TrivialConfigFile file;
  file.load(path_.c_str());
  const char* version = file.getValue(CONF_VERSION_KEY);
  if (!version) throw std::runtime_error(std::string(CONF_VERSION_KEY) + " not detected in config file");
  return static_cast<unsigned>(std::strtoul(version, nullptr, 10));
}

void AgentInfoConfig::reMapValue(std::string& type) const {
  try {
    const char* mapped = mappings_.getValue(type.c_str());
    // Raised here so that a missing mapping is logged like other failures, before `type` is
    // assigned.
    if (!mapped) throw std::runtime_error("no mapping");
    type = mapped;
  } catch (const std::exception& error) {
    log_show(kFoundationModule, kMessageError, "Failed to get value for %s: %s", type.c_str(), error.what());
  } catch (...) {
    log_show(kFoundationModule, kMessageError, "Failed to get value for %s", type.c_str());
  }
}

}  // namespace Corvell
