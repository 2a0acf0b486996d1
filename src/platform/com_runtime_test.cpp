/*
 * Runs the COM runtime calls against class registrations that the tests write into the registry
 * store themselves. A test puts ProgID or CLSID keys under the classes root with set_default, asks
 * the runtime for the class, and compares the HRESULT. The server tests also look for side
 * effects: the count of loaded servers, the out pointer, or a mark file beside the library. No
 * test here deletes what it wrote, so within a test the order of the writes matters.
 */
#include "platform/com_runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/registry.h"
#include "tests/support/com_error_info.h"
#include "tests/support/group_account.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Parsed from lower-case text, while GuidTextForms expects upper case back, so that test also
// shows that parsing accepts either case.
const GUID kClass = [] {
  GUID g;
  platform::guid_from_braced("{92d1e4e8-7401-4cae-b07b-f1f077f81213}", g);
  return g;
}();

// Sets the default value of a key below the classes root, creating the key when needed. A failed
// ASSERT_EQ leaves only this helper; the calling test goes on.
void set_default(const std::string& key_path, const std::string& value) {
  HKEY key;
  const std::string path = std::string(platform::kClassesRoot) + "\\" + key_path;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  // The null name selects the default value, and the size counts the terminating zero.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>(value.size() + 1)));
  RegCloseKey(key);
}

TEST(ComRuntimeTest, GuidTextForms) {
  EXPECT_EQ("{92D1E4E8-7401-4CAE-B07B-F1F077F81213}", platform::guid_to_braced(kClass));
  // 32 digits, 4 hyphens and 2 braces make 38 units; the zero makes 39.
  OLECHAR text[39];
  EXPECT_EQ(39, StringFromGUID2(kClass, text, 39));
  EXPECT_EQ(u"{92D1E4E8-7401-4CAE-B07B-F1F077F81213}", std::u16string(text));
  // 38 units would hold the characters but not the zero. The text is parsed again below, so this
  // refused call must also leave the buffer as it was.
  EXPECT_EQ(0, StringFromGUID2(kClass, text, 38));
  CLSID back;
  EXPECT_EQ(S_OK, CLSIDFromString(text, &back));
  EXPECT_EQ(kClass, back);
  // In turn: no braces, one digit short, a plus in place of a hyphen, and a digit that is not
  // hexadecimal.
  for (const char16_t* bad : {u"92D1E4E8-7401-4CAE-B07B-F1F077F81213", u"{92D1E4E8-7401-4CAE-B07B-F1F077F8121}",
                              u"{92D1E4E8+7401-4CAE-B07B-F1F077F81213}", u"{92D1E4E8-7401-4CAE-B07B-F1F077F8121G}"}) {
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(bad, &back));
  }
}

TEST(ComRuntimeTest, ProgIdsFollowCurVer) {
  set_default("Test.Thing.1\\CLSID", "{92D1E4E8-7401-4CAE-B07B-F1F077F81213}");
  // Differs from kClass on purpose: only a lookup that goes through CurVer to Test.Thing.1 can
  // answer kClass for Test.Thing.
  set_default("Test.Thing\\CLSID", "{00000000-0000-0000-0000-000000000001}");
  set_default("Test.Thing\\CurVer", "Test.Thing.1");
  set_default("Test.Other\\CLSID", "{92d1e4e8-7401-4cae-b07b-f1f077f81213}");
  CLSID clsid;
  EXPECT_EQ(S_OK, CLSIDFromProgID(u"Test.Thing.1", &clsid));
  EXPECT_EQ(kClass, clsid);
  // The key was written as Test.Thing, so this also checks that case does not matter in a ProgID.
  EXPECT_EQ(S_OK, CLSIDFromProgID(u"test.thing", &clsid));
  EXPECT_EQ(kClass, clsid);
  EXPECT_EQ(S_OK, CLSIDFromProgID(u"Test.Other", &clsid));
  EXPECT_EQ(kClass, clsid);
  EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"Test.Missing", &clsid));
  // Joined to the classes root this text reaches a key that exists, yet it is no ProgID with a
  // CLSID of its own.
  EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"Test.Thing.1\\CLSID", &clsid));
  EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"", &clsid));
}

TEST(ComRuntimeTest, ServersNamedByRelativeOrMissingPathsAreNotRegistered) {
  const std::string root = std::getenv("VAULT_ROOT");
  // An absolute path to an existing file that is no library: it passes the path checks and fails
  // only at loading, which the end of this test needs.
  std::ofstream(root + "/not-a-library.so") << "text";
  const std::string clsid_key = "CLSID\\" + platform::guid_to_braced(kClass) + "\\InprocServer32";
  struct Case {
    const char* path;  // null: no InprocServer32 at all
    HRESULT hr;
  } cases[] = {
      {nullptr, REGDB_E_CLASSNOTREG},
      {"libtolvern.so", REGDB_E_CLASSNOTREG},
      {"lib/libtolvern.so", REGDB_E_CLASSNOTREG},
      {"/nonexistent/libtolvern.so", REGDB_E_CLASSNOTREG},
      {"/", REGDB_E_CLASSNOTREG},
      {"", REGDB_E_CLASSNOTREG},
  };
  // The null case has to come first, since the value a later case writes stays in the store. The
  // case "/" is absolute and exists but is a folder, not a file.
  for (const Case& c : cases) {
    if (c.path) set_default(clsid_key, c.path);
    // Starts as a non-null value, so the null check below proves that the failing call cleared it.
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(c.hr,
              CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)))
        << (c.path ? c.path : "(none)");
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(0u, platform::loaded_server_count()) << "nothing loaded";
  }
  set_default(clsid_key, root + "/not-a-library.so");
  IUnknown* object = nullptr;
  EXPECT_EQ(CO_E_ERRORINDLL,
            CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(0u, platform::loaded_server_count());
  // The key still names the text file, but a request for a local server only does not get as far
  // as loading it: the answer is "not registered", not CO_E_ERRORINDLL.
  EXPECT_EQ(REGDB_E_CLASSNOTREG,
            CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(E_POINTER, CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr));
}

// A root process takes a class only from registry keys that only root may
// change: where another account could write the class's key, or lead it
// elsewhere, none of the library's code runs and the error information
// names the folder and who may write it.
TEST(ComRuntimeTest, RootTakesAClassOnlyFromKeysOnlyRootMayChange) {
  passwd nobody{};
  gid_t nogroup = 0;
  if (!vault_test::group_account(nobody, nogroup)) GTEST_SKIP() << "needs root and the account nobody";
  const std::string root = vault_test::root(), library = root + "/servers/libLoadMark.so";
  vault_test::make_dirs(root + "/servers");
  std::filesystem::copy_file(vault_test::standin_dir() + "/libLoadMark.so", library);
  set_default("CLSID\\" + platform::guid_to_braced(kClass) + "\\InprocServer32", library);
  // The store keeps a registry key as a folder of the same path, so the key's permissions can be
  // changed with chown and chmod.
  const std::string key = root + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Classes/CLSID/" +
                          platform::guid_to_braced(kClass) + "/InprocServer32";
  ASSERT_EQ(::chown(key.c_str(), 0, nogroup), 0);
  ASSERT_EQ(::chmod(key.c_str(), 02775), 0);
  IUnknown* object = nullptr;
  EXPECT_EQ(E_ACCESSDENIED,
            CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)));
  EXPECT_NE(vault_test::errorDescription().find("'" + key + "' may be written by group nogroup"), std::string::npos);
  // Loading this library leaves a ".loaded" file beside it, as the second half of the test shows;
  // its absence here means none of its code ran.
  EXPECT_FALSE(std::filesystem::exists(library + ".loaded"));

  // The folder still belongs to group nogroup; only the group's write permission is gone. The
  // refusal therefore depends on who may write, not on which group is named.
  ASSERT_EQ(::chmod(key.c_str(), 0755), 0);  // root's alone: loaded (it serves no class)
  EXPECT_EQ(CO_E_ERRORINDLL,
            CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)));
  EXPECT_TRUE(std::filesystem::exists(library + ".loaded"));
}

}  // namespace
