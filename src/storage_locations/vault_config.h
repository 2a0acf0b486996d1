#pragma once
// Vault-wide values over the settings: limits of the pool engine
// (VaultConfig) and typed settings with an argument check plus the command
// template of a submitted job (VaultConfigInfo). Static members only.

#include <cstdint>
#include <ctime>
#include <string>

class VaultConfig {
 public:
  VaultConfig& operator=(const VaultConfig&) { return *this; }

  // "OpenPoolFileLimit", 10 unless set.
  static unsigned int getMaxOpenPoolFiles();
  // The minimum pool usage (percent) and the pool file size limit (bytes)
  // of the online pool area's first group, read from the vault database
  // each time; its errors pass to the caller.
  static unsigned int getMaxPoolFragmentation();
  static std::int64_t getMaxPoolFileSize();
};

class VaultConfigInfo {
 public:
  VaultConfigInfo& operator=(const VaultConfigInfo&) { return *this; }

  // Each raises std::runtime_error "Invalid paramter." for an empty name.
  static bool getBool(const std::string& name, bool defaultValue);
  static void setBool(const std::string& name, bool value);
  static std::string getString(const std::string& name, const std::string& defaultValue);
  static std::string getString(const std::string& name);
  static void setString(const std::string& name, const std::string& value);

  // The command line to run for a submitted job: the setting named after
  // the upper-cased program holds a template in which the first "%PROG%",
  // "%PARAMS%" and "%TIME%" become the program's path, the parameters and
  // "-" with the time in hexadecimal seconds; without a template (or one
  // equal to the command line in any case) the command line comes back as
  // it is. `first` must not be empty and plays no other part.
  static std::string getCommandExecution(const std::string& first, const std::string& commandLine);

  // Seams: how "QO_PROG:\NAME.exe" becomes a path (the logical-name
  // translation; unchanged until one is installed) and the clock.
  typedef std::string (*PathTranslator)(const std::string& logicalPath);
  typedef std::time_t (*Clock)();
  static void setPathTranslator(PathTranslator translator);
  static void setClock(Clock clock);
};
