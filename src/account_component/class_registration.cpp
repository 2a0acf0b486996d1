/*
 * Writes and deletes the registry entries through which COM finds the module, its type library and
 * its creatable classes. Tables of rows hold placeholders that are filled first from the library's
 * description and then, for class rows, from each class's own. Registering writes the rows one by
 * one, the module's before the classes', while unregistering deletes whole trees. Classes without
 * a prog_id are passed over in both directions.
 */
#include "account_component/class_registration.h"

#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/com_runtime.h"
#include "platform/error_info.h"
#include "platform/registry.h"

namespace Tolvern {
namespace {

// A key below HKCR and, when `value` is set, one string value in it (the
// default one when `name` is null). Texts in %...% are replaced.
struct RegistryRow {
  const char* key;
  const char* name;
  const char* value;
};

// One creatable class.
const RegistryRow kClassRows[] = {
    {"%PROGID%", nullptr, "%FRIENDLYNAME%"},
    {"%PROGID%\\CLSID", nullptr, "%CLSID%"},
    {"%VIPROGID%", nullptr, "%FRIENDLYNAME%"},
    {"%VIPROGID%\\CLSID", nullptr, "%CLSID%"},
    {"%VIPROGID%\\CurVer", nullptr, "%PROGID%"},
    {"CLSID\\%CLSID%", nullptr, "%FRIENDLYNAME%"},
    {"CLSID\\%CLSID%", "AppID", "%APPID%"},
    {"CLSID\\%CLSID%\\ProgID", nullptr, "%PROGID%"},
    {"CLSID\\%CLSID%\\VersionIndependentProgID", nullptr, "%VIPROGID%"},
    {"CLSID\\%CLSID%\\Programmable", nullptr, nullptr},
    {"CLSID\\%CLSID%\\%MODULETYPE%", nullptr, "%MODULE%"},
    {"CLSID\\%CLSID%\\%MODULETYPE%", "ThreadingModel", "apartment"},
    {"CLSID\\%CLSID%\\TypeLib", nullptr, "%LIBID%"},
};
// Unregistering deletes these trees whole, so each key in kClassRows must lie in one of them; a
// row added elsewhere would stay behind.
const char* const kClassTrees[] = {"%PROGID%", "%VIPROGID%", "CLSID\\%CLSID%"};

// The module: its AppID and its type library, which the module itself holds.
const RegistryRow kModuleRows[] = {
    {"AppID\\%APPID%", nullptr, "%MODULENAME%"},
    {"AppID\\%MODULENAME%.DLL", "AppID", "%APPID%"},
    {"TypeLib\\%LIBID%\\%VERSION%", nullptr, "%HELPSTRING%"},
    {"TypeLib\\%LIBID%\\%VERSION%\\0\\win32", nullptr, "%MODULE%"},
};
// The type library is deleted from its LIBID down, so every version key below that goes too, not
// just the one the rows write.
const char* const kModuleTrees[] = {"AppID\\%APPID%", "AppID\\%MODULENAME%.DLL", "TypeLib\\%LIBID%"};

using Replacements = std::map<std::string, std::string>;

// Replaces each known %NAME% and copies everything else, a lone or unknown percent sign included.
// Inserted text is not scanned again, so a percent sign in the module path stays as it is.
std::string expand(const char* text, const Replacements& with) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    // An unknown name gives up only its first percent sign: in "%A%CLSID%" the "%A" is copied, and
    // the second sign then opens "%CLSID%".
    const char* end = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
    auto found = end ? with.find(std::string(p, end + 1)) : with.end();
    if (found != with.end()) {
      out += found->second;
      // Stops on the closing percent sign, which the loop's own increment then steps over.
      p = end;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string classes_key(const std::string& key) { return std::string(platform::kClassesRoot) + "\\" + key; }

bool write(const RegistryRow& row, const Replacements& with) {
  HKEY key;
  // Opens the key if it exists already, so several rows can share one key and registering again
  // overwrites the values.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, classes_key(expand(row.key, with)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  LONG rc = ERROR_SUCCESS;
  if (row.value) {
    const std::string value = expand(row.value, with);
    // The size of a REG_SZ value includes its terminating null: "apartment" is stored as 10 bytes.
    rc = RegSetValueExA(key, row.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool remove(const char* tree, const Replacements& with) {
  const LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, classes_key(expand(tree, with)).c_str());
  // A tree that is already gone counts as removed, so unregistering twice, or after a partial
  // registration, succeeds.
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

// The library's GUID serves as the AppID too, so the AppID and TypeLib keys carry the same text.
Replacements module_replacements(const platform::LibraryDescription& library, const std::string& module_path) {
  const std::string libid = platform::guid_to_braced(library.libid);
  return {{"%MODULE%", module_path},
          {"%MODULETYPE%", "InprocServer32"},
          {"%MODULENAME%", library.name},
          {"%APPID%", libid},
          {"%MODULEGUID%", libid},
          {"%LIBID%", libid},
          {"%VERSION%", std::to_string(library.major) + "." + std::to_string(library.minor)},
          {"%HELPSTRING%", library.help}};
}

// Takes the module's replacements by value, so the additions for one class never reach the
// caller's map.
Replacements class_replacements(Replacements with, const platform::ClassDescription& cls) {
  with["%CLSID%"] = platform::guid_to_braced(cls.clsid);
  with["%PROGID%"] = cls.prog_id;
  with["%VIPROGID%"] = cls.version_independent_prog_id;
  with["%FRIENDLYNAME%"] = cls.friendly_name;
  return with;
}

}  // namespace

HRESULT registerLibrary(const platform::LibraryDescription& library, const std::string& module_path) {
  const Replacements module = module_replacements(library, module_path);
  for (const RegistryRow& row : kModuleRows) {
    // The first failure ends the registration; rows written before it stay in the registry.
    if (!write(row, module)) return SELFREG_E_TYPELIB;
  }
  for (std::size_t i = 0; i < library.class_count; ++i) {
    const platform::ClassDescription& cls = *library.classes[i];
    if (!cls.prog_id) continue;  // created by the library only
    const Replacements with = class_replacements(module, cls);
    for (const RegistryRow& row : kClassRows) {
      if (!write(row, with)) return SELFREG_E_CLASS;
    }
  }
  // A registration a root process would always refuse is none for root: said
  // so, rather than found out at the first create.
  for (std::size_t i = 0; ::geteuid() == 0 && i < library.class_count; ++i) {
    const platform::ClassDescription& cls = *library.classes[i];
    if (!cls.prog_id) continue;
    const std::string refused = platform::root_class_refusal(cls.clsid);
    if (refused.empty()) continue;
    // Names only the first class refused. The rows stay written, so other accounts can still use
    // the registration although root gets a failure code.
    platform::set_error_info(IID_NULL, "DllRegisterServer",
                             "The classes are registered, but a root process will not create them: " + refused +
                                 ". Create them from a process of the vault's account, or keep $VAULT_ROOT and its "
                                 "registry folder writable by root alone");
    return E_ACCESSDENIED;
  }
  return S_OK;
}

HRESULT unregisterLibrary(const platform::LibraryDescription& library) {
  // The empty module path does no harm here, as no tree name contains %MODULE%.
  const Replacements module = module_replacements(library, std::string());
  HRESULT hr = S_OK;
  for (std::size_t i = 0; i < library.class_count; ++i) {
    const platform::ClassDescription& cls = *library.classes[i];
    if (!cls.prog_id) continue;
    const Replacements with = class_replacements(module, cls);
    for (const char* tree : kClassTrees) {
      // A failure is noted and the loop goes on, so as much as possible is removed. A later module
      // failure replaces the class code in the result.
      if (!remove(tree, with)) hr = SELFREG_E_CLASS;
    }
  }
  for (const char* tree : kModuleTrees) {
    if (!remove(tree, module)) hr = SELFREG_E_TYPELIB;
  }
  return hr;
}

}  // namespace Tolvern
