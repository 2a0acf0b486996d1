#pragma once
// Scoped access to a settings store. A retriever chooses the store: the
// process's current accessor (CRegFactoryRetriever, kept by the factory) or
// the vault database (CDBFactoryRetriever, a new administrator interface
// that the adapter deletes). The adapter is used like a pointer to the
// store, for one call on the stack:
//
//   CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->getGlobalSetting(...)

#include <exception>

#include "config/config_accessor_factory.h"
#include "config/global_setting_interface.h"

namespace DatabaseInterfaces {
class VaultInfoFactory;
}

class GlobalSettingHelper {
 public:
  virtual ~GlobalSettingHelper();
};

class CSettingsFactoryRetriever {
 public:
  virtual ~CSettingsFactoryRetriever();
  virtual DatabaseInterfaces::GlobalSettingInterface* GetAdapter() = 0;
  virtual bool DoDestroyAdapter() = 0;
};

class CRegFactoryRetriever : public CSettingsFactoryRetriever {
 public:
  static const char* const kClassName;
  DatabaseInterfaces::GlobalSettingInterface* GetAdapter() override;
  bool DoDestroyAdapter() override { return false; }
};

// Defined beside the database interfaces, in database/db_factory_retriever.cpp.
class CDBFactoryRetriever : public CSettingsFactoryRetriever {
 public:
  static const char* const kClassName;
  CDBFactoryRetriever() = default;
  CDBFactoryRetriever(const CDBFactoryRetriever&) = delete;
  CDBFactoryRetriever& operator=(const CDBFactoryRetriever&) = delete;
  // Releases the factory; the interface it made lives on.
  ~CDBFactoryRetriever() override;
  // A new administrator interface of the vault database.
  DatabaseInterfaces::GlobalSettingInterface* GetAdapter() override;
  bool DoDestroyAdapter() override { return true; }

 private:
  DatabaseInterfaces::VaultInfoFactory* factory = nullptr;
};

namespace settings_detail {
// Logs a failure to delete the held interface (message 4099 of module 1).
void reportDestroyFailure(const char* retriever, const char* what) noexcept;
}  // namespace settings_detail

template <class Retriever>
class CGlobalSettingHelperAdapter : public GlobalSettingHelper {
 public:
  CGlobalSettingHelperAdapter() {
    Retriever retriever;
    adapter = retriever.GetAdapter();
    destroyAdapter = retriever.DoDestroyAdapter();
  }

  // The process's accessor of `type`, which also becomes its current type;
  // for either retriever.
  explicit CGlobalSettingHelperAdapter(CConfigAccessorFactory::EConfigAccessors type)
      : adapter(CConfigAccessorFactory::instance(type).createGlobalSettingInterface()), destroyAdapter(false) {}

  CGlobalSettingHelperAdapter(const CGlobalSettingHelperAdapter&) = delete;
  CGlobalSettingHelperAdapter& operator=(const CGlobalSettingHelperAdapter&) = delete;

  ~CGlobalSettingHelperAdapter() override {
    if (!destroyAdapter || !adapter) return;
    try {
      delete adapter;
    } catch (const std::exception& error) {
      settings_detail::reportDestroyFailure(Retriever::kClassName, error.what());
    } catch (...) {
      settings_detail::reportDestroyFailure(Retriever::kClassName, nullptr);
    }
  }

  DatabaseInterfaces::GlobalSettingInterface* operator->() const { return adapter; }
  DatabaseInterfaces::GlobalSettingInterface& operator*() const { return *adapter; }
  DatabaseInterfaces::GlobalSettingInterface* get() const { return adapter; }
  bool destroysAdapter() const { return destroyAdapter; }

 private:
  DatabaseInterfaces::GlobalSettingInterface* adapter;
  bool destroyAdapter;
};
