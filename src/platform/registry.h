#pragma once
// The Win32 registry calls over a file-backed store under
// $VAULT_ROOT/registry/: a directory per key, named as the key (matched
// without regard to case, the case of creation kept), and a file per value,
// "@" followed by the value's name, holding a small header (type, length,
// CRC-32) and the data. Every write goes to a temporary file that is synced
// and renamed over the value, so readers and a writer killed half-way see
// the old value or the new one, never a mix; writers of one key serialise
// on a lock of its directory, so processes never corrupt the store.
//
// Reads are cached. Every change made through these calls, in any process,
// raises the store's change generation (registry_generation.h) once it is
// in place; a key handle remembers the values (and absent values) read
// through it and answers from memory, after one look at the generation,
// while the generation is unchanged. So a change through these calls is
// seen by the next read everywhere. Files changed behind the store's back
// (edited by hand under $VAULT_ROOT/registry, or by a writer killed between
// its rename and raising the generation) are seen once the remembered value
// is older than the trust interval (one second): then, and whenever the
// generation moved, the value file is checked against its identity and
// times, and read again when they changed.
//
// The store is reached by descriptors (registry_store.h): a symbolic link
// in it is never followed, and a call that meets one fails with
// ERROR_ACCESS_DENIED, registry_refusal naming it. A dead writer's leftover
// is removed only where it is this process's account's (a link as a link).
//
// Names that could leave the store are refused with ERROR_INVALID_NAME:
// "." and ".." as key names, '/' in key or value names, '\' in value names.
// There is one registry view: KEY_WOW64_32KEY and KEY_WOW64_64KEY are
// accepted and change nothing. Like Windows, these calls return their error
// and leave the last error alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win_time.h"
#include "platform/win_types.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM desired, PHKEY result);
LONG RegCreateKeyExA(HKEY key, const char* sub_key, DWORD reserved, char* key_class, DWORD options,
                     REGSAM desired, SECURITY_ATTRIBUTES* attributes, PHKEY result, DWORD* disposition);
LONG RegCloseKey(HKEY key);

// ERROR_FILE_NOT_FOUND for a missing value; ERROR_MORE_DATA with the needed
// size in *size when `data` is too small; a null `data` asks for the size.
LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExA(HKEY key, const char* value_name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueA(HKEY key, const char* value_name);

// Fails with ERROR_ACCESS_DENIED when the key has subkeys, as on Windows.
LONG RegDeleteKeyA(HKEY key, const char* sub_key);
// Deletes the key's subkeys and values (and the key `sub_key` itself when given).
LONG RegDeleteTreeA(HKEY key, const char* sub_key);

// Subkeys and values are enumerated in order of their names, without regard to case.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_length, DWORD* reserved, char* key_class,
                   DWORD* class_length, FILETIME* last_write_time);
LONG RegEnumValueA(HKEY key, DWORD index, char* value_name, DWORD* value_name_length, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* size);
LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_length, DWORD* reserved, DWORD* sub_keys,
                      DWORD* max_sub_key_length, DWORD* max_class_length, DWORD* values,
                      DWORD* max_value_name_length, DWORD* max_value_length, DWORD* security_descriptor,
                      FILETIME* last_write_time);

// Saves the key and its subtree to a new file (ERROR_ALREADY_EXISTS when it
// exists), in the text form of registry_file.h; RegLoadKeyA replaces the
// content of `sub_key` under `key` with what the file holds. File names are
// Windows paths, or POSIX paths when they start with '/'.
LONG RegSaveKeyA(HKEY key, const char* file, SECURITY_ATTRIBUTES* attributes);
LONG RegLoadKeyA(HKEY key, const char* sub_key, const char* file);

namespace platform {

// The full name of an open key ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), empty for an unknown handle.
std::string registry_key_path(HKEY key);

// Replaces the subtree of `sub_key` below `key` as one step: `build` fills a
// fresh hidden key made beside it, which then takes its place (the two
// directories swap names), so readers see the old subtree or the new one;
// a build that fails, or a process killed on the way, leaves the old one.
LONG replace_key_tree(HKEY key, const char* sub_key, const std::function<LONG(HKEY fresh)>& build);

// The file that holds the value `value_name` of the open key `key` (a
// POSIX path), for a caller that judges who could have written it:
// ERROR_FILE_NOT_FOUND where the key has no such value.
LONG registry_value_file(HKEY key, const char* value_name, std::string& path);

// The root key of a full name's first component (HKEY_LOCAL_MACHINE or
// HKLM, ...); null when it names none.
HKEY registry_root(const std::string& name);

// Forgets cached values and key paths (tests measuring cold reads).
void registry_drop_cache();

// How long a read trusts what it remembers while the store's generation is
// unchanged (tests of edits made by hand).
void registry_set_trust_interval(std::chrono::milliseconds interval);

class RegistryGeneration;

// For callers that keep what they read through these calls: a mark taken
// before the read, which holds while nothing changed in the store through
// these calls (in any process), the caches were not dropped and the trust
// interval has not passed. Checking it costs no system call.
class RegistryReadMark {
 public:
  RegistryReadMark();  // now, for the store under $VAULT_ROOT
  bool holds() const;

 private:
  std::shared_ptr<RegistryGeneration> generation_;  // null: never holds
  std::uint64_t number_ = 0;
  unsigned epoch_ = 0;
  std::int64_t taken_ms_ = 0;
};

}  // namespace platform
