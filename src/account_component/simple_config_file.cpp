#include "account_component/simple_config_file.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "account_component/error_model.h"
#include "account_component/manager_exception.h"
#include "foundation/big_int.h"
#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "foundation/password_encryptor.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {
namespace {

constexpr int kModule = 1;
constexpr unsigned kMessage = 4096;
const char kVersionName[] = "CONFIGVERSION";

bool isBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isNameByte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Printable ASCII, and the bytes of UTF-8 sequences, which stand for the ANSI code page here.
bool isPrintable(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c >= 0x80; }

// The vault's last error text, or "" when it gave none.
std::string lastVaultError(DIVA::DIVAInterface::DIVAInterface2& session) {
  DIVA::ErrorList errors;
  session.GetErrors(1, errors);
  const int kept = errors.count < DIVA::ErrorList::kEntries ? errors.count : DIVA::ErrorList::kEntries;
  return kept > 0 ? errors.entries[kept - 1].text : std::string();
}

[[noreturn]] void vaultRefused(DIVA::DIVAInterface::DIVAInterface2& session, const char* what) {
  throw VaultUtilities::Error(0, 0, std::string(what) + "\n\n" + lastVaultError(session));
}

isotime now() {
  isotime time;
  dat_lcltime(&time);
  return time;
}

}  // namespace

void SimpleConfigFile::parseLine(const char* line) {
  if (!line) throw VaultUtilities::Error(kModule, kMessage, "Invalid parseLine argument");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line);
  while (*p && isBlank(*p)) ++p;
  if (!*p) return;
  const unsigned char* name = p;
  while (isNameByte(*p)) ++p;
  if (p == name) throw VaultUtilities::Error(kModule, kMessage, "Syntax error: missing value name.");
  const std::string key(reinterpret_cast<const char*>(name), static_cast<std::size_t>(p - name));
  while (*p && isBlank(*p)) ++p;
  if (*p != '=') throw VaultUtilities::Error(kModule, kMessage, "Syntax error: '=' missing.");
  ++p;
  while (*p && isBlank(*p)) ++p;
  const unsigned char* value = p;
  while (*p && isPrintable(*p)) ++p;
  entries_[key].assign(reinterpret_cast<const char*>(value), static_cast<std::size_t>(p - value));
}

std::string SimpleConfigFile::formatLine(const std::string& name, const std::string& value) const {
  return name + "=" + value;
}

void SimpleConfigFile::set(const std::string& name, const std::string& value) { entries_[name] = value; }

std::string SimpleConfigFile::get(const std::string& name) { return entries_[name]; }

void SimpleConfigFile::remove(const std::string& name) { entries_.erase(name); }

void SimpleConfigFile::setPassword(const std::string& name, const std::string& password) {
  set(name, PasswordEncryptor::encrypt(password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH));
}

std::string SimpleConfigFile::getPassword(const std::string& name) {
  const std::string stored = get(name);
  if (stored.empty()) return stored;
  const auto version = entries_.find(kVersionName);
  // Files of version 1 kept passwords as they were given.
  if (version != entries_.end() && std::atoi(version->second.c_str()) <= 1) return stored;
  return PasswordEncryptor::decrypt(stored);
}

std::string SimpleConfigFile::text(std::size_t bufferSize) const {
  std::string all;
  for (const auto& entry : entries_) {
    const std::string line = formatLine(entry.first, entry.second) + "\r\n";
    // The buffer keeps a closing zero after the text.
    if (line.size() >= bufferSize - all.size()) {
      throw VaultUtilities::Error(kModule, kMessage, "Buffer too small to carry config file.");
    }
    all += line;
  }
  return all;
}

void SimpleConfigFile::save(unsigned fileType, unsigned fileId, DIVA::DIVAInterface::DIVAInterface2& session,
                            const std::string& name, unsigned bufferSize) {
  set(kVersionName, "3");
  std::string data = text(bufferSize);
  const isotime time = now();
  const unsigned length = static_cast<unsigned>(data.size());
  long result = session.FileSaveById(fileType, fileId, name, VBigInt(length), time,
                                     reinterpret_cast<unsigned char*>(&data[0]), length);
  // The end call tells the vault the file is whole.
  if (result >= 0) result = session.FileSaveById(fileType, fileId, std::string(), VBigInt(0), time, nullptr, 0);
  if (result < 0) vaultRefused(session, "Could not save config file to the vault:");
}

void SimpleConfigFile::load(unsigned fileType, unsigned fileId, DIVA::DIVAInterface::DIVAInterface2& session,
                            const std::string& name, unsigned bufferSize) {
  std::vector<unsigned char> buffer(bufferSize);
  const unsigned first = 1;
  unsigned read = 0;
  // The client itself refuses more bytes than the room it asked for.
  const long result = session.FileLoadByID(fileType, fileId, name, first, 0, buffer.data(), bufferSize, &read);
  // A file the vault could not give is never taken for an empty one.
  if (result < 0) vaultRefused(session, "Could not load config file from the vault:");
  // A file that fills the buffer may have been cut.
  if (read >= bufferSize) {
    throw ManagerException("Config file from the Trundlebox vault is too big to process.", kMissingString);
  }
  // The end call; whatever it brings lands in a buffer of its own, never past ours.
  std::vector<unsigned char> end(bufferSize);
  unsigned ignored = 0;
  session.FileLoadByID(fileType, fileId, std::string(), first, 0, end.data(), bufferSize, &ignored);
  parse(reinterpret_cast<const char*>(buffer.data()), read);
}

void SimpleConfigFile::parse(const char* data, std::size_t length) {
  entries_.clear();
  std::size_t at = 0;
  while (at < length) {
    const void* end = std::memchr(data + at, '\n', length - at);
    const std::size_t stop = end ? static_cast<std::size_t>(static_cast<const char*>(end) - data) : length;
    if (stop == at) break;  // an empty line ends the entries
    // A zero byte ends the line's text, as it ends a C string.
    parseLine(std::string(data + at, stop - at).c_str());
    at = stop + 1;
  }
}

void SimpleConfigFile::removeFromVault(unsigned fileType, unsigned fileId, DIVA::DIVAInterface::DIVAInterface2& session,
                                       const std::string& name) {
  if (session.FileDeleteById(fileType, fileId, name, now()) < 0) {
    vaultRefused(session, "Could not delete config file from the vault:");
  }
}

}  // namespace Tolvern
