/*
 * Parses name=value text into a sorted map and writes the map back as text. Loading from a path
 * reads the whole file, then hands its bytes to the buffer parser, which passes each pair through
 * setValue, so parsed pairs and pairs set by callers meet the same checks. Storing builds the
 * complete text in memory before it opens the replacement file.
 */
#include "config/trivial_config_file.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "config/config_file_io.h"
#include "foundation/error.h"
#include "platform/file_types.h"
#include "storage_io/file_services.h"

namespace {

constexpr std::size_t kMaxLine = 8192;  // a stored line holds fewer characters

// The cast matters for bytes above 127: as a negative int they are undefined input for isprint.
bool printable(char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; }
bool blank(char c) { return c == ' ' || c == '\t'; }

[[noreturn]] void failAtEntry(const char* format, int entry) {
  throw std::runtime_error(VaultUtilities::formatMessage(format, entry));
}

// Blanks and tabs off both ends of [begin, end).
std::string trimmed(const char* begin, const char* end) {
  while (begin < end && blank(*begin)) ++begin;
  while (end > begin && blank(end[-1])) --end;
  return std::string(begin, end);
}

// isprint accepts a space, so the isspace test is what refuses "a b"; trimming has removed outer
// blanks only.
bool storable(const char* text) {
  if (!*text) return false;
  for (; *text; ++text) {
    if (!printable(*text) || std::isspace(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

}  // namespace

void TrivialConfigFile::load(const char* path) {
  FileServices files;
  const std::string name = ConfigFileIo::translate(path);
  if (!files.__PathFileExists(name.c_str())) throw std::runtime_error("File not found");
  std::string content;
  // Tells a failed open from a failed read, since both arrive here as exceptions.
  bool openFailed = false;
  try {
    content = ConfigFileIo::readAll(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, &openFailed);
  } catch (const std::exception&) {
    throw std::runtime_error(openFailed ? "Error opening config file for read" : "Error reading config file");
  }
  // The parser takes an unsigned int length, and the cast below would cut a larger size.
  if (content.size() > 0xFFFFFFFEu) throw std::runtime_error("Error reading config file");
  load(content.c_str(), static_cast<unsigned int>(content.size()));
}

void TrivialConfigFile::load(const char* content, unsigned int length) {
  if (length <= 3) return;
  const char* const end = content + length;
  const char* p = content;
  // Counts entries, not physical lines: in "a=1\r\n\r\n\r\nbad" the bad one is number 2.
  for (int entry = 1;; ++entry) {
    // The name ends at the first "=", so "path=x=y" gives the value "x=y". Separators are skipped
    // only after an entry, so content that begins with a line break fails here.
    const char* nameStart = p;
    while (p < end && *p != '=' && printable(*p)) ++p;
    if (p == end || *p != '=' || p == nameStart) failAtEntry("Invalid config file syntax, line %d", entry);
    const char* nameEnd = p++;
    const char* valueStart = p;
    while (p < end && printable(*p)) ++p;
    if (p == valueStart) failAtEntry("Configuration value missing, line %d", entry);
    const std::string name = trimmed(nameStart, nameEnd);
    if (name.empty()) failAtEntry("Configuration: invalid name, line %d", entry);
    const std::string value = trimmed(valueStart, p);
    if (value.empty()) failAtEntry("Configuration: invalid value, line %d", entry);
    setValue(name.c_str(), value.c_str());
    while (p < end && !printable(*p)) ++p;
    if (p == end) return;
  }
}

const char* TrivialConfigFile::getValue(const char* name) const {
  auto found = values_.find(name);
  return found == values_.end() ? nullptr : found->second.c_str();
}

void TrivialConfigFile::setValue(const char* name, const char* value) {
  // A "=" in a name would move the split when the file is read back; in a value it does no harm.
  if (std::strchr(name, '=')) throw std::runtime_error(std::string("Invalid name: ") + name);
  if (!storable(name) || !storable(value)) throw std::runtime_error("Can't store invalid name/value pair");
  values_[name] = value;
}

void TrivialConfigFile::deleteValue(const char* name) { values_.erase(name); }

void TrivialConfigFile::store(const char* path) const {
  try {
    std::string lines;
    for (const auto& entry : values_) {
      // Name, "=" and value may total 8191 characters; CR LF is not counted.
      if (entry.first.size() + entry.second.size() + 1 >= kMaxLine) throw std::runtime_error("line too long");
      lines += entry.first + "=" + entry.second + "\r\n";
    }
    ConfigFileIo::Replacement file(path);
    file.write(lines);
    file.commit();
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Could not save configuration to file: ") + path + " - " + error.what());
  }
}

void TrivialConfigFile::store(char*, unsigned int, unsigned int*) const {
  throw std::runtime_error("ConfigFile::store: Not implemented");
}
