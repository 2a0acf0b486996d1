/*
 * Serves COM clients the library's creatable classes. The four exports forward to one module
 * object, which looks a CLSID up in a fixed table and hands out a class factory for it. The
 * factory makes the object through the table's creator function and gives it the same live count
 * that the factory itself is counted in. That shared count decides whether the library may be
 * unloaded.
 */
#include "account_component/nuv_account_manager_module.h"

#include <new>

#include "account_component/account.h"
#include "account_component/billing_code.h"
#include "account_component/class_registration.h"
#include "account_component/computer.h"
#include "account_component/customer.h"
#include "account_component/location.h"
#include "account_component/manager.h"
#include "account_component/tolvern_types.h"
#include "account_component/user.h"
#include "account_component/vault.h"
#include "account_component/vault_connection.h"
#include "platform/library_loader.h"

namespace Tolvern {
namespace {

typedef IDispatch* (*Creator)(platform::ModuleCount* module);

template <class T>
IDispatch* make(platform::ModuleCount* module) {
  // Allocation and constructor exceptions pass through here; CreateInstance turns them into
  // HRESULTs.
  return new T(module);
}

// The class table: each creatable class and what makes it. Classes whose
// members are still to come are their generated surfaces.
struct Creatable {
  const platform::ClassDescription* cls;
  Creator create;
};
// getClassObject scans this table in order, so a class becomes creatable by gaining a row here.
const Creatable kCreatable[] = {
    {&kClass_CManager, make<CManager>},
    {&kClass_CVaultConnection, make<CVaultConnection>},
    {&kClass_CCustomer, make<CCustomer>},
    {&kClass_CLocation, make<CLocation>},
    {&kClass_CBillingCode, make<CBillingCode>},
    {&kClass_CAccount, make<CAccount>},
    {&kClass_CUser, make<CUser>},
    {&kClass_CComputer, make<CComputer>},
    {&kClass_CVault, make<CVault>},
    {&kClass_CTask, make<CTaskSurface>},
    {&kClass_CTaskPath, make<CTaskPathSurface>},
    {&kClass_CSafeset, make<CSafesetSurface>},
    {&kClass_CProcess, make<CProcessSurface>},
    {&kClass_CStorageLocation, make<CStorageLocationSurface>},
    {&kClass_CReplicationSatelliteConfig, make<CReplicationSatelliteConfigSurface>},
};

class ClassFactory final : public platform::SimpleObject<IClassFactory, &IID_IClassFactory> {
 public:
  // The factory counts itself as live, so the library stays loaded while a client holds nothing
  // but a factory.
  ClassFactory(Creator create, platform::ModuleCount& live) : create_(create), live_(live) { live_.lock(); }
  ~ClassFactory() override { live_.unlock(); }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IDispatch* made = nullptr;
    try {
      made = create_(&live_);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
    // The new object starts with one reference, held here. A successful QueryInterface adds the
    // caller's, and Release brings 2 back to 1. After a failed one, Release goes from 1 to 0 and
    // destroys the object.
    const HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    // The count belongs to the module, so a lock outlives the factory it was taken through and can
    // be undone through another.
    if (lock) {
      live_.lock();
    } else {
      live_.unlock();
    }
    return S_OK;
  }

 private:
  Creator create_;
  platform::ModuleCount& live_;
};

}  // namespace

CNuvAccountManagerModule& CNuvAccountManagerModule::instance() {
  // Its one member is an atomic count, which static destruction leaves
  // usable for objects that outlive it; unloading the library frees it.
  static CNuvAccountManagerModule module;
  return module;
}

HRESULT CNuvAccountManagerModule::canUnloadNow() const { return live_.count() == 0 ? S_OK : S_FALSE; }

HRESULT CNuvAccountManagerModule::getClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  for (const Creatable& c : kCreatable) {
    if (c.cls->clsid != clsid) continue;
    // No try block surrounds this call, so the nothrow form reports lack of memory as null instead
    // of throwing out of the export.
    ClassFactory* factory = new (std::nothrow) ClassFactory(c.create, live_);
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

std::string CNuvAccountManagerModule::modulePath() const {
  // The address of an export lies inside this library, so the path found is the library's and not
  // the host program's.
  return platform::module_path(reinterpret_cast<const void*>(&DllGetClassObject));
}

HRESULT CNuvAccountManagerModule::registerServer() {
  const std::string path = modulePath();
  // Stops before anything is registered under an empty path.
  if (path.empty()) return SELFREG_E_CLASS;
  return registerLibrary(kLibrary_Tolvern, path);
}

HRESULT CNuvAccountManagerModule::unregisterServer() { return unregisterLibrary(kLibrary_Tolvern); }

}  // namespace Tolvern

HRESULT DllCanUnloadNow() { return Tolvern::CNuvAccountManagerModule::instance().canUnloadNow(); }

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return Tolvern::CNuvAccountManagerModule::instance().getClassObject(clsid, riid, object);
}

HRESULT DllRegisterServer() { return Tolvern::CNuvAccountManagerModule::instance().registerServer(); }

HRESULT DllUnregisterServer() { return Tolvern::CNuvAccountManagerModule::instance().unregisterServer(); }
