#pragma once
// The COM runtime calls, for in-process servers only. Classes are found
// in the registry store under HKCR, which is HKLM\SOFTWARE\Classes here:
// ProgID (following CurVer) -> CLSID -> InprocServer32, an absolute path
// to the server library, which is loaded once per process and asked for
// the class factory through its exported DllGetClassObject.
// CoFreeUnusedLibraries unloads the servers whose DllCanUnloadNow answers
// S_OK. Apartments do nothing: CoInitialize and CoUninitialize succeed.

#include <string>

#include "platform/bstr.h"
#include "platform/com_base.h"

// The exports of an in-process server.
typedef HRESULT (*DllGetClassObjectFunction)(REFCLSID clsid, REFIID riid, void** object);
typedef HRESULT (*DllCanUnloadNowFunction)();
typedef HRESULT (*DllRegisterServerFunction)();

HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();

// The braced form "{...}" to a CLSID; CO_E_CLASSSTRING when malformed.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
// The braced form into `text` (39 units with the zero); 0 when too small.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);
// CO_E_CLASSSTRING for a ProgID that is not registered or names no CLSID;
// a version-independent ProgID is followed through its CurVer.
HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid);

// REGDB_E_CLASSNOTREG when the class has no InprocServer32 naming an
// absolute path to an existing file (nothing is loaded then); CO_E_ERRORINDLL
// when the library does not load or lacks DllGetClassObject. A root process
// answers E_ACCESSDENIED, its error information naming the file or folder
// and who may write it, where another account could have written the
// class's keys or the library (root_only_path.h), and loads nothing: it
// takes classes only from keys, and loads only libraries, that only root
// may change. CLSIDFromProgID answers the same for a ProgID's keys.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID riid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
void CoFreeUnusedLibraries();

namespace platform {

// HKCR's place in the store, below HKEY_LOCAL_MACHINE.
constexpr const char kClassesRoot[] = "SOFTWARE\\Classes";

// Why a root process refuses the class `clsid` as the registry store holds
// its registration now (CoGetClassObject answers E_ACCESSDENIED for it,
// whatever the library): another account could have written its key or
// led it elsewhere. Empty where root takes it, where it has no server key,
// or where this process is not root.
std::string root_class_refusal(REFCLSID clsid);

// The number of server libraries this process holds loaded (for tests).
std::size_t loaded_server_count();

}  // namespace platform
