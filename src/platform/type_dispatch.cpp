/*
 * Calls interface members by name or DISPID through static description tables. A name becomes a
 * DISPID in dispatch_ids_of_names; dispatch_invoke then finds the member by id and call flags,
 * matches the caller's arguments to its parameters, converts them into VARIANT slots of its own
 * and runs the member's thunk. Results move to the caller only once the thunk has succeeded; a
 * failure is reported through EXCEPINFO instead. TypeInfoObject presents the same tables as
 * ITypeInfo and forwards lookups and calls to these functions. It keeps bare pointers to the
 * tables, which must outlive it.
 */
#include "platform/type_dispatch.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/com_object.h"
#include "platform/error_info.h"
#include "platform/safe_array.h"

namespace platform {
namespace {

// Ignores case for ASCII letters only; a character outside ASCII never matches. If one name ends
// first, its null differs from the other's letter, so neither is read past its end.
bool same_name(const OLECHAR* asked, const char* name) {
  for (;; ++asked, ++name) {
    const char16_t a = *asked;
    const char b = *name;
    if (a >= 0x80) return false;
    const char la = static_cast<char>(a >= 'A' && a <= 'Z' ? a + 32 : a);
    const char lb = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    if (la != lb) return false;
    if (!b) return true;
  }
}

// A property's get and put may share one DISPID, and the flags tell them apart. Flags that combine
// method and get accept either kind.
bool answers(const MemberDescription& m, WORD flags) {
  switch (m.kind) {
    case MemberKind::kMethod:
      return flags & DISPATCH_METHOD;
    case MemberKind::kGet:
      return flags & DISPATCH_PROPERTYGET;
    case MemberKind::kPut:
      return flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  }
  return false;
}

// Hands an [out] value to the caller's reference, freeing what it held.
void store_out(VARIANT& value, VARIANT& target, VARTYPE vt) {
  if (target.vt == (VT_BYREF | VT_VARIANT)) {
    VariantClear(target.pvarVal);
    *target.pvarVal = value;
  } else {
    // The reference points at a bare value, not a VARIANT. Its bytes are wrapped in a temporary
    // VARIANT so that VariantClear can free an old string or release an old interface before the
    // new bytes go in.
    const std::size_t size = vartype_size(vt);
    VARIANT old;
    VariantInit(&old);
    old.vt = vt;
    std::memcpy(&old.llVal, target.byref, size);
    VariantClear(&old);
    std::memcpy(target.byref, &value.llVal, size);
  }
  // Ownership has moved to the caller; without this reset the destructor of Arguments would free
  // the value a second time.
  VariantInit(&value);
}

void fill_exception(EXCEPINFO* exception, HRESULT hr) {
  std::memset(exception, 0, sizeof *exception);
  exception->scode = hr;
  IErrorInfo* info = nullptr;
  // Without an error object for this thread the caller gets only scode; the other fields stay
  // zero.
  if (GetErrorInfo(0, &info) != S_OK) return;
  info->GetSource(&exception->bstrSource);
  info->GetDescription(&exception->bstrDescription);
  info->GetHelpFile(&exception->bstrHelpFile);
  info->GetHelpContext(&exception->dwHelpContext);
  info->Release();
}

// The arguments of one call, cleared whatever happens; the common short
// lists stay on the stack, as a call by name should cost little more than
// the call itself.
template <typename T>
class Slots {
 public:
  // Up to 8 elements live in inline_, more on the heap. heap_ must be declared before data_, whose
  // initializer reads it. As data_ may point into this same object, a Slots has to stay where it
  // was built.
  Slots(std::size_t n, const T& initial)
      : heap_(n > kInline ? new T[n] : nullptr), data_(heap_ ? heap_.get() : inline_) {
    for (std::size_t i = 0; i < n; ++i) data_[i] = initial;
  }
  T& operator[](std::size_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  static constexpr std::size_t kInline = 8;
  T inline_[kInline];
  std::unique_ptr<T[]> heap_;
  T* data_;
};

struct Arguments {
  explicit Arguments(std::size_t n) : count(n), values(n, empty()) {}
  // Runs on every return from dispatch_invoke, so arguments already converted are freed when a
  // later one is refused.
  ~Arguments() {
    for (std::size_t i = 0; i < count; ++i) VariantClear(&values[i]);
  }
  static VARIANT empty() {
    VARIANT v;
    VariantInit(&v);
    return v;
  }
  std::size_t count;
  Slots<VARIANT> values;
};

HRESULT coerce_in(const ParamDescription& p, const VARIANT& given, VARIANT& slot) {
  if (p.vt == VT_VARIANT) return VariantCopyInd(&slot, &given);
  HRESULT hr = VariantChangeType(&slot, &given, 0, p.vt);
  if (FAILED(hr)) return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
  if (p.elements) {
    LONG low = 0, high = -1;
    // A record must arrive as a one-dimensional array of exactly the expected length, whatever its
    // lower bound: bounds 0 and 3 give 3 - 0 + 1 = 4 elements. The sum is done in 64 bits because
    // extreme bounds would overflow a LONG.
    if (!slot.parray || SafeArrayGetDim(slot.parray) != 1 || FAILED(SafeArrayGetLBound(slot.parray, 1, &low)) ||
        FAILED(SafeArrayGetUBound(slot.parray, 1, &high)) || std::int64_t{high} - low + 1 != p.elements) {
      return DISP_E_TYPEMISMATCH;
    }
  }
  return S_OK;
}

// Describes either an interface or a class: exactly one of iface_ and cls_ is set, and the methods
// branch on which.
class TypeInfoObject final : public SimpleObject<ITypeInfo, &IID_ITypeInfo> {
 public:
  explicit TypeInfoObject(const InterfaceDescription* iface) : iface_(iface) {}
  explicit TypeInfoObject(const ClassDescription* cls) : cls_(cls) {}

  HRESULT GetTypeAttr(TYPEATTR** attr) override {
    if (!attr) return E_POINTER;
    TYPEATTR* a = new (std::nothrow) TYPEATTR{};
    if (!a) return E_OUTOFMEMORY;
    if (iface_) {
      a->guid = iface_->iid;
      a->typekind = TKIND_DISPATCH;
      a->cFuncs = iface_->member_count;
      a->cImplTypes = 1;
      // IUnknown's three slots and IDispatch's four come first, then the members of the whole base
      // chain. Two own members over a base with three make 12 slots, 96 bytes with 8-byte
      // pointers. cFuncs counts only the own members.
      std::size_t slots = 7;
      for (const InterfaceDescription* i = iface_; i; i = i->base) slots += i->member_count;
      a->cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
      a->wTypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    } else {
      a->guid = cls_->clsid;
      a->typekind = TKIND_COCLASS;
      a->cImplTypes = cls_->interface_count;
      a->wTypeFlags = cls_->prog_id ? TYPEFLAG_FCANCREATE : 0;
      if (cls_->library) {
        a->lcid = cls_->library->lcid;
        a->wMajorVerNum = cls_->library->major;
        a->wMinorVerNum = cls_->library->minor;
      }
    }
    *attr = a;
    return S_OK;
  }
  void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }

  // The reference is just the index, so it means something only to the object that gave it out.
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
    if (!ref) return E_POINTER;
    if (index >= implemented()) return TYPE_E_ELEMENTNOTFOUND;
    *ref = index;
    return S_OK;
  }
  HRESULT GetImplTypeFlags(UINT index, INT* flags) override {
    if (!flags) return E_POINTER;
    if (index >= implemented()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = cls_ && index == 0 ? IMPLTYPEFLAG_FDEFAULT : 0;
    return S_OK;
  }
  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (ref >= implemented()) return TYPE_E_ELEMENTNOTFOUND;
    const InterfaceDescription* target = iface_ ? iface_->base : cls_->interfaces[ref];
    *info = new (std::nothrow) TypeInfoObject(target);
    return *info ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    return dispatch_ids_of_names(dispatched(), IID_NULL, names, count, ids);
  }
  HRESULT Invoke(void* instance, MEMBERID member, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                 UINT* arg_error) override {
    if (!instance) return E_INVALIDARG;
    // The cast from void* adjusts nothing, so instance must already be an IDispatch pointer.
    return dispatch_invoke(dispatched(), static_cast<IDispatch*>(instance), member, IID_NULL, flags, params, result,
                           exception, arg_error);
  }

  HRESULT GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc, DWORD* help_context, BSTR* help_file) override {
    const char* found = nullptr;
    const char* help = nullptr;
    if (member == MEMBERID_NIL) {
      found = iface_ ? iface_->name : cls_->name;
      if (cls_ && cls_->library) help = cls_->library->help;
    } else {
      // The flags 0xF cover method, get, put and put by reference, so a member of any kind is
      // found.
      const MemberDescription* m = find_member(dispatched(), member, 0xF);
      if (!m) return TYPE_E_ELEMENTNOTFOUND;
      found = m->name;
    }
    if (name && !(*name = bstr_from_utf8(found))) return E_OUTOFMEMORY;
    if (doc) *doc = help ? bstr_from_utf8(help) : nullptr;
    if (help_context) *help_context = 0;
    if (help_file) *help_file = nullptr;
    return S_OK;
  }

 private:
  UINT implemented() const { return iface_ ? (iface_->base ? 1 : 0) : cls_->interface_count; }
  // A class answers through its default interface and so needs at least one in its table.
  const InterfaceDescription& dispatched() const { return iface_ ? *iface_ : *cls_->interfaces[0]; }

  const InterfaceDescription* iface_ = nullptr;
  const ClassDescription* cls_ = nullptr;
};

}  // namespace

// Searches the interface before its bases, so a member of its own wins over an inherited one with
// the same id.
const MemberDescription* find_member(const InterfaceDescription& iface, DISPID id, WORD flags) {
  for (const InterfaceDescription* i = &iface; i; i = i->base) {
    for (std::uint16_t k = 0; k < i->member_count; ++k) {
      if (i->members[k].dispid == id && answers(i->members[k], flags)) return &i->members[k];
    }
  }
  return nullptr;
}

HRESULT dispatch_ids_of_names(const InterfaceDescription& iface, REFIID riid, LPOLESTR* names, UINT count,
                              DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return E_INVALIDARG;
  // Set first, so that names left unresolved are marked even when the call fails.
  for (UINT k = 0; k < count; ++k) ids[k] = DISPID_UNKNOWN;
  const MemberDescription* member = nullptr;
  for (const InterfaceDescription* i = &iface; i && !member && names[0]; i = i->base) {
    for (std::uint16_t k = 0; k < i->member_count && !member; ++k) {
      if (same_name(names[0], i->members[k].name)) member = &i->members[k];
    }
  }
  if (!member) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  HRESULT hr = S_OK;
  // Parameter names give their positions, as named arguments use them.
  for (UINT k = 1; k < count; ++k) {
    for (std::uint16_t p = 0; p < member->param_count && names[k]; ++p) {
      // The return value is skipped, as no argument can be passed for it.
      if (!(member->params[p].flags & kParamRetval) && same_name(names[k], member->params[p].name)) ids[k] = p;
    }
    if (ids[k] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT dispatch_invoke(const InterfaceDescription& iface, IDispatch* self, DISPID member, REFIID riid, WORD flags,
                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* arg_error) {
  if (!params || (params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs) ||
      params->cNamedArgs > params->cArgs) {
    return E_INVALIDARG;
  }
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  const MemberDescription* m = find_member(iface, member, flags);
  if (!m) return DISP_E_MEMBERNOTFOUND;

  // Which argument of rgvarg each passed parameter takes.
  Slots<int> given(m->param_count, -1);
  std::uint16_t passed = 0;
  for (std::uint16_t p = 0; p < m->param_count; ++p) passed += !(m->params[p].flags & kParamRetval);
  if (params->cArgs != passed) return DISP_E_BADPARAMCOUNT;
  const UINT positional = params->cArgs - params->cNamedArgs;
  // rgvarg holds the arguments in reverse, named ones first. With three arguments, one of them
  // named, parameters 0 and 1 take entries 2 and 1, and the named one takes entry 0. This
  // numbering needs a retval parameter to come after all passed ones.
  for (UINT k = 0; k < positional; ++k) given[k] = static_cast<int>(params->cArgs - 1 - k);
  for (UINT n = 0; n < params->cNamedArgs; ++n) {
    DISPID id = params->rgdispidNamedArgs[n];
    // A put's value is named DISPID_PROPERTYPUT and is the last parameter.
    if (m->kind == MemberKind::kPut) id = id == DISPID_PROPERTYPUT ? passed - 1 : DISPID_UNKNOWN;
    // Refuses an unknown name and a parameter that was already given.
    if (id < 0 || id >= passed || given[id] != -1) {
      if (arg_error) *arg_error = n;
      return DISP_E_PARAMNOTFOUND;
    }
    given[id] = static_cast<int>(n);
  }
  // A put takes its value only as the named argument.
  if (m->kind == MemberKind::kPut &&
      (passed == 0 || given[passed - 1] < 0 || given[passed - 1] >= static_cast<int>(params->cNamedArgs))) {
    return DISP_E_PARAMNOTFOUND;
  }

  Arguments args(m->param_count);
  for (std::uint16_t p = 0; p < m->param_count; ++p) {
    const ParamDescription& desc = m->params[p];
    VARIANT& slot = args.values[p];
    if (desc.flags & kParamRetval) {
      slot.vt = desc.vt == VT_VARIANT ? VARTYPE{VT_EMPTY} : desc.vt;
      continue;
    }
    // given[p] is set here: the argument count equals the passed parameters and no parameter was
    // filled twice.
    VARIANT& arg = params->rgvarg[given[p]];
    HRESULT hr = S_OK;
    if (desc.flags & kParamOut) {
      // An out value is not converted: the reference must have the exact type or point to a
      // VARIANT.
      if (arg.vt != (VT_BYREF | desc.vt) && arg.vt != (VT_BYREF | VT_VARIANT)) {
        hr = DISP_E_TYPEMISMATCH;
      } else if (!arg.byref) {
        return E_POINTER;
      } else {
        slot.vt = desc.vt == VT_VARIANT ? VARTYPE{VT_EMPTY} : desc.vt;
      }
    } else if ((arg.vt & VT_BYREF) && !arg.byref) {
      return E_POINTER;
    } else {
      hr = coerce_in(desc, arg, slot);
    }
    if (FAILED(hr)) {
      // Reports the index in rgvarg, not the parameter's position: the first of three positional
      // arguments is 2.
      if (arg_error) *arg_error = static_cast<UINT>(given[p]);
      return hr;
    }
  }

  const HRESULT hr = m->call(self, args.values.data());
  // No out value is stored on failure; the thunk's own code reaches the caller only in scode.
  if (FAILED(hr)) {
    if (exception) fill_exception(exception, hr);
    return DISP_E_EXCEPTION;
  }
  for (std::uint16_t p = 0; p < m->param_count; ++p) {
    const ParamDescription& desc = m->params[p];
    if (desc.flags & kParamRetval) {
      // Overwrites result without clearing it, so the caller must not leave an owned value there.
      // When result is null the value stays in args and is freed with it.
      if (result) {
        *result = args.values[p];
        VariantInit(&args.values[p]);
      }
    } else if (desc.flags & kParamOut) {
      store_out(args.values[p], params->rgvarg[given[p]], desc.vt);
    }
  }
  return hr;
}

ITypeInfo* new_interface_type_info(const InterfaceDescription& iface) {
  return new (std::nothrow) TypeInfoObject(&iface);
}

ITypeInfo* new_class_type_info(const ClassDescription& cls) { return new (std::nothrow) TypeInfoObject(&cls); }

}  // namespace platform
