#pragma once
// Type information as data: a library's classes, interfaces and members
// with their DISPIDs and parameter types, as the build generates them from
// a type-information file (cmake/generate_type_information.py). The
// generic IDispatch (type_dispatch.h) calls members through these tables.

#include <cstddef>
#include <cstdint>

#include "platform/dispatch.h"

namespace platform {

constexpr std::uint8_t kParamOut = 1;
constexpr std::uint8_t kParamRetval = 2;

struct ParamDescription {
  const char* name;
  // The form the value takes through Invoke: VT_I4 for an enum, VT_ARRAY |
  // VT_I4 for a record of 32-bit fields, VT_VARIANT for a VARIANT.
  VARTYPE vt;
  std::uint8_t flags;  // kParamOut, kParamOut | kParamRetval, or 0 for [in]
  // For a record: the number of fields, which its array must hold exactly.
  std::uint16_t elements;
};

enum class MemberKind : std::uint8_t { kMethod, kGet, kPut };

// Calls one member through the vtable of `self`: `args` holds every
// parameter in declaration order in its Invoke form; an [out] parameter's
// slot receives the value, which the caller then owns.
typedef HRESULT (*MemberThunk)(IDispatch* self, VARIANT* args);

struct MemberDescription {
  const char* name;
  DISPID dispid;
  MemberKind kind;
  bool restricted;
  const ParamDescription* params;
  std::uint16_t param_count;
  MemberThunk call;
};

struct InterfaceDescription {
  const char* name;
  GUID iid;
  const InterfaceDescription* base;  // null when the base is IDispatch
  const MemberDescription* members;  // in slot order
  std::uint16_t member_count;
};

struct LibraryDescription;

struct ClassDescription {
  const char* name;
  GUID clsid;
  const char* prog_id;  // null for a class that is not registered
  const char* version_independent_prog_id;
  const char* friendly_name;
  const InterfaceDescription* const* interfaces;  // the default one first
  std::uint16_t interface_count;
  bool aggregatable;
  const LibraryDescription* library;
};

struct LibraryDescription {
  const char* name;
  GUID libid;
  WORD major;
  WORD minor;
  LCID lcid;
  const char* help;
  const ClassDescription* const* classes;
  std::size_t class_count;
};

}  // namespace platform
