/*
 * Keeps one registry key per database instance with its socket, port and role, and turns a data
 * source string into the instance name that selects such a key. Writing, lookup and removal all
 * build the path through recordKey, so a name is checked before it becomes part of a path. A
 * reader first calls instanceOfDataSource, then findDatabaseInstance with a non-empty result.
 * SocketDirectory decides whether a record exists.
 */
#include "installer/database_instance.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/os_services.h"
#include "foundation/settings.h"
#include "platform/registry.h"

namespace Corvell {

const char* const kInstanceRecordsKey = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\PostgreSQL";
const char* const kDefaultInstanceName = "MSSQLSERVER";

namespace {

// A backslash would add a key level, so "a\b" would address b beneath a. 128 characters pass, 129
// do not.
bool plainInstanceName(const std::string& name) {
  return !name.empty() && name.size() <= 128 && name.find_first_of("\\/:;") == std::string::npos && name != "." &&
         name != "..";
}

std::string recordKey(const std::string& instance) {
  if (!plainInstanceName(instance)) throw std::runtime_error("Invalid database instance name '" + instance + "'");
  return std::string(kInstanceRecordsKey) + "\\" + instance;
}

// The value's data as text, or none when it is missing.
std::optional<std::string> readValue(const std::string& key, const char* name, std::uint32_t& type) {
  unsigned char* raw = nullptr;
  const int size = _ReadRegVal(key.c_str(), name, &type, raw);
  // Owns the buffer before the size check, so the early return frees it too.
  std::unique_ptr<unsigned char[]> data(raw);
  if (size <= 0 || !data) return std::nullopt;
  // Keeps the stored bytes as they are, including a string's terminating zero, which callers cut
  // off.
  return std::string(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(size));
}

void writeValue(const std::string& key, const char* name, std::uint32_t type, const void* data, std::size_t size) {
  if (_WriteRegVal(key.c_str(), name, type, static_cast<const unsigned char*>(data),
                   static_cast<std::uint32_t>(size)) != 1) {
    throw std::runtime_error("Could not record the database instance in '" + key + "'");
  }
}

bool localHost(const std::string& host) {
  // An empty host counts as local, so "\X" names instance X here.
  if (host.empty() || host == "." || ::strcasecmp(host.c_str(), "(local)") == 0 ||
      ::strcasecmp(host.c_str(), "localhost") == 0) {
    return true;
  }
  char node[256] = {};
  sys_getnodename(node, sizeof node);
  return node[0] && ::strcasecmp(host.c_str(), node) == 0;
}

}  // namespace

void recordDatabaseInstance(const std::string& instance, const DatabaseInstanceRecord& record) {
  const std::string key = recordKey(instance);
  writeValue(key, "SocketDirectory", REG_SZ, record.socketDirectory.c_str(), record.socketDirectory.size() + 1);
  // Low byte first whatever the host's byte order: 65000 is 0xFDE8 and is stored as E8 FD 00 00.
  const unsigned char port[4] = {static_cast<unsigned char>(record.port), static_cast<unsigned char>(record.port >> 8),
                                 static_cast<unsigned char>(record.port >> 16),
                                 static_cast<unsigned char>(record.port >> 24)};
  writeValue(key, "Port", REG_DWORD, port, sizeof port);
  writeValue(key, "AdministrativeRole", REG_SZ, record.administrativeRole.c_str(),
             record.administrativeRole.size() + 1);
}

bool forgetDatabaseInstance(const std::string& instance) {
  HKEY records = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstanceRecordsKey, 0, KEY_ALL_ACCESS, &records) != ERROR_SUCCESS) {
    return false;
  }
  // RegDeleteTreeA wants a path relative to the open key, so the prefix and its separator are cut
  // off again after recordKey has checked the name.
  const std::string key = recordKey(instance).substr(std::strlen(kInstanceRecordsKey) + 1);
  const bool removed = RegDeleteTreeA(records, key.c_str()) == ERROR_SUCCESS;
  RegCloseKey(records);
  return removed;
}

std::optional<DatabaseInstanceRecord> findDatabaseInstance(const std::string& instance) {
  // Checked here because recordKey would throw, while a lookup answers a bad name with none.
  if (!plainInstanceName(instance)) return std::nullopt;
  const std::string key = recordKey(instance);
  std::uint32_t type = 0;
  const std::optional<std::string> socket = readValue(key, "SocketDirectory", type);
  if (!socket || type != REG_SZ) return std::nullopt;
  DatabaseInstanceRecord record;
  record.socketDirectory = socket->c_str();  // up to the terminating zero
  // A missing port leaves the default 5432, but one of the wrong type or under four bytes rejects
  // the whole record.
  if (const std::optional<std::string> port = readValue(key, "Port", type)) {
    if (type != REG_DWORD || port->size() < 4) return std::nullopt;
    // Goes through unsigned char because a signed char 0xE8 would widen to 0xFFFFFFE8 and
    // overwrite the higher bytes.
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*port)[i])); };
    record.port = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  }
  // The role is optional: when missing or not a string it stays empty and the record still counts.
  if (const std::optional<std::string> role = readValue(key, "AdministrativeRole", type)) {
    if (type == REG_SZ) record.administrativeRole = role->c_str();
  }
  return record;
}

std::string instanceOfDataSource(const std::string& dataSource) {
  std::string text = dataSource;
  const auto first = text.find_first_not_of(' ');
  text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
  const auto slash = text.find('\\');
  const std::string host = text.substr(0, slash);
  // Splits at the first backslash, so ".\a\b" leaves "a\b", which the name check refuses.
  const std::string instance = slash == std::string::npos ? kDefaultInstanceName : text.substr(slash + 1);
  // The empty text needs its own test, since localHost accepts an empty host and the default
  // instance would be returned.
  if (text.empty() || !localHost(host) || !plainInstanceName(instance)) return "";
  return instance;
}

}  // namespace Corvell
