#pragma once
// The generic IDispatch over type descriptions: names are matched without
// regard to ASCII case, arguments are coerced to the declared types and the
// member is called through its thunk. A failing member gives
// DISP_E_EXCEPTION, with its HRESULT and this thread's error information in
// the EXCEPINFO when one is given (the error information is then taken).
// Bad calls give DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT,
// DISP_E_PARAMNOTFOUND, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (with the
// index of the argument in rgvarg), E_POINTER for a null reference.

#include "platform/type_description.h"

namespace platform {

// The member of `iface` or its bases with this DISPID that answers `flags`.
const MemberDescription* find_member(const InterfaceDescription& iface, DISPID id, WORD flags);

HRESULT dispatch_ids_of_names(const InterfaceDescription& iface, REFIID riid, LPOLESTR* names, UINT count, DISPID* ids);
HRESULT dispatch_invoke(const InterfaceDescription& iface, IDispatch* self, DISPID member, REFIID riid, WORD flags,
                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* arg_error);

// New type information objects (one reference, the caller's).
ITypeInfo* new_interface_type_info(const InterfaceDescription& iface);
ITypeInfo* new_class_type_info(const ClassDescription& cls);

}  // namespace platform
