#pragma once
// Static registry operations under HKEY_LOCAL_MACHINE for the settings: an
// empty key path means the Config key, any other path replaces it. Values
// are REG_SZ texts or REG_DWORD numbers; a value of another type is
// unusable for reading and is never overwritten. Keys are opened with the
// same rights for reads and writes, so a process that may not write the key
// finds every setting missing. No operation raises for a registry error.

#include <cstdint>
#include <string>

#include "platform/registry.h"

class CRegistry {
 public:
  CRegistry& operator=(const CRegistry&) { return *this; }

  // From now on every key of the process is opened in the 64-bit view.
  static void Use64bitRegistryFrom32bit();
  static bool IsUsing64bitRegistryFrom32bit();

  // Reads leave `value` alone unless they succeed. With `create`, a missing
  // value is written with what `value` holds (the caller's default).
  static bool GetValue(std::string& value, const std::string& keyPath, const std::string& valueName, bool create);
  // A number not 0.
  static bool GetValue(bool& value, const std::string& keyPath, const std::string& valueName, bool create);
  static bool GetValue(std::int32_t& value, const std::string& keyPath, const std::string& valueName, bool create);
  static bool GetValue(std::uint32_t& value, const std::string& keyPath, const std::string& valueName, bool create);

  // Writes keep the stored type: a number over a REG_SZ is written as its
  // text, a text over a REG_DWORD must be a number.
  static bool SetValue(const std::string& value, const std::string& keyPath, const std::string& valueName);
  static bool SetValue(const char* value, const std::string& keyPath, const std::string& valueName);
  static bool SetValue(bool value, const std::string& keyPath, const std::string& valueName);
  static bool SetValue(std::int32_t value, const std::string& keyPath, const std::string& valueName);
  static bool SetValue(std::uint32_t value, const std::string& keyPath, const std::string& valueName);

  static bool DeleteValue(const std::string& keyPath, const std::string& valueName);
  // The key opens and, when a value name is given, the value exists.
  static bool DoesKeyExist(const std::string& keyPath, const std::string& valueName);
  static bool ExportToFile(const std::string& fileName, const std::string& keyPath);
  static bool ImportFromFile(const std::string& fileName, const std::string& keyPath);

  static HKEY m_keyRoot;
  static const std::string m_keyPath;

 private:
  friend class CRegistryKey;
  friend class HeldKeys;
  static HKEY OpenKey(const std::string& keyPath, bool create);
  static HKEY GetLastKey(const std::string& keyPath, bool create);
  static bool CloseKey(HKEY key);
  static bool WriteDWORD(std::uint32_t value, HKEY key, const std::string& valueName);
  static bool WriteString(const std::string& value, HKEY key, const std::string& valueName);
  template <class T>
  static bool GetNumber(T& value, const std::string& keyPath, const std::string& valueName, bool create);
  template <class T>
  static bool SetNumber(T value, const std::string& keyPath, const std::string& valueName);
};
