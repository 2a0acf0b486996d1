/*
 * Turns class identifiers and ProgIDs into COM objects served by shared libraries loaded into this
 * process, with the registry naming the library of each class. A creation runs from
 * CoCreateInstance through CoGetClassObject, which reads the class's InprocServer32 value, finds
 * or loads the server under one mutex and asks its DllGetClassObject for the factory. Loaded
 * servers stay in a map keyed by path until CoFreeUnusedLibraries finds one that agrees to go. In
 * a root process a class's registry value is checked for who could have written it before it is
 * read, and a refusal comes back as E_ACCESSDENIED with error information.
 */
#include "platform/com_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"
#include "platform/error_info.h"
#include "platform/last_error.h"
#include "platform/library_loader.h"
#include "platform/registry.h"
#include "platform/root_only_path.h"
#include "platform/unique_fd.h"

namespace {

constexpr GUID make_guid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint8_t d0, std::uint8_t d1,
                         std::uint8_t d2, std::uint8_t d3, std::uint8_t d4, std::uint8_t d5, std::uint8_t d6,
                         std::uint8_t d7) {
  GUID g;
  g.Data1 = a;
  g.Data2 = b;
  g.Data3 = c;
  g.Data4[0] = d0, g.Data4[1] = d1, g.Data4[2] = d2, g.Data4[3] = d3;
  g.Data4[4] = d4, g.Data4[5] = d5, g.Data4[6] = d6, g.Data4[7] = d7;
  return g;
}

// The well-known interfaces below 0x00020400 share one tail.
constexpr GUID ole(std::uint32_t a) { return make_guid(a, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46); }

}  // namespace

// A const at namespace scope is private to its source file unless declared extern first, as
// com_base.h does for the first three; without that declaration other files could not link to
// them.
const IID IID_NULL = GUID();
const IID IID_IUnknown = ole(0x00000000);
const IID IID_IClassFactory = ole(0x00000001);
const IID IID_IDispatch = ole(0x00020400);
const IID IID_ITypeInfo = ole(0x00020401);
const IID IID_IEnumVARIANT = ole(0x00020404);
const IID IID_IErrorInfo = make_guid(0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
const IID IID_ICreateErrorInfo = make_guid(0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
const IID IID_ISupportErrorInfo = make_guid(0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
const IID IID_IProvideClassInfo = make_guid(0xB196B283, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);

namespace platform {

std::string guid_to_braced(const GUID& g) {
  // The text takes 38 characters, 32 digits, 4 dashes and 2 braces, and the terminator makes 39.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Takes digits of either case but no other layout than guid_to_braced writes. `guid` is assigned
// only after the whole text has passed, so a false answer leaves it untouched.
bool guid_from_braced(const std::string& text, GUID& guid) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
  // Positions in the whole text: the brace is at 0 and the first eight digits at 1 to 8, so the
  // first dash falls at 9. The 36 places between the braces less 4 dashes fill `nibbles` exactly.
  static const int kDashes[] = {9, 14, 19, 24};
  std::uint8_t nibbles[32];
  int n = 0;
  for (int i = 1; i < 37; ++i) {
    const char c = text[static_cast<std::size_t>(i)];
    if (i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3]) {
      if (c != '-') return false;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    nibbles[n++] = static_cast<std::uint8_t>(v);
  }
  // Joins `count` digits from index `from`, highest first: the digits 5, 4, 7, D give 0x547D.
  // Data4 takes two digits a byte, its last byte from indexes 30 and 31.
  auto field = [&](int from, int count) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  guid.Data1 = field(0, 8);
  guid.Data2 = static_cast<std::uint16_t>(field(8, 4));
  guid.Data3 = static_cast<std::uint16_t>(field(12, 4));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(field(16 + 2 * i, 2));
  return true;
}

namespace {

// Why a root process may not take `file` (a value's file of the store) as
// a class's registration: another account could have written it, or led
// its key elsewhere. Empty where only root could.
std::string untrusted_by_root(const std::string& file) {
  RootWalk walk;
  const UniqueFd fd(open_from_root(file, true, walk));
  // A file that cannot be opened counts as a reason too, so a failed check refuses the key instead
  // of passing it.
  if (fd.get() < 0) return "'" + file + "' could not be opened: " + std::strerror(errno);
  return walk.untrusted;
}

// The default value (a string) of HKCR\<sub_key>: S_OK, S_FALSE when
// missing, E_ACCESSDENIED (with this thread's error information saying
// why) where a root process finds it in the store where another account
// could have written it: what it names would choose what root loads.
// Why a root process does not take the default value of the open `key`
// (HKCR\<sub_key>); empty where it does, or this process is not root.
std::string class_key_refusal(HKEY key, const std::string& sub_key) {
  std::string file;
  if (::geteuid() != 0 || registry_value_file(key, nullptr, file) != ERROR_SUCCESS) return std::string();
  const std::string why = untrusted_by_root(file);
  if (why.empty()) return why;
  return "HKEY_CLASSES_ROOT\\" + sub_key + " is not taken by root: " + why +
         " (a root process takes a class only from registry keys that only root may change)";
}

// `value` is written only on S_OK. S_FALSE is a success code to FAILED(), so callers must compare
// with S_OK before they use the value. `caller` is the name put into the error information.
HRESULT read_class_value(const std::string& sub_key, std::string& value, const char* caller) {
  HKEY key;
  const std::string path = std::string(kClassesRoot) + "\\" + sub_key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return S_FALSE;
  if (const std::string refused = class_key_refusal(key, sub_key); !refused.empty()) {
    RegCloseKey(key);
    set_error_info(IID_NULL, caller, refused);
    return E_ACCESSDENIED;
  }
  DWORD type = 0, size = 0;
  // The first query learns the size, the second fetches the bytes; an empty value needs no second
  // call.
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size);
  std::string data(size, '\0');
  if (rc == ERROR_SUCCESS && size > 0) {
    rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
  }
  RegCloseKey(key);
  // A value of another type counts as missing. A REG_EXPAND_SZ string is returned as stored, with
  // its variables unexpanded.
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return S_FALSE;
  // The second query may have reported fewer bytes than the first; the stored terminators are then
  // stripped, as they would otherwise become part of the path or name.
  data.resize(size);
  while (!data.empty() && data.back() == '\0') data.pop_back();
  value = data;
  return S_OK;
}

// An entry in the map has a non-null get_class_object; can_unload_now may be null, and such a
// server is never unloaded by CoFreeUnusedLibraries.
struct Server {
  HMODULE module = nullptr;
  DllGetClassObjectFunction get_class_object = nullptr;
  DllCanUnloadNowFunction can_unload_now = nullptr;
};

// Held from finding a server until its DllGetClassObject has returned (a
// class factory then keeps the server loaded), so CoFreeUnusedLibraries
// cannot unload a server between the two; recursive, as a server may
// create objects of another while it makes its factory.
std::recursive_mutex g_servers_mutex;
// Callers hold g_servers_mutex while they use the returned map.
std::map<std::string, Server>& servers() {
  static auto* loaded = new std::map<std::string, Server>;  // outlives the exit handlers
  return *loaded;
}

template <typename F>
F proc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(get_proc_address(module, name));
}

// Only servers that loaded and export DllGetClassObject are remembered, so a failed load is tried
// again at the next request. The key is the path as written: two spellings of one file make two
// entries.
HRESULT server_for(const std::string& path, Server& server) {
  std::lock_guard<std::recursive_mutex> hold(g_servers_mutex);
  auto found = servers().find(path);
  if (found != servers().end()) {
    server = found->second;
    return S_OK;
  }
  Server fresh;
  fresh.module = load_library("", path);
  // A refusal by the loader is kept apart from other load failures, so that the caller gets the
  // loader's own explanation.
  if (!fresh.module && GetLastError() == ERROR_ACCESS_DENIED) {
    set_error_info(IID_NULL, "CoGetClassObject", last_loader_error());
    return E_ACCESSDENIED;
  }
  if (!fresh.module) return CO_E_ERRORINDLL;
  fresh.get_class_object = proc<DllGetClassObjectFunction>(fresh.module, "DllGetClassObject");
  fresh.can_unload_now = proc<DllCanUnloadNowFunction>(fresh.module, "DllCanUnloadNow");
  if (!fresh.get_class_object) {
    free_library(fresh.module);
    return CO_E_ERRORINDLL;
  }
  servers()[path] = fresh;
  server = fresh;
  return S_OK;
}

}  // namespace

// Asks beforehand what CoGetClassObject would meet for this class, from the same key, but returns
// the reason as text and sets no error information. A key that cannot be opened gives an empty
// answer.
std::string root_class_refusal(REFCLSID clsid) {
  const std::string sub_key = "CLSID\\" + guid_to_braced(clsid) + "\\InprocServer32";
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kClassesRoot) + "\\" + sub_key).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return std::string();
  }
  const std::string refused = class_key_refusal(key, sub_key);
  RegCloseKey(key);
  return refused;
}

std::size_t loaded_server_count() {
  std::lock_guard<std::recursive_mutex> hold(g_servers_mutex);
  return servers().size();
}

}  // namespace platform

// With no apartments there is nothing to set up or tear down, so these calls need not be balanced.
HRESULT CoInitialize(void*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text) return CO_E_CLASSSTRING;
  std::u16string units(text);
  return platform::guid_from_braced(platform::utf8_from_utf16(units.data(), units.size()), *clsid) ? S_OK
                                                                                                   : CO_E_CLASSSTRING;
}

// Returns the characters written with the terminator, 39, or 0 with nothing written when `size` is
// below that. The braced text is plain ASCII, so widening each character is enough.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
  const std::string braced = platform::guid_to_braced(guid);
  if (!text || size < static_cast<int>(braced.size()) + 1) return 0;
  for (std::size_t i = 0; i < braced.size(); ++i) text[i] = static_cast<OLECHAR>(braced[i]);
  text[braced.size()] = 0;
  return static_cast<int>(braced.size()) + 1;
}

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid) {
  if (!prog_id || !clsid) return E_INVALIDARG;
  std::u16string units(prog_id);
  std::string name = platform::utf8_from_utf16(units.data(), units.size());
  // Key names with separators would reach other keys.
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) return CO_E_CLASSSTRING;
  std::string current;
  // CurVer leads from a version-independent name to the current one: if Demo.Doc names Demo.Doc.2,
  // the class is read from Demo.Doc.2\CLSID. Only one such step is followed, and a missing, empty
  // or separator-bearing CurVer keeps the name given.
  HRESULT hr = platform::read_class_value(name + "\\CurVer", current, "CLSIDFromProgID");
  if (FAILED(hr)) return hr;
  if (hr == S_OK && !current.empty() && current.find_first_of("\\/") == std::string::npos) name = current;
  std::string text;
  hr = platform::read_class_value(name + "\\CLSID", text, "CLSIDFromProgID");
  // S_FALSE must not be passed on, or the caller would take a missing name for success with
  // `clsid` unset.
  if (hr != S_OK) return FAILED(hr) ? hr : CO_E_CLASSSTRING;
  return platform::guid_from_braced(text, *clsid) ? S_OK : REGDB_E_CLASSNOTREG;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // CLSCTX_ALL (0x17) shares bits with the in-process mask 0x3 and passes; CLSCTX_LOCAL_SERVER
  // (0x4) alone does not.
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  std::string path;
  const HRESULT found = platform::read_class_value("CLSID\\" + platform::guid_to_braced(clsid) + "\\InprocServer32",
                                                   path, "CoGetClassObject");
  if (found != S_OK) return FAILED(found) ? found : REGDB_E_CLASSNOTREG;
  struct stat st;
  // Only an absolute path to an existing regular file goes on to the loader; a bare library name
  // ends here as not registered.
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return REGDB_E_CLASSNOTREG;
  }
  // server_for locks the same mutex again, which its being recursive allows. The lock has to span
  // both calls, or the function pointer copied into `server` could belong to a library already
  // unloaded.
  std::lock_guard<std::recursive_mutex> hold(platform::g_servers_mutex);
  platform::Server server;
  const HRESULT hr = platform::server_for(path, server);
  if (FAILED(hr)) return hr;
  return server.get_class_object(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // `outer` goes to the factory unchecked, so whether aggregation is possible is the server's
  // answer. The factory reference is given back whether or not the creation succeeded.
  hr = factory->CreateInstance(outer, riid, object);
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::recursive_mutex> hold(platform::g_servers_mutex);
  auto& loaded = platform::servers();
  for (auto it = loaded.begin(); it != loaded.end();) {
    // Each server decides for itself, and anything but S_OK keeps it. The entry goes together with
    // the library, as its function pointers are dead once the library is unloaded; erase returns
    // the next entry, so only the other branch advances.
    if (it->second.can_unload_now && it->second.can_unload_now() == S_OK) {
      platform::free_library(it->second.module);
      it = loaded.erase(it);
    } else {
      ++it;
    }
  }
}
