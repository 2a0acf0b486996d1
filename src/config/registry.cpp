/*
 * Reads and writes typed values under HKEY_LOCAL_MACHINE, converting between the type asked for
 * and the type stored. An operation makes a CRegistryKey, which borrows a handle from the
 * process-wide HeldKeys or opens one for itself; the value is then queried, and its type decides
 * how it is decoded or overwritten. Reads accept REG_DWORD and REG_SZ, and writes keep whichever
 * of the two is there and refuse other types. A held handle whose key was deleted is replaced
 * during that query, so reads and writes have to query first, before they use the handle for
 * anything else. An empty key path stands for the Config key throughout.
 */
#include "config/registry.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "config/config_accessor.h"
#include "config/setting_conversion.h"
#include "platform/win_types.h"

namespace {

// Read on each key lookup by whatever thread is calling, hence atomic.
std::atomic<bool> g_use64bitRegistryFrom32bit{false};

// Reads and writes ask for the same rights.
const REGSAM kSettingsAccess = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS;

// The text up to its first NUL within the data.
std::string textOf(const BYTE* data, DWORD size) {
  const char* text = reinterpret_cast<const char*>(data);
  // Registry data need not end in a NUL, so the search is bounded by the size; without a NUL the
  // whole data is the text.
  return std::string(text, ::strnlen(text, size));
}

std::uint32_t dwordOf(const BYTE* data) {
  // Reads 4 bytes whatever the value's size, so callers check the size first. Copying avoids any
  // demand on alignment.
  std::uint32_t value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

}  // namespace

// Settings keys stay open once opened: on a hot path opening the key costs
// more than reading the value. A held key that was deleted meanwhile is
// opened again.
class HeldKeys {
 public:
  HKEY get(const std::string& keyPath, bool create) {
    const std::string name = cacheName(keyPath);
    {
      // The lock covers the lookup only. Opening the key happens outside it, so a slow open does
      // not hold up threads whose keys are already held.
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = keys_.find(name);
      if (it != keys_.end()) return it->second;
    }
    HKEY key = CRegistry::GetLastKey(keyPath, create);
    // A failed open is not remembered; the next call tries again, and finds a key made in the
    // meantime.
    if (!key) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    // Two threads may both have opened the key. The first handle stays in the map, and the later
    // thread closes its own and uses that one.
    auto inserted = keys_.emplace(name, key);
    if (!inserted.second) CRegistry::CloseKey(key);  // another thread was first
    return inserted.first->second;
  }

  void forget(const std::string& keyPath, HKEY key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = keys_.find(cacheName(keyPath));
    // By the time a thread reports its stale handle, another may have replaced it already.
    // Comparing handles keeps the fresh one from being thrown away.
    if (it == keys_.end() || it->second != key) return;
    CRegistry::CloseKey(key);
    keys_.erase(it);
  }

 private:
  // By the path as the caller spells it (the Config key's is empty), so
  // the hot path builds no long name: another spelling of a key merely
  // holds a second handle of it.
  static std::string cacheName(const std::string& keyPath) {
    // The two registry views need separate handles for one path, so the view is part of the name.
    // After a switch, lookups no longer meet the handles of the old view.
    return (g_use64bitRegistryFrom32bit ? "64:" : "32:") + keyPath;
  }

  std::mutex mutex_;
  // Owns the handles: one stays open until forget closes it.
  std::unordered_map<std::string, HKEY> keys_;
};

HeldKeys& heldKeys() {
  static HeldKeys* keys = new HeldKeys();  // lives to the end, past static destructors
  return *keys;
}

// A key for one operation: a held one for reads and writes of values, or
// one opened for this operation alone and closed after it.
class CRegistryKey {
 public:
  enum Use { Held, Once };
  // Does not raise when the key cannot be had; the caller has to test the object before using it.
  CRegistryKey(const std::string& keyPath, bool create, Use use)
      : keyPath_(keyPath),
        create_(create),
        use_(use),
        key_(use == Held ? heldKeys().get(keyPath, create) : CRegistry::GetLastKey(keyPath, create)) {}
  ~CRegistryKey() {
    // A held handle belongs to HeldKeys and other operations go on using it, so it must not be
    // closed here.
    if (use_ == Once) CRegistry::CloseKey(key_);
  }
  // A copy of a Once key would close the same handle a second time.
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;
  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

  // The value's type (and data when `data` is given); Win32 status.
  LONG query(const std::string& valueName, DWORD& type, BYTE* data, DWORD& size) {
    LONG result = queryOnce(valueName, type, data, size);
    // Tried again just once. With create the key is made anew and the query then usually finds no
    // value; without it the reopening fails, and the deleted status goes back to the caller, who
    // treats it as a plain failure.
    if (result == ERROR_KEY_DELETED && use_ == Held) {
      heldKeys().forget(keyPath_, key_);
      key_ = heldKeys().get(keyPath_, create_);
      if (key_) result = queryOnce(valueName, type, data, size);
    }
    return result;
  }

 private:
  LONG queryOnce(const std::string& valueName, DWORD& type, BYTE* data, DWORD& size) const {
    // Without a data buffer the size is not asked for either, so `size` keeps what the caller put
    // in and only the type is learned.
    return RegQueryValueExA(key_, valueName.c_str(), nullptr, &type, data, data ? &size : nullptr);
  }

  std::string keyPath_;
  bool create_;
  Use use_;
  HKEY key_;
};

HKEY CRegistry::m_keyRoot = HKEY_LOCAL_MACHINE;
const std::string CRegistry::m_keyPath = CConfigAccessor::kConfigKeyPath;

// Affects keys opened from now on, for the whole process; nothing here turns it off again.
void CRegistry::Use64bitRegistryFrom32bit() { g_use64bitRegistryFrom32bit = true; }

bool CRegistry::IsUsing64bitRegistryFrom32bit() { return g_use64bitRegistryFrom32bit; }

HKEY CRegistry::OpenKey(const std::string& keyPath, bool create) {
  const REGSAM access = kSettingsAccess | (g_use64bitRegistryFrom32bit ? KEY_WOW64_64KEY : 0);
  HKEY key = nullptr;
  // Creating also opens a key that exists already, and makes missing keys along the path.
  LONG result = create ? RegCreateKeyExA(m_keyRoot, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                         nullptr, &key, nullptr)
                       : RegOpenKeyExA(m_keyRoot, keyPath.c_str(), 0, access, &key);
  // The reason for a failure is dropped: missing key and denied access both give null.
  return result == ERROR_SUCCESS ? key : nullptr;
}

HKEY CRegistry::GetLastKey(const std::string& keyPath, bool create) {
  // The caller owns the returned handle and gives it to CloseKey, unless HeldKeys takes it over.
  return OpenKey(keyPath.empty() ? m_keyPath : keyPath, create);
}

bool CRegistry::CloseKey(HKEY key) {
  // Null counts as closed, so the destructor of a CRegistryKey that failed to open needs no check.
  // The root is predefined and was not opened here.
  if (!key || key == m_keyRoot) return true;
  return RegCloseKey(key) == ERROR_SUCCESS;
}

bool CRegistry::WriteDWORD(std::uint32_t value, HKEY key, const std::string& valueName) {
  BYTE data[sizeof value];
  std::memcpy(data, &value, sizeof value);
  return RegSetValueExA(key, valueName.c_str(), 0, REG_DWORD, data, sizeof data) == ERROR_SUCCESS;
}

bool CRegistry::WriteString(const std::string& value, HKEY key, const std::string& valueName) {
  // The size includes the closing NUL. A NUL inside the text would be stored too, but textOf stops
  // there when reading.
  return RegSetValueExA(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

template <class T>
bool CRegistry::GetNumber(T& value, const std::string& keyPath, const std::string& valueName, bool create) {
  CRegistryKey key(keyPath, create, CRegistryKey::Held);
  if (!key) return false;
  // Ample for a number. A longer text fails with ERROR_MORE_DATA below and counts as unreadable.
  BYTE buffer[128];
  DWORD size = sizeof buffer, type = REG_NONE;
  const LONG result = key.query(valueName, type, buffer, size);
  // A missing value is success only with create: the caller's current value is stored as the
  // default and stays the result.
  if (result == ERROR_FILE_NOT_FOUND)
    return create && WriteDWORD(static_cast<std::uint32_t>(value), key.get(), valueName);
  if (result != ERROR_SUCCESS) return false;
  if (type == REG_DWORD && size >= sizeof(std::uint32_t)) {
    // The cast keeps the bits, so a stored 0xFFFFFFFF becomes -1 for a signed caller.
    value = static_cast<T>(dwordOf(buffer));
    return true;
  }
  if (type != REG_SZ) return false;
  // Parsed aside, so that a text that is no number leaves the caller's default untouched.
  T parsed;
  if (!SettingConversion::parse(textOf(buffer, size), parsed)) return false;
  value = parsed;
  return true;
}

bool CRegistry::GetValue(std::int32_t& value, const std::string& keyPath, const std::string& valueName, bool create) {
  return GetNumber(value, keyPath, valueName, create);
}

bool CRegistry::GetValue(std::uint32_t& value, const std::string& keyPath, const std::string& valueName, bool create) {
  return GetNumber(value, keyPath, valueName, create);
}

bool CRegistry::GetValue(bool& value, const std::string& keyPath, const std::string& valueName, bool create) {
  // Seeded from the flag, because with create this number is what gets written for a missing
  // value.
  std::uint32_t number = value ? 1 : 0;
  if (!GetNumber(number, keyPath, valueName, create)) return false;
  value = number != 0;
  return true;
}

bool CRegistry::GetValue(std::string& value, const std::string& keyPath, const std::string& valueName, bool create) {
  CRegistryKey key(keyPath, create, CRegistryKey::Held);
  if (!key) return false;
  BYTE small[256];  // most settings fit: no allocation on the hot path
  std::vector<BYTE> large;
  BYTE* data = small;
  DWORD size = sizeof small, type = REG_NONE;
  LONG result = key.query(valueName, type, data, size);
  // The query has put the needed size into `size`, so the second one gets a buffer of that length.
  if (result == ERROR_MORE_DATA) {
    large.resize(size);
    data = large.data();
    result = key.query(valueName, type, data, size);
    // Checked again because the value may have changed between the two queries: if it grew once
    // more, the read fails rather than looping. Long data of another type, such as a REG_MULTI_SZ,
    // ends here as well.
    if (result != ERROR_SUCCESS || type != REG_SZ) return false;
  }
  if (result == ERROR_FILE_NOT_FOUND) return create && WriteString(value, key.get(), valueName);
  if (result != ERROR_SUCCESS) return false;
  if (type == REG_SZ) {
    value = textOf(data, size);
    return true;
  }
  if (type == REG_DWORD && size >= sizeof(std::uint32_t)) {
    // Formatted as unsigned: 0xFFFFFFFF reads as "4294967295", not "-1".
    value = SettingConversion::format(dwordOf(data));
    return true;
  }
  return false;
}

template <class T>
bool CRegistry::SetNumber(T value, const std::string& keyPath, const std::string& valueName) {
  // Writes create the key when it is missing, also when a held one turns out to be deleted.
  CRegistryKey key(keyPath, true, CRegistryKey::Held);
  if (!key) return false;
  DWORD type = REG_NONE, size = 0;
  // Asks for the type alone, as it decides the form of the write. A new value becomes a REG_DWORD.
  const LONG result = key.query(valueName, type, nullptr, size);
  if (result == ERROR_FILE_NOT_FOUND || (result == ERROR_SUCCESS && type == REG_DWORD)) {
    return WriteDWORD(static_cast<std::uint32_t>(value), key.get(), valueName);
  }
  if (result == ERROR_SUCCESS && type == REG_SZ) {
    // A value stored as text stays text: writing 7 over "x" leaves "7".
    return WriteString(SettingConversion::format(value), key.get(), valueName);
  }
  // Other types are left as they are, and the caller learns of it by false.
  return false;
}

bool CRegistry::SetValue(std::int32_t value, const std::string& keyPath, const std::string& valueName) {
  return SetNumber(value, keyPath, valueName);
}

bool CRegistry::SetValue(std::uint32_t value, const std::string& keyPath, const std::string& valueName) {
  return SetNumber(value, keyPath, valueName);
}

bool CRegistry::SetValue(bool value, const std::string& keyPath, const std::string& valueName) {
  // Goes through a number, so a flag over a stored text becomes "1" or "0", which GetValue can
  // parse again.
  return SetNumber(static_cast<std::uint32_t>(value ? 1 : 0), keyPath, valueName);
}

// Without this overload a literal would go to the bool one, since C++ prefers the built-in pointer
// conversion to making a std::string. Null is written as an empty text.
bool CRegistry::SetValue(const char* value, const std::string& keyPath, const std::string& valueName) {
  return SetValue(std::string(value ? value : ""), keyPath, valueName);
}

bool CRegistry::SetValue(const std::string& value, const std::string& keyPath, const std::string& valueName) {
  CRegistryKey key(keyPath, true, CRegistryKey::Held);
  if (!key) return false;
  DWORD type = REG_NONE, size = 0;
  const LONG result = key.query(valueName, type, nullptr, size);
  if (result == ERROR_FILE_NOT_FOUND || (result == ERROR_SUCCESS && type == REG_SZ)) {
    return WriteString(value, key.get(), valueName);
  }
  if (result == ERROR_SUCCESS && type == REG_DWORD) {
    std::uint32_t number;
    // A stored number accepts only a text that parses: "42" is written as 42, while "abc" returns
    // false before anything is written.
    return SettingConversion::parse(value, number) && WriteDWORD(number, key.get(), valueName);
  }
  return false;
}

bool CRegistry::DeleteValue(const std::string& keyPath, const std::string& valueName) {
  // Opened for this call alone, so a stale held handle cannot get in the way, and without create,
  // so that deleting does not make the key.
  CRegistryKey key(keyPath, false, CRegistryKey::Once);
  // An empty name would mean the key's unnamed default value, which is not to be deleted this way.
  if (!key || valueName.empty()) return false;
  return RegDeleteValueA(key.get(), valueName.c_str()) == ERROR_SUCCESS;
}

bool CRegistry::DoesKeyExist(const std::string& keyPath, const std::string& valueName) {
  CRegistryKey key(keyPath, false, CRegistryKey::Once);
  if (!key) return false;
  if (valueName.empty()) return true;
  DWORD type = REG_NONE, size = 0;
  // The type does not matter: a value that reads and writes would refuse still exists.
  return key.query(valueName, type, nullptr, size) == ERROR_SUCCESS;
}

bool CRegistry::ExportToFile(const std::string& fileName, const std::string& keyPath) {
  CRegistryKey key(keyPath, false, CRegistryKey::Once);
  // A missing key gives false before any file is touched.
  return key && RegSaveKeyA(key.get(), fileName.c_str(), nullptr) == ERROR_SUCCESS;
}

bool CRegistry::ImportFromFile(const std::string& fileName, const std::string& keyPath) {
  const std::string subKey = keyPath.empty() ? m_keyPath : keyPath;
  // Works on the root and a path instead of an opened key, so neither the held keys nor the 64-bit
  // switch play a part.
  return RegLoadKeyA(m_keyRoot, subKey.c_str(), fileName.c_str()) == ERROR_SUCCESS;
}
