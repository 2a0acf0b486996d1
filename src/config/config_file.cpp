#include "config/config_file.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "config/config_file_io.h"
#include "foundation/error.h"
#include "foundation/password_encryptor.h"
#include "platform/case_blind.h"
#include "platform/file_types.h"

namespace {

constexpr std::size_t kLineBuffer = 512;  // a line holds at most 511 characters before its line end
constexpr char kVersionKey[] = "CONFIGVERSION";

bool blankOrTab(char c) { return c == ' ' || c == '\t'; }

// First non-white character "#", or the first two "//".
bool isComment(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (i == line.size()) return false;
  return line[i] == '#' || line.compare(i, 2, "//") == 0;
}

// Leading blanks and tabs, trailing blanks, tabs and line feeds.
std::string trimLR(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blankOrTab(text[begin])) ++begin;
  while (end > begin && (blankOrTab(text[end - 1]) || text[end - 1] == '\n')) --end;
  return text.substr(begin, end - begin);
}

// Why `key` = `value` would not read back as it is, or null when it would.
const char* unreadable(const std::string& key, const std::string& value) {
  static const char kBreaks[] = {'\r', '\n', '\0'};
  if (key.find_first_of(kBreaks, 0, 3) != std::string::npos ||
      value.find_first_of(kBreaks, 0, 3) != std::string::npos) {
    return "holds a line end or a zero byte";
  }
  if (key.find('=') != std::string::npos) return "has \"=\" in its name";
  if (isComment(key)) return "has a name that reads as a comment";
  if (key.size() + 1 + value.size() >= kLineBuffer) return "is longer than a line of the file";
  return nullptr;
}

[[noreturn]] void syntaxError(const char* path, int line) {
  throw ConfigFileSyntaxError(VaultUtilities::formatMessage("Syntax error in file %s, line %d.", path, line));
}

}  // namespace

ConfigFile::ConfigFile() : properties_(new PropertyMap) {}

ConfigFile::~ConfigFile() = default;

bool ConfigFile::open(const char* path) {
  try {
    // Sharing deletion lets a save replace the file while we read it.
    parse(ConfigFileIo::readAll(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL),
          path);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Could not open configuration file: ") + path + error.what());
  }
  return true;
}

bool ConfigFile::init(const char* path) {
  try {
    return open(path);
  } catch (...) {
    return false;
  }
}

void ConfigFile::parse(const std::string& content, const char* path) {
  std::size_t position = 0;
  int lineNumber = 0;
  while (position < content.size()) {
    ++lineNumber;
    std::size_t end = content.find('\n', position);
    const std::size_t next = end == std::string::npos ? content.size() : end + 1;
    if (end == std::string::npos) end = content.size();
    std::size_t length = end - position;
    if (end < content.size() && length > 0 && content[end - 1] == '\r') --length;  // CR LF is one line end
    // Longer lines are refused, also the last one: a cut line would be a wrong entry.
    if (length >= kLineBuffer) {
      throw std::runtime_error(VaultUtilities::formatMessage(
          "%s:   input line is longer than the provided buffer (buffer size = %u),  current file position = "
          "%lld,  total file size = %lld",
          path, static_cast<unsigned>(kLineBuffer),
          static_cast<long long>(std::min(position + kLineBuffer, content.size())),
          static_cast<long long>(content.size())));
    }
    const std::string line = content.substr(position, length);
    position = next;
    // A zero byte cannot stand in a key or a value.
    if (line.find('\0') != std::string::npos) syntaxError(path, lineNumber);
    if (isComment(line)) continue;
    const std::string item = trimLR(line);
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) syntaxError(path, lineNumber);
    (*properties_)[trimLR(item.substr(0, equals))] = trimLR(item.substr(equals + 1));
  }
}

bool ConfigFile::save(const char* path) { return save(path, 0600); }

bool ConfigFile::save(const char* path, unsigned newFileMode) {
  try {
    if (properties_->empty()) throw std::runtime_error("No elements in the property.");
    std::string lines = std::string(kVersionKey) + "=3\r\n";
    for (const auto& entry : *properties_) {
      if (platform::equal_nocase(entry.first, kVersionKey)) continue;
      // Refused before the file is touched: a line the reader cannot take
      // back as it was would lose the entry, or the whole file to a syntax error.
      if (const char* why = unreadable(entry.first, entry.second)) {
        throw std::runtime_error(VaultUtilities::formatMessage("Entry '%s' %s.", entry.first.c_str(), why));
      }
      lines += entry.first + "=" + entry.second + "\r\n";
    }
    ConfigFileIo::Replacement file(path, newFileMode);
    file.write(lines);
    file.commit();
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Could not save configuration file: ") + path + error.what());
  }
  return true;
}

std::string ConfigFile::getConfigStr(const char* key) const {
  auto found = properties_->find(key);
  return found == properties_->end() ? std::string() : found->second;
}

std::string ConfigFile::getConfigStrLowerCase(const char* key) const { return platform::fold_case(getConfigStr(key)); }

void ConfigFile::setConfigStr(const char* key, const char* value) { (*properties_)[key] = value; }

std::string ConfigFile::getConfigPassword(const char* key) const {
  const int version = std::atoi(getConfigStr(kVersionKey).c_str());
  const std::string value = getConfigStr(key);
  if ((version >= 2 && value.size() > 40) || value.size() >= 64) return PasswordEncryptor::decrypt(value);
  return value;
}

void ConfigFile::setConfigPassword(const char* key, const char* password) {
  setConfigStr(key, PasswordEncryptor::encrypt(password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH).c_str());
}

int ConfigFile::count() const { return static_cast<int>(properties_->size()); }
