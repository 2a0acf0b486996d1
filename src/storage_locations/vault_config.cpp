/*
 * Reads and writes vault settings by name, takes the pool limits from the first record of the RAID
 * area, and turns a command line into the command configured for its program. Calls that take a
 * name reject an empty one before they touch the settings. The path translator and the clock used
 * for commands are replaceable hooks shared by the whole process.
 */
#include "storage_locations/vault_config.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <locale>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "foundation/settings.h"
#include "storage_locations/storage_locations.h"

namespace {

std::string untranslated(const std::string& logicalPath) { return logicalPath; }
std::time_t systemClock() { return std::time(nullptr); }

// Neither hook is ever null: the setters below put the default back when given a null pointer.
// They are atomic, so one can be replaced while another thread builds a command.
std::atomic<VaultConfigInfo::PathTranslator> g_translator{&untranslated};
std::atomic<VaultConfigInfo::Clock> g_clock{&systemClock};

void checkName(const std::string& name) {
  if (name.empty()) throw std::runtime_error("Invalid paramter.");
}

// Replaces the first `placeholder` only; later ones stay.
void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value) {
  const std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

unsigned int VaultConfig::getMaxOpenPoolFiles() {
  unsigned int limit = 0;
  sys_getconfignum("OpenPoolFileLimit", &limit, 10);
  return limit;
}

unsigned int VaultConfig::getMaxPoolFragmentation() {
  return StorageGroupsLocations::StorageLocations::loadRaidArea().front().minPoolUsage;
}

std::int64_t VaultConfig::getMaxPoolFileSize() {
  // Widened to 64 bits before the multiplication: 4096 megabytes make 4294967296 bytes, too much
  // for 32 bits.
  const std::int64_t megabytes = StorageGroupsLocations::StorageLocations::loadRaidArea().front().poolFileSizeLimit;
  return megabytes * 1048576;
}

bool VaultConfigInfo::getBool(const std::string& name, bool defaultValue) {
  checkName(name);
  unsigned int value = 0;
  sys_getconfignum(name.c_str(), &value, defaultValue ? 1 : 0);
  return value != 0;
}

void VaultConfigInfo::setBool(const std::string& name, bool value) {
  checkName(name);
  sys_setconfignum(name.c_str(), value ? 1 : 0);
}

std::string VaultConfigInfo::getString(const std::string& name, const std::string& defaultValue) {
  checkName(name);
  std::string value;
  sys_getconfigstr(name.c_str(), value, defaultValue.c_str());
  return value;
}

std::string VaultConfigInfo::getString(const std::string& name) { return getString(name, std::string()); }

void VaultConfigInfo::setString(const std::string& name, const std::string& value) {
  checkName(name);
  sys_setconfigstr(name.c_str(), value.c_str());
}

std::string VaultConfigInfo::getCommandExecution(const std::string& first, const std::string& commandLine) {
  // The first argument is only checked for being empty; the program comes from the command line.
  checkName(first);
  // For "backup /all" the program becomes BACKUP and the parameters "/all"; without a blank the
  // whole line is the program.
  const std::size_t blank = commandLine.find(' ');
  std::string program = commandLine.substr(0, blank);
  const std::string parameters = blank == std::string::npos ? std::string() : commandLine.substr(blank + 1);
  const std::locale locale;
  for (char& c : program) c = std::toupper(c, locale);

  std::string command = getString(program, commandLine);
  // Without a setting for the program, the command line is its own default and goes back
  // unchanged, placeholders and all.
  if (command.empty() || boost::algorithm::iequals(command, commandLine)) return commandLine;

  char time[32];
  // At least eight hex digits: a clock value of 255 gives "-000000FF".
  std::snprintf(time, sizeof time, "-%08llX", static_cast<unsigned long long>(g_clock.load()()));
  replaceFirst(command, "%PROG%", g_translator.load()("QO_PROG:\\" + program + ".exe"));
  replaceFirst(command, "%PARAMS%", parameters);
  replaceFirst(command, "%TIME%", time);
  return command;
}

void VaultConfigInfo::setPathTranslator(PathTranslator translator) {
  g_translator = translator ? translator : &untranslated;
}

void VaultConfigInfo::setClock(Clock clock) { g_clock = clock ? clock : &systemClock; }
