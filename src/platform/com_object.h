#pragma once
// DispatchObject: the IUnknown, IDispatch, ISupportErrorInfo and
// IProvideClassInfo of a class described by type information. `Default`
// is the class's default interface; every interface the class lists is
// that one or one of its bases, so one vtable answers them all. The
// members of the interfaces are the derived class's to implement.
//
// Objects are reference counted (the count may move on any thread) and
// delete themselves at zero. A ModuleCount, when given, counts the object
// while it lives, for the module's DllCanUnloadNow.

#include <atomic>

#include "platform/error_info.h"
#include "platform/type_dispatch.h"

namespace platform {

// The live objects and server locks of a module.
class ModuleCount {
 public:
  void lock() { ++count_; }
  void unlock() { --count_; }
  long count() const { return count_; }

 private:
  std::atomic<long> count_{0};
};

// The IUnknown of an object that implements `Interface`: it answers
// IUnknown and `*iid` (a class answering more overrides Answer), starts
// with one reference, the creator's, and deletes itself at zero.
template <class Interface, const IID* iid>
class SimpleObject : public Interface {
 public:
  SimpleObject() = default;
  SimpleObject(const SimpleObject&) = delete;
  SimpleObject& operator=(const SimpleObject&) = delete;
  virtual ~SimpleObject() = default;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = riid == IID_IUnknown || riid == *iid ? static_cast<Interface*>(this) : Answer(riid);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // The object as interface `riid`, or null; IUnknown and `*iid` are answered already.
  virtual void* Answer(REFIID) { return nullptr; }

 private:
  std::atomic<ULONG> count_{1};
};

template <class Default>
class DispatchObject : public SimpleObject<Default, &IID_IDispatch>,
                       public ISupportErrorInfo,
                       public IProvideClassInfo {
  typedef SimpleObject<Default, &IID_IDispatch> Base;

 public:
  explicit DispatchObject(const ClassDescription& cls, ModuleCount* module = nullptr) : cls_(cls), module_(module) {
    if (module_) module_->lock();
  }
  ~DispatchObject() override {
    if (module_) module_->unlock();
  }

  // One count for the object whichever of its interfaces is asked.
  HRESULT QueryInterface(REFIID riid, void** object) override { return Base::QueryInterface(riid, object); }
  ULONG AddRef() override { return Base::AddRef(); }
  ULONG Release() override { return Base::Release(); }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    *info = new_interface_type_info(default_interface());
    return *info ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return dispatch_ids_of_names(default_interface(), riid, names, count, ids);
  }
  HRESULT Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override {
    return dispatch_invoke(default_interface(), static_cast<IDispatch*>(static_cast<Default*>(this)), member, riid,
                           flags, params, result, exception, arg_error);
  }

  // Error information is promised for the default interface only.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == default_interface().iid ? S_OK : S_FALSE; }
  HRESULT GetClassInfo(ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = new_class_type_info(cls_);
    return *info ? S_OK : E_OUTOFMEMORY;
  }

  const ClassDescription& description() const { return cls_; }

 protected:
  void* Answer(REFIID riid) override {
    if (lists(riid)) return static_cast<Default*>(this);
    if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    if (riid == IID_IProvideClassInfo) return static_cast<IProvideClassInfo*>(this);
    return nullptr;
  }

 private:
  const InterfaceDescription& default_interface() const { return *cls_.interfaces[0]; }
  bool lists(REFIID riid) const {
    for (std::uint16_t k = 0; k < cls_.interface_count; ++k) {
      if (cls_.interfaces[k]->iid == riid) return true;
    }
    return false;
  }

  const ClassDescription& cls_;
  ModuleCount* module_;
};

}  // namespace platform
