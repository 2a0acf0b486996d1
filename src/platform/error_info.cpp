/*
 * Keeps one error object per thread and provides the object that fills it. A caller creates an
 * ErrorObject, sets its fields through ICreateErrorInfo, asks the same object for IErrorInfo and
 * puts that in the thread's slot; set_error_info does all of this in one call. The slot owns one
 * reference, which passes to whoever reads it.
 */
#include "platform/error_info.h"

#include <new>

#include "platform/com_object.h"

namespace {

class ErrorObject final : public platform::SimpleObject<IErrorInfo, &IID_IErrorInfo>, public ICreateErrorInfo {
  typedef platform::SimpleObject<IErrorInfo, &IID_IErrorInfo> Base;

 public:
  ~ErrorObject() override {
    SysFreeString(source_);
    SysFreeString(description_);
    SysFreeString(help_file_);
  }

  // Both bases declare the IUnknown methods; forwarding them to Base gives the object a single
  // reference count whichever interface is used.
  HRESULT QueryInterface(REFIID riid, void** object) override { return Base::QueryInterface(riid, object); }
  ULONG AddRef() override { return Base::AddRef(); }
  ULONG Release() override { return Base::Release(); }

  HRESULT GetGUID(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    *guid = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* source) override { return copy_out(source_, source); }
  HRESULT GetDescription(BSTR* description) override { return copy_out(description_, description); }
  HRESULT GetHelpFile(BSTR* help_file) override { return copy_out(help_file_, help_file); }
  HRESULT GetHelpContext(DWORD* help_context) override {
    if (!help_context) return E_INVALIDARG;
    *help_context = help_context_;
    return S_OK;
  }

  HRESULT SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR source) override { return copy_in(source, source_); }
  HRESULT SetDescription(LPOLESTR description) override { return copy_in(description, description_); }
  HRESULT SetHelpFile(LPOLESTR help_file) override { return copy_in(help_file, help_file_); }
  HRESULT SetHelpContext(DWORD help_context) override {
    help_context_ = help_context;
    return S_OK;
  }

 private:
  // The caller owns the copy and must free it. A field that was never set comes out as null with
  // S_OK, so null means out of memory only when there was text to copy.
  static HRESULT copy_out(BSTR from, BSTR* to) {
    if (!to) return E_INVALIDARG;
    *to = from ? SysAllocStringLen(from, SysStringLen(from)) : nullptr;
    return from && !*to ? E_OUTOFMEMORY : S_OK;
  }
  static HRESULT copy_in(LPOLESTR from, BSTR& to) {
    return SysReAllocString(&to, from ? from : u"") ? S_OK : E_OUTOFMEMORY;
  }

  void* Answer(REFIID riid) override {
    // ICreateErrorInfo is the second base and has its own address within the object; without the
    // cast, the void* would point at the wrong method table.
    return riid == IID_ICreateErrorInfo ? static_cast<ICreateErrorInfo*>(this) : nullptr;
  }

  GUID guid_;
  BSTR source_ = nullptr;
  BSTR description_ = nullptr;
  BSTR help_file_ = nullptr;
  DWORD help_context_ = 0;
};

// The thread's slot; what it holds is released when the thread ends.
struct Slot {
  IErrorInfo* info = nullptr;
  ~Slot() {
    if (info) info->Release();
  }
};
thread_local Slot t_slot;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = new (std::nothrow) ErrorObject;
  return *info ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  // The new object is referenced before the old one is released, so setting the object already in
  // the slot does not destroy it.
  if (info) info->AddRef();
  IErrorInfo* old = t_slot.info;
  t_slot.info = info;
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = t_slot.info;
  // No AddRef or Release here: the slot's reference becomes the caller's, who must release it.
  t_slot.info = nullptr;
  return *info ? S_OK : S_FALSE;
}

namespace platform {

HRESULT set_error_info(REFGUID guid, const std::string& source, const std::string& description) {
  ICreateErrorInfo* create = nullptr;
  HRESULT hr = CreateErrorInfo(&create);
  if (FAILED(hr)) return hr;
  const std::u16string source16 = utf16_from_utf8(source);
  const std::u16string description16 = utf16_from_utf8(description);
  create->SetGUID(guid);
  hr = create->SetSource(const_cast<LPOLESTR>(source16.c_str()));
  if (SUCCEEDED(hr)) hr = create->SetDescription(const_cast<LPOLESTR>(description16.c_str()));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(hr)) hr = create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  // On an earlier failure the slot keeps its previous content. On success SetErrorInfo takes its
  // own reference, so both local ones are released and the slot's remains.
  if (SUCCEEDED(hr)) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return hr;
}

}  // namespace platform
