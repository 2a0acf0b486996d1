#pragma once
// The providers of the file services, one per kind and process, made on
// first use: the local (1) and plain Win32 (3) providers built in; UNC
// shares (2, "Zimbrel.dll"), error injection (4, "Wobrisk.dll") and cloud
// storage (5, "Nephtor.dll") from plug-ins loaded by name, whose exported
// "createFileServices" makes the provider's interface object. A plug-in
// that cannot be loaded is stood in for by the local provider (the
// error-test one not while the process mode is 4); one without the export
// fails.

#include <map>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "foundation/static_singleton.h"
#include "platform/win_types.h"
#include "storage_io/file_services_if.h"

// The plug-ins' entry point.
extern "C" typedef VaultStorageApi::FileServicesIf* (*CreateFileServicesFunction)();

namespace FileServiceProviders {

class FileServicesProvider {
 public:
  // A built-in provider around `api`.
  explicit FileServicesProvider(const boost::shared_ptr<VaultStorageApi::FileServicesIf>& api);
  // A plug-in provider: loads `libraryName`; when it cannot be loaded and
  // `fallBack` holds, serves with the local implementation.
  FileServicesProvider(const std::string& libraryName, bool fallBack);
  FileServicesProvider(const FileServicesProvider&) = delete;
  FileServicesProvider& operator=(const FileServicesProvider&) = delete;
  virtual ~FileServicesProvider();

  boost::shared_ptr<VaultStorageApi::FileServicesIf> api() const { return api_; }
  void setApiObserver(const VaultStorageApi::ApiObserver& observer) { api_->setApiObserver(observer); }

 private:
  HMODULE module = nullptr;
  boost::shared_ptr<VaultStorageApi::FileServicesIf> api_;
};

class LocalFileServicesProvider : public FileServicesProvider,
                                  public StaticSingleton::CStaticSingleton<LocalFileServicesProvider> {
 public:
  LocalFileServicesProvider();
};

class UNCFileServicesProvider : public FileServicesProvider,
                                public StaticSingleton::CStaticSingleton<UNCFileServicesProvider> {
 public:
  UNCFileServicesProvider();
};

class WinApiFileServicesProvider : public FileServicesProvider,
                                   public StaticSingleton::CStaticSingleton<WinApiFileServicesProvider> {
 public:
  WinApiFileServicesProvider();
};

class WobriskProvider : public FileServicesProvider, public StaticSingleton::CStaticSingleton<WobriskProvider> {
 public:
  WobriskProvider();
};

class NephtorProvider : public FileServicesProvider, public StaticSingleton::CStaticSingleton<NephtorProvider> {
 public:
  NephtorProvider();
};

typedef boost::function<FileServicesProvider&()> ProviderFactory;

// Kinds 1 to 5 and their providers' accessors; filled while the library loads.
extern const std::map<int, ProviderFactory> providerFactories;

// The interface of the provider of `kind`; kinds outside 1 to 5 are 3.
boost::shared_ptr<VaultStorageApi::FileServicesIf> getProviderApi(int kind);

// Gives `observer` to every provider (mode 0, in kind order) or to the one
// of kind `mode` (1 to 5), creating them; other modes do nothing.
void setApiObserver(int mode, const VaultStorageApi::ApiObserver& observer);

}  // namespace FileServiceProviders
