// A COM client of Tolvern, as a script host or administration tool is: it
// registers the library in a fresh registry store, creates every class by
// both its ProgIDs, calls each by name, releases them, lets the runtime
// unload the library and unregisters it. The test does not link the
// library; it reaches it through the registry and its exports only.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/com_runtime.h"
#include "platform/dispatch.h"
#include "platform/library_loader.h"
#include "platform/registry.h"
#include "tests/support/com_error_info.h"
#include "tests/support/group_account.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Expected both as the AppID and as the id of the type library.
const char kLibid[] = "{7478A2C5-4E19-4774-9CC3-E21126BA3544}";

// One class that clients can create, with what registration writes for it and one member to look
// up. The ProgIDs are built from part, as in Tolvern.Manager.1 and Tolvern.Manager, while name
// gives the friendly text, as in CManager Object.
struct ClassRow {
  const char* name;
  const char* part;  // of the ProgID
  const char* clsid;
  const char* member;  // one member, called by name
  DISPID dispid;
};
// Name and part are separate columns because one cannot be derived from the other in each row:
// CReplicationSatelliteConfig is registered as ReplSatelliteCfg.
const ClassRow kClasses[] = {
    {"CManager", "Manager", "{92D1E4E8-7401-4CAE-B07B-F1F077F81213}", "Create", 1},
    {"CVaultConnection", "VaultConnection", "{5E7FD3AE-597E-4A38-BE5B-6A9BB6AD8658}", "Port", 6},
    {"CCustomer", "Customer", "{3C8D1B23-A4C7-46BC-A0F7-3ED929F58125}", "update", 100},
    {"CLocation", "Location", "{468570F2-5603-4D8D-A335-3688DDC49F49}", "CustomerId", 14},
    {"CBillingCode", "BillingCode", "{625B1707-6432-49D2-A206-1D1E104951C1}", "Code", 1},
    {"CAccount", "Account", "{CF5A2881-4B34-474D-A3CA-5E142F0F2EB9}", "init", 0x60030002},
    {"CUser", "User", "{13AF0F29-3F52-416B-8F02-A542C823D818}", "IsActive", 0x60010000},
    {"CComputer", "Computer", "{8DD73F9A-DFCC-43A7-BB02-E2DC4BBA0D72}", "GUID", 10},
    {"CVault", "Vault", "{23678B15-E390-4C5B-AD26-4EDC9471444E}", "BaseRoleState", 0x60010004},
    {"CTask", "Task", "{1DF90DB9-EC50-4D0C-BCC6-C261200F3F78}", "setOperatingMode", 0x60020001},
    {"CTaskPath", "TaskPath", "{851AA7A1-6EFB-428B-BF3D-91E1B7574121}", "Path", 1},
    {"CSafeset", "Safeset", "{4EE40F8F-3DB3-4CE5-B1D0-C9517289F3E3}", "synchNum", 0},
    {"CProcess", "Process", "{097F03B1-72B9-4D9C-9296-3FC45F1A3D63}", "MiscCode", 14},
    {"CStorageLocation", "StorageLocation", "{738F1553-D408-4662-9AFC-DCB5236CEDD9}", "Id", 7},
    {"CReplicationSatelliteConfig", "ReplSatelliteCfg", "{B0DDCF34-8C79-48DA-95FF-F3C1FCEA7F80}", "update", 0x6000001C},
};
// Class ids that creation must refuse as not registered. They have no row in kClasses, so a CLSID
// key written for one of them would also break the comparison with expectedKeys.
const char* const kCollections[] = {
    "{0B74418A-3F51-445B-87D0-B56049E14680}", "{76C9659F-46F2-4E34-8928-275F04FF6FDD}",
    "{BE11DC87-85E5-47D3-8132-BD6792E96EB8}", "{1C17D971-17F6-4BDF-A874-B78806B3498E}",
    "{CD36116E-83D1-4599-845E-CDF3FECF0653}", "{5317609F-B155-4648-90C2-39DC77D4E3C0}",
    "{724CD84B-58C4-4F51-9B8D-054CDF07C263}", "{412685BA-D4BD-4963-A475-72C555FFF166}",
    "{39B2028B-4604-4E21-A7F4-A5CB735A5C87}", "{55A0A799-0663-41A4-9018-A2F498553A57}",
    "{5537CB2B-5F39-405F-A2B7-8B55FA8B4D42}",
};

// Every key, and every value as "key|name=data", below HKCR.
void walk(const std::string& path, std::set<std::string>& out) {
  // A key that cannot be opened adds nothing to the set, and the walk of its siblings goes on.
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // The prefix of the classes root is cut off, which leaves nothing for the root itself; it is
  // entered as a single backslash.
  const std::string shown = path.substr(std::string(platform::kClassesRoot).size());
  out.insert(shown.empty() ? "\\" : shown);
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[1024];
    // Both lengths go in as capacities and come back as the lengths used, so they are set anew for
    // each value.
    DWORD name_length = sizeof name, size = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &name_length, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    // String data may be stored with its terminating zero, which the loop below takes off so that
    // the text compares equal either way.
    std::string text(reinterpret_cast<char*>(data), size);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The default value of a key has an empty name and shows as key|=data.
    out.insert(shown + "|" + name + "=" + text);
  }
  // The names are collected and the key is closed before going down, so one key is open at a time
  // however deep the tree is.
  std::vector<std::string> children;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD name_length = sizeof name;
    if (RegEnumKeyExA(key, i, name, &name_length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.push_back(path + "\\" + name);
  }
  RegCloseKey(key);
  for (const std::string& child : children) walk(child, out);
}

// Being a set, the result does not depend on the order in which the registry lists its keys.
std::set<std::string> classesRoot() {
  std::set<std::string> out;
  walk(platform::kClassesRoot, out);
  return out;
}

// What registration must leave: one table of keys per class, then the module's.
std::set<std::string> expectedKeys(const std::string& module) {
  // The comparison is for equality, so a key too many fails as surely as a missing one. The four
  // parents are listed because walk reports keys without values too.
  std::set<std::string> keys = {"\\", "\\AppID", "\\CLSID", "\\TypeLib"};
  for (const ClassRow& c : kClasses) {
    const std::string prog = std::string("Tolvern.") + c.part + ".1";
    const std::string independent = std::string("Tolvern.") + c.part;
    const std::string friendly = std::string(c.name) + " Object";
    const std::string clsid = std::string("\\CLSID\\") + c.clsid;
    // A key has a row of its own beside the rows of its values. For CManager the first two are
    // \Tolvern.Manager.1 and \Tolvern.Manager.1|=CManager Object, and CurVer leads from the
    // independent ProgID back to Tolvern.Manager.1.
    for (const std::string& row : {"\\" + prog,
                                   "\\" + prog + "|=" + friendly,
                                   "\\" + prog + "\\CLSID",
                                   "\\" + prog + "\\CLSID|=" + c.clsid,
                                   "\\" + independent,
                                   "\\" + independent + "|=" + friendly,
                                   "\\" + independent + "\\CLSID",
                                   "\\" + independent + "\\CLSID|=" + c.clsid,
                                   "\\" + independent + "\\CurVer",
                                   "\\" + independent + "\\CurVer|=" + prog,
                                   clsid,
                                   clsid + "|=" + friendly,
                                   clsid + "|AppID=" + kLibid,
                                   clsid + "\\ProgID",
                                   clsid + "\\ProgID|=" + prog,
                                   clsid + "\\VersionIndependentProgID",
                                   clsid + "\\VersionIndependentProgID|=" + independent,
                                   clsid + "\\Programmable",
                                   clsid + "\\InprocServer32",
                                   clsid + "\\InprocServer32|=" + module,
                                   clsid + "\\InprocServer32|ThreadingModel=apartment",
                                   clsid + "\\TypeLib",
                                   clsid + "\\TypeLib|=" + kLibid}) {
      keys.insert(row);
    }
  }
  const std::string appid = std::string("\\AppID\\") + kLibid;
  const std::string typelib = std::string("\\TypeLib\\") + kLibid;
  // The type library is entered by version 1.0, language 0 and platform win32, and the last of
  // these holds the same module path as InprocServer32.
  for (const std::string& row : {appid, appid + "|=Tolvern", std::string("\\AppID\\Tolvern.DLL"),
                                 std::string("\\AppID\\Tolvern.DLL|AppID=") + kLibid, typelib, typelib + "\\1.0",
                                 typelib + "\\1.0|=Tolvern 1.0 Type Library", typelib + "\\1.0\\0",
                                 typelib + "\\1.0\\0\\win32", typelib + "\\1.0\\0\\win32|=" + module}) {
    keys.insert(row);
  }
  return keys;
}

GUID guid(const char* text) {
  GUID g;
  // An EXPECT, because a fatal assertion cannot stand in a function that returns a value. After a
  // failure the caller goes on with whatever g holds.
  EXPECT_TRUE(platform::guid_from_braced(text, g)) << text;
  return g;
}

TEST(TolvernClientTest, RegistersCreatesCallsByNameAndUnregisters) {
  char resolved[PATH_MAX];
  // The resolved path is used to load the library and is also the text expected in the registry,
  // where it is compared character by character.
  ASSERT_NE(nullptr, ::realpath(TOLVERN_LIBRARY, resolved));
  const std::string module = resolved;
  HMODULE library = platform::load_library("", module);
  ASSERT_NE(nullptr, library) << platform::last_loader_error();
  auto register_server =
      reinterpret_cast<DllRegisterServerFunction>(platform::get_proc_address(library, "DllRegisterServer"));
  // Both exports take nothing and return an HRESULT, so one pointer type serves for the two.
  auto unregister_server =
      reinterpret_cast<DllRegisterServerFunction>(platform::get_proc_address(library, "DllUnregisterServer"));
  ASSERT_TRUE(register_server && unregister_server);

  ASSERT_EQ(S_OK, register_server());
  EXPECT_EQ(expectedKeys(module), classesRoot());
  ASSERT_EQ(S_OK, register_server()) << "registering again changes nothing";
  EXPECT_EQ(expectedKeys(module), classesRoot());

  for (const ClassRow& c : kClasses) {
    for (const std::string& prog : {std::string("Tolvern.") + c.part + ".1", std::string("Tolvern.") + c.part}) {
      // The ProgIDs are ASCII, so copying each char into one UTF-16 unit converts them fully.
      const std::u16string units(prog.begin(), prog.end());
      CLSID clsid;
      ASSERT_EQ(S_OK, CLSIDFromProgID(units.c_str(), &clsid)) << prog;
      EXPECT_EQ(guid(c.clsid), clsid) << prog;
      IDispatch* object = nullptr;
      ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                       reinterpret_cast<void**>(&object)))
          << prog;
      // By name: the member's DISPID, and its description reached by Invoke.
      std::u16string name(c.member, c.member + std::char_traits<char>::length(c.member));
      // The call takes pointers to non-const text, hence the address of a local string's first
      // unit.
      LPOLESTR names[] = {&name[0]};
      DISPID dispid = DISPID_UNKNOWN;
      EXPECT_EQ(S_OK, object->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid)) << prog;
      EXPECT_EQ(c.dispid, dispid) << prog << " " << c.member;
      // Seven empty arguments do not fit the listed members. DISP_E_BADPARAMCOUNT therefore shows
      // that Invoke found the member and compared the counts; an unknown DISPID would be answered
      // with DISP_E_MEMBERNOTFOUND.
      VARIANT args[7];
      for (VARIANT& a : args) VariantInit(&a);
      DISPPARAMS params{args, nullptr, 7, 0};
      // Both flags are passed since the table mixes methods, such as Create, with properties, such
      // as Port.
      EXPECT_EQ(DISP_E_BADPARAMCOUNT, object->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                                     &params, nullptr, nullptr, nullptr))
          << prog;
      // Zero shows that the calls by name kept no reference to the object. One left over would
      // also keep the library from being unloaded further down.
      EXPECT_EQ(0u, object->Release()) << prog;
    }
  }
  for (const char* collection : kCollections) {
    IUnknown* object = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(guid(collection), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                    reinterpret_cast<void**>(&object)))
        << collection;
  }

  // The runtime keeps the server loaded after the last Release until CoFreeUnusedLibraries finds
  // it idle. The handle this test took with load_library is not part of the count, which can
  // therefore reach 0 here.
  EXPECT_EQ(1u, platform::loaded_server_count());
  CoFreeUnusedLibraries();
  EXPECT_EQ(0u, platform::loaded_server_count()) << "nothing of it lives";

  ASSERT_EQ(S_OK, unregister_server());
  const std::set<std::string> parents = {"\\", "\\AppID", "\\CLSID", "\\TypeLib"};
  EXPECT_EQ(parents, classesRoot()) << "only the shared parent keys remain";
  EXPECT_EQ(S_OK, unregister_server()) << "unregistering again is no failure";
  // Comes last, because both function pointers lead into the library.
  platform::free_library(library);
}

// Where another account may change the registry store (a $VAULT_ROOT
// that the vault's group may write, as in the mixed setup), root creates
// no class from it: root's registration says so rather than answer S_OK.
TEST(TolvernClientTest, RootsRegistrationThatRootWouldRefuseSaysSo) {
  passwd nobody{};
  gid_t nogroup = 0;
  if (!vault_test::group_account(nobody, nogroup)) GTEST_SKIP() << "needs root and the account nobody";
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, ::realpath(TOLVERN_LIBRARY, resolved));
  HMODULE library = platform::load_library("", resolved);
  ASSERT_NE(nullptr, library) << platform::last_loader_error();
  auto register_server =
      reinterpret_cast<DllRegisterServerFunction>(platform::get_proc_address(library, "DllRegisterServer"));
  ASSERT_TRUE(register_server);
  const std::string root = vault_test::root();
  ::setenv("VAULT_IPC_GROUP", std::to_string(nogroup).c_str(), 1);
  ASSERT_EQ(::chown(root.c_str(), 0, nogroup), 0);
  ASSERT_EQ(::chmod(root.c_str(), 02770), 0);
  EXPECT_EQ(E_ACCESSDENIED, register_server());
  const std::string said = vault_test::errorDescription();
  // The message is searched for two parts, the consequence for a root process and the cause, which
  // names the directory and the group.
  EXPECT_NE(said.find("a root process will not create them"), std::string::npos) << said;
  EXPECT_NE(said.find("'" + root + "' may be written by group nogroup"), std::string::npos) << said;
  IUnknown* object = nullptr;
  // Creation is refused with the code that registration gave, so the answer of register_server
  // agrees with what a client running as root meets.
  EXPECT_EQ(E_ACCESSDENIED, CoCreateInstance(guid(kClasses[0].clsid), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                             reinterpret_cast<void**>(&object)));

  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);  // root's alone: registered as root takes it
  ::unsetenv("VAULT_IPC_GROUP");
  // The library stayed loaded since the refusal, so the permissions of the store must be looked at
  // on each registration and not remembered from the first.
  EXPECT_EQ(S_OK, register_server());
  platform::free_library(library);
}

}  // namespace
