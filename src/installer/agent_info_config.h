#pragma once
// AgentInfoConfig: "AgentInfo.cfg", the mapping from the backup types that
// agents report to the vault database's backup type names, with its format
// version under "CONFIG_VERSION". The process's instance reads the file of
// the configuration folder; the installer regenerates the file of a folder.

#include <string>

#include "config/trivial_config_file.h"

namespace Corvell {

constexpr unsigned AgentInfoConfigVersion = 1;

class AgentInfoConfig {
 public:
  static const char* const CONF_VERSION_KEY;  // "CONFIG_VERSION"

  // The process's instance: "QO_CONF:\AgentInfo.cfg" loaded (made with the
  // defaults when missing); failures are logged and leave the defaults.
  static AgentInfoConfig& instance();

  // The mappings of `path` (a Windows path), loaded as the instance is.
  explicit AgentInfoConfig(const std::string& path);
  AgentInfoConfig(const AgentInfoConfig&) = delete;
  AgentInfoConfig& operator=(const AgentInfoConfig&) = delete;

  // Creates the file with the defaults when it does not exist; else reads
  // it: a missing or other version raises std::runtime_error and the
  // mappings stay as they were.
  void load();
  // Replaces the file with the defaults and version 1 (whole, never deleted first).
  void writeDefaults();
  // The version the file holds; raises when it has none.
  unsigned getVersion() const;
  void setDefaultMappings();
  // The mapped name of an agent-reported type; unchanged (and logged) without a mapping.
  void reMapValue(std::string& type) const;
  static const char* getFileName() { return "AgentInfo.cfg"; }

  const std::string& path() const { return path_; }
  const TrivialConfigFile& mappings() const { return mappings_; }

 private:
  void build();

  std::string path_;
  TrivialConfigFile mappings_;
};

}  // namespace Corvell
