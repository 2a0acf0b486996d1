#pragma once
// What DllRegisterServer writes below HKCR (HKLM\SOFTWARE\Classes in the
// registry store) and DllUnregisterServer removes: per creatable class its
// ProgID, version-independent ProgID and CLSID keys; for the module its two
// AppID keys and the type library's key. The shared parents HKCR\CLSID,
// HKCR\AppID and HKCR\TypeLib stay.

#include <string>

#include "platform/type_description.h"

namespace Tolvern {

// Registers every creatable class of `library` served by `module_path`;
// SELFREG_E_CLASS when a key or value cannot be written; in a root process,
// E_ACCESSDENIED (error information saying why and the way out) where root
// would refuse to create the classes registered so (another account could
// change the registry store).
HRESULT registerLibrary(const platform::LibraryDescription& library, const std::string& module_path);
// Removes what registerLibrary wrote; keys already gone are no failure.
HRESULT unregisterLibrary(const platform::LibraryDescription& library);

}  // namespace Tolvern
