#include "foundation/settings.h"

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "config/config_accessor_factory.h"
#include "config/global_setting_helper_adapter.h"
#include "config/mem_config_accessor.h"
#include "config/registry.h"
#include "foundation/log_call.h"
#include "platform/registry.h"

namespace {

typedef CGlobalSettingHelperAdapter<CRegFactoryRetriever> Settings;

const int kConfigModule = 43;
const int kMessageOpenFailed = 4320;
const int kMessageOsError = 4101;

REGSAM viewFlag() { return CRegistry::IsUsing64bitRegistryFrom32bit() ? KEY_WOW64_64KEY : 0; }

void reportFailure(const std::string& what, LONG error) {
  log_show(nullptr, kConfigModule, kMessageOpenFailed, what);
  log_sys(nullptr, kConfigModule, kMessageOsError, static_cast<unsigned>(error));
}

// Closes a key on every way out.
struct OpenKey {
  HKEY key = nullptr;
  ~OpenKey() {
    if (key) RegCloseKey(key);
  }
};

}  // namespace

namespace {

// Settings, kept per thread with the default they were asked with and
// the mark of the store they were read from: read again while nothing
// changed there, a setting is answered from here, without allocation or
// system call. Every log line asks for one. The registry store's mark
// holds while nothing changed in the store (and within its trust interval);
// the shared-memory copy's while the block's change count stays the same.
class ReadMark {
 public:
  // Now, for the process's current store; taken before the read, so a
  // change meanwhile is not kept.
  ReadMark() {
    CConfigAccessorFactory& factory = CConfigAccessorFactory::instance();
    if (factory.GetDefaultAccessorType() == CConfigAccessorFactory::RegistryAccessor) {
      registry_.emplace();
    } else if ((shared_ = dynamic_cast<CMemConfigAccessor*>(
                    factory.GetConfigAccessor(CConfigAccessorFactory::SharedMemoryAccessor)))) {
      count_ = shared_->changeCount();
    }
  }
  bool holds() const {
    const bool registry = readingTheRegistry();
    if (registry_) return registry && registry_->holds();
    return shared_ && !registry && shared_->changeCount() == count_;
  }

 private:
  static bool readingTheRegistry() {
    return CConfigAccessorFactory::instance().GetDefaultAccessorType() == CConfigAccessorFactory::RegistryAccessor;
  }

  std::optional<platform::RegistryReadMark> registry_;
  CMemConfigAccessor* shared_ = nullptr;  // the factory keeps it for the process's life
  std::uint32_t count_ = 0;
};

template <class T>
struct Remembered {
  ReadMark mark;
  T fallback;
  T value;
};
template <class T>
using Memory = std::map<std::string, Remembered<T>, std::less<>>;

template <class T, class Fallback>
bool recall(const Memory<T>& memory, const char* name, const Fallback& fallback, T& value) {
  auto it = memory.find(name);
  if (it == memory.end() || it->second.fallback != fallback || !it->second.mark.holds()) return false;
  value = it->second.value;
  return true;
}

template <class T, class Read>
void readRemembering(Memory<T>& memory, const char* name, const T& fallback, T& value, Read read) {
  ReadMark mark;  // before the read: a change meanwhile is not kept
  read();
  memory.insert_or_assign(name, Remembered<T>{std::move(mark), fallback, value});
}

// exit() ends the main thread's thread_local objects before it runs the
// exit handlers, which may still ask for settings: once the memories of a
// thread are gone, its reads go to the store. The flag, trivially
// destroyed, stays readable to the thread's very end.
thread_local bool t_memoriesGone = false;

template <class T>
struct ThreadMemory {
  Memory<T> memory;
  ~ThreadMemory() { t_memoriesGone = true; }
};

}  // namespace

void readGlobalSetting(const std::string& name, std::int32_t& value, std::int32_t defaultValue) {
  Settings()->getGlobalSetting(name, value, defaultValue);
}

int sys_getconfignum(const char* name, unsigned int* value, unsigned int defaultValue) {
  const std::int32_t fallback = static_cast<std::int32_t>(defaultValue);
  std::int32_t number = 0;
  auto read = [&] { Settings()->getGlobalSetting(name, number, fallback); };
  if (!name || t_memoriesGone) {
    read();
  } else {
    thread_local ThreadMemory<std::int32_t> numbers;
    if (!recall(numbers.memory, name, fallback, number)) readRemembering(numbers.memory, name, fallback, number, read);
  }
  *value = static_cast<unsigned int>(number);
  return 1;
}

int sys_getconfigstr(const char* name, std::string& value, const char* defaultValue) {
  const char* fallback = defaultValue ? defaultValue : "";
  auto read = [&] { Settings()->getGlobalSetting(name, value, std::string(fallback)); };
  if (!name || t_memoriesGone) {
    read();
  } else {
    thread_local ThreadMemory<std::string> texts;
    if (!recall(texts.memory, name, fallback, value)) readRemembering(texts.memory, name, std::string(fallback), value, read);
  }
  return 1;
}

int sys_setconfignum(const char* name, unsigned int value) {
  Settings()->updateGlobalSetting(name, static_cast<std::int32_t>(value));
  return 1;
}

int sys_setconfigstr(const char* name, const char* value) {
  Settings()->updateGlobalSetting(name, std::string(value ? value : ""));
  return 1;
}

int _ReadRegVal(const char* keyPath, const char* valueName, std::uint32_t* type, unsigned char*& data) {
  OpenKey key;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE | viewFlag(), &key.key);
  if (result != ERROR_SUCCESS) {
    key.key = nullptr;
    if (result == ERROR_FILE_NOT_FOUND) return 0;
    reportFailure(keyPath ? keyPath : "", result);
    return -1;
  }
  delete[] data;
  data = nullptr;
  DWORD size = 0;
  result = RegQueryValueExA(key.key, valueName, nullptr, type, nullptr, &size);
  if (result == ERROR_FILE_NOT_FOUND) return 0;
  if (result != ERROR_SUCCESS) {
    reportFailure(std::string(keyPath ? keyPath : "") + "\\" + (valueName ? valueName : ""), result);
    return -1;
  }
  data = new unsigned char[size + 1]();
  result = RegQueryValueExA(key.key, valueName, nullptr, type, data, &size);
  if (result != ERROR_SUCCESS) {
    log_sys(nullptr, kConfigModule, kMessageOsError, static_cast<unsigned>(result));
    return -1;
  }
  return static_cast<int>(size);
}

int _WriteRegVal(const char* keyPath, const char* valueName, std::uint32_t type, const unsigned char* data,
                 std::uint32_t size) {
  OpenKey key;
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_WRITE | viewFlag(), nullptr, &key.key, nullptr);
  if (result != ERROR_SUCCESS) {
    key.key = nullptr;
    reportFailure(keyPath ? keyPath : "", result);
    return -1;
  }
  result = RegSetValueExA(key.key, valueName, 0, type, data, size);
  if (result != ERROR_SUCCESS) {
    reportFailure(std::string(keyPath ? keyPath : "") + "\\" + (valueName ? valueName : ""), result);
    return -1;
  }
  return 1;
}
