#pragma once
// CNuvAccountManagerModule: Tolvern's module object and its four exports.
// It holds the class table (which class each creatable CLSID makes), the
// count of live objects, class factories and server locks that
// DllCanUnloadNow reports, and the registration of the classes with their
// AppID and type library.

#include <string>

#include "platform/com_object.h"
#include "platform/type_description.h"

namespace Tolvern {

// String resource 100: the module's name.
constexpr const char kModuleName[] = "Tolvern";

class CNuvAccountManagerModule {
 public:
  static CNuvAccountManagerModule& instance();

  platform::ModuleCount& liveCount() { return live_; }
  // S_OK when no object, class factory or server lock lives, else S_FALSE.
  HRESULT canUnloadNow() const;
  // CLASS_E_CLASSNOTAVAILABLE for a class that is not creatable.
  HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** object);
  HRESULT registerServer();
  HRESULT unregisterServer();
  // The absolute path of this library, as registration writes it.
  std::string modulePath() const;

 private:
  platform::ModuleCount live_;
};

}  // namespace Tolvern

extern "C" {
HRESULT DllCanUnloadNow();
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object);
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
}
