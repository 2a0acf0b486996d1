/*
 * Turns a provider number into the process-wide object that serves file calls. getProviderApi and
 * setApiObserver look the number up in providerFactories, whose functions call a provider class's
 * instance(), so a plug-in is loaded only when its kind is first asked for. The derived
 * constructors hand the base class either a built-in implementation or a library name; the base
 * keeps the resulting interface and, for a plug-in, the module behind it.
 */
#include "storage_io/file_services_provider.h"

#include "foundation/error.h"
#include "foundation/library_search_path.h"
#include "platform/last_error.h"
#include "platform/library_loader.h"
#include "storage_io/file_services_mode_holder.h"
#include "storage_io/local_file_services.h"
#include "storage_io/win_api_file_services.h"

namespace FileServiceProviders {

namespace {

// Plug-ins are the system's own libraries: loaded from the directory that
// LibrarySearchPath chooses, raising its load error.
HMODULE loadPlugin(const std::string& name) {
  LibrarySearchPath searchPath;
  return searchPath.loadVaultLibrary(name);
}

boost::shared_ptr<VaultStorageApi::FileServicesIf> makeLocal() {
  return boost::shared_ptr<VaultStorageApi::FileServicesIf>(new VaultStorageApi::LocalFileServices());
}

template <class Provider>
FileServicesProvider& accessor() {
  return Provider::instance();
}

}  // namespace

FileServicesProvider::FileServicesProvider(const boost::shared_ptr<VaultStorageApi::FileServicesIf>& api)
    : api_(api) {}

FileServicesProvider::FileServicesProvider(const std::string& libraryName, bool fallBack) {
  try {
    module = loadPlugin(libraryName);
  } catch (...) {
    // After a fall-back module is still null, so the destructor frees no library.
    if (!fallBack) throw;
    api_ = makeLocal();
    return;
  }
  FARPROC entry = platform::get_proc_address(module, "createFileServices");
  if (!entry) {
    // The library stays loaded, as a failed provider leaves it.
    throw std::runtime_error(VaultUtilities::formatMessage("Factory method has not been found in '%s' : (%d)",
                                                           libraryName.c_str(), static_cast<int>(GetLastError())));
  }
  api_.reset(reinterpret_cast<CreateFileServicesFunction>(entry)());
}

FileServicesProvider::~FileServicesProvider() {
  // The object's code lives in the module, so this reference has to go before the library is
  // unloaded; the automatic destruction of api_ comes only after this body.
  api_.reset();
  if (module) platform::free_library(module);
  module = nullptr;
}

LocalFileServicesProvider::LocalFileServicesProvider() : FileServicesProvider(makeLocal()) {}

UNCFileServicesProvider::UNCFileServicesProvider() : FileServicesProvider("Zimbrel.dll", true) {}

WinApiFileServicesProvider::WinApiFileServicesProvider()
    : FileServicesProvider(
          boost::shared_ptr<VaultStorageApi::FileServicesIf>(new VaultStorageApi::WinApiFileServices())) {}

// The mode is read while the provider is being made, so a later change of mode does not alter this
// choice.
WobriskProvider::WobriskProvider()
    : FileServicesProvider("Wobrisk.dll", FileServicesModeHolder::instance().mode != 4) {}

NephtorProvider::NephtorProvider() : FileServicesProvider("Nephtor.dll", true) {}

const std::map<int, ProviderFactory> providerFactories = {
    {1, &accessor<LocalFileServicesProvider>}, {2, &accessor<UNCFileServicesProvider>},
    {3, &accessor<WinApiFileServicesProvider>}, {4, &accessor<WobriskProvider>},
    {5, &accessor<NephtorProvider>},
};

boost::shared_ptr<VaultStorageApi::FileServicesIf> getProviderApi(int kind) {
  // One unsigned comparison covers both bounds: 1 to 5 become 0 to 4, 6 becomes 5, and 0 or -1
  // wrap round to huge values, so all three of those turn into 3.
  if (static_cast<unsigned>(kind) - 1u > 4u) kind = 3;
  return providerFactories.at(kind)().api();
}

void setApiObserver(int mode, const VaultStorageApi::ApiObserver& observer) {
  if (mode == 0) {
    for (const auto& entry : providerFactories) entry.second().setApiObserver(observer);
    return;
  }
  auto found = providerFactories.find(mode);
  if (found != providerFactories.end()) found->second().setApiObserver(observer);
}

}  // namespace FileServiceProviders
