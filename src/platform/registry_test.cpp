/*
 * Runs the registry calls against a store on disk and compares what handles return with what the
 * store's files hold. Changes come from the calls themselves, from forked or helper processes and
 * from files edited directly, which together cover remembered values, the generation file and the
 * trust interval. Tests of remembered values stretch that interval so that a change can be noticed
 * in only one way. The fixture at the end points VAULT_ROOT at stores which another account may
 * write, and checks that root's calls stay inside them or give up in time.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/last_error.h"
#include "platform/power_loss.h"
#include "platform/process.h"
#include "platform/registry_file.h"
#include "platform/registry_store.h"
#include "platform/structured_exception.h"
#include "platform/sync_objects.h"
#include "tests/logging/test_files.h"
#include "tests/platform/registry_pattern.h"
#include "tests/support/forked_child.h"
#include "tests/support/group_account.h"
#include "tests/support/lock_waits.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/vault_test_environment.h"

namespace {

// KeysAndValuesMatchWithoutRegardToCase expects to find a single value in this key, so it needs a
// store without the values other tests write here.
const char kConfig[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";

// Opens the key if it exists already. A failure is recorded without ending the test, and the
// caller then gets a null key.
HKEY create(const char* path, REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                           nullptr, &key, nullptr));
  return key;
}

// Stores exactly the bytes of `data`: a terminating NUL is part of the value only where the caller
// counts it in, as in std::string("810\0", 4), while plain "x" is stored as one byte.
LONG set(HKEY key, const char* name, DWORD type, const std::string& data) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
}

// Asks for the size with a null buffer first, then for the data. Another process may replace the
// value between the two calls, which is why the second call can still find the buffer too small.
LONG get(HKEY key, const char* name, DWORD& type, std::string& data) {
  DWORD size = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  while (rc == ERROR_SUCCESS) {
    data.assign(size, '\0');
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
    if (rc != ERROR_MORE_DATA) break;  // grew meanwhile: again with the new size
    rc = ERROR_SUCCESS;
  }
  // The value may also have shrunk between the calls, so the buffer is cut to the size reported
  // last.
  data.resize(size);
  return rc;
}

// The four bytes in the machine's own order, the form in which a REG_DWORD is passed to the calls.
std::string dword(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(Registry, ValuesOfEveryTypeRoundTrip) {
  HKEY key = create(kConfig);
  // Lengths are spelled out because the data holds NULs, at which a plain literal would end.
  // LogDirectory is 13 characters, the written NUL and the literal's own, 15 bytes in all; the
  // size check further down relies on that number.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"AgentPortNumber", REG_DWORD, dword(809)},
      {"LogDirectory", REG_SZ, std::string("C:\\Vault\\Logs\0", 15)},
      {"Path", REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 15)},
      {"Executive", REG_MULTI_SZ, std::string("QO_CONF=C:\\c\0QO_LOGS=C:\\l\0\0", 28)},
      {"Blob", REG_BINARY, std::string("\x00\x01\xff\x00", 4)},
      {"Big", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"Empty", REG_SZ, std::string()},
      {"", REG_SZ, std::string("default\0", 8)},
  };
  for (const Case& c : cases) ASSERT_EQ(ERROR_SUCCESS, set(key, c.name, c.type, c.data)) << c.name;
  // Without this the first pass could be answered from what the writes left in memory, and the
  // files would not be read back at all.
  platform::registry_drop_cache();
  for (int pass = 0; pass < 2; ++pass) {  // cold, then cached
    for (const Case& c : cases) {
      DWORD type = 0;
      std::string data;
      ASSERT_EQ(ERROR_SUCCESS, get(key, c.name, type, data)) << c.name;
      EXPECT_EQ(c.type, type) << c.name;
      EXPECT_EQ(c.data, data) << c.name;
    }
  }
  // Buffer too small: ERROR_MORE_DATA and the size needed.
  BYTE small[4];
  DWORD size = sizeof(small);
  DWORD type = 0;
  // Four bytes are offered for a value of 15, and `size` must come back as 15 so that a caller can
  // allocate and ask again.
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "LogDirectory", nullptr, &type, small, &size));
  EXPECT_EQ(15u, size);
  // With no buffer a size of 0 is no error: the call succeeds and reports the 4 bytes of the
  // REG_DWORD.
  size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "AgentPortNumber", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size));
  // Overwriting changes type and data.
  ASSERT_EQ(ERROR_SUCCESS, set(key, "AgentPortNumber", REG_SZ, std::string("810\0", 4)));
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, get(key, "AgentPortNumber", type, data));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(std::string("810\0", 4), data);
  RegCloseKey(key);
}

TEST(Registry, KeysAndValuesMatchWithoutRegardToCase) {
  HKEY key = create(kConfig);
  DWORD disposition = 0;
  HKEY again = nullptr;
  // The same path in other letter cases must reach the key made above, which the disposition
  // shows.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\TARNEX\\tallowmir\\keldmoor\\CONFIG", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  ASSERT_EQ(ERROR_SUCCESS, set(key, "LogTraceLevel", REG_DWORD, dword(3)));
  ASSERT_EQ(ERROR_SUCCESS, set(again, "LOGTRACELEVEL", REG_DWORD, dword(4)));
  DWORD type;
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, get(key, "logtracelevel", type, data));
  EXPECT_EQ(dword(4), data);
  char name[64];
  DWORD length = sizeof(name);
  // Both writes went to one value: index 0 gives it under its first spelling, and index 1 is
  // already past the end.
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
  EXPECT_STREQ("LogTraceLevel", name);  // the case of creation stays
  length = sizeof(name);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::string("HKEY_LOCAL_MACHINE\\") + kConfig, platform::registry_key_path(again));  // as stored
  RegCloseKey(again);
  RegCloseKey(key);
  // The disposition speaks of the last name of the path: "Software" matches the SOFTWARE that
  // exists, and only "New" is created.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_READ, nullptr,
                                           &again, &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  RegCloseKey(again);
}

TEST(Registry, EnumerationAndKeyInformation) {
  HKEY key = create("SOFTWARE\\Enum");
  // Created out of order on purpose, so that the sorted list expected below cannot be mere order
  // of creation.
  for (const char* sub : {"beta", "Alpha", "gamma"}) {
    HKEY child;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
    RegCloseKey(child);
  }
  set(key, "Zed", REG_SZ, std::string("z\0", 2));
  set(key, "ant", REG_BINARY, std::string(300, 'x'));
  std::vector<std::string> keys;
  for (DWORD i = 0;; ++i) {
    char name[16];
    DWORD length = sizeof(name);
    LONG rc = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    // On return the length counts the characters without the terminating NUL, although the size
    // passed in includes room for it.
    EXPECT_EQ(std::strlen(name), length);
    keys.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "gamma"}), keys);
  // "Alpha" needs six characters with its NUL, so three are too few.
  char tiny[3];
  DWORD length = sizeof(tiny);
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(key, 0, tiny, &length, nullptr, nullptr, nullptr, nullptr));
  DWORD sub_keys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &values,
                                            &max_name, &max_data, nullptr, nullptr));
  EXPECT_EQ(3u, sub_keys);
  // The longest names are "Alpha" and "gamma" with 5 characters and "Zed" and "ant" with 3, NULs
  // not counted; the largest data is the 300 bytes of "ant".
  EXPECT_EQ(5u, max_sub);
  EXPECT_EQ(2u, values);
  EXPECT_EQ(3u, max_name);
  EXPECT_EQ(300u, max_data);
  RegCloseKey(key);
}

TEST(Registry, DeletingKeysAndValues) {
  HKEY key = create("SOFTWARE\\Del\\Child");
  set(key, "v", REG_DWORD, dword(1));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "V"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, "V"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"));  // has a subkey
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "software\\del\\child"));
  // The handle was opened before the key went. A write through it must report the deletion and not
  // bring the key back.
  EXPECT_EQ(ERROR_KEY_DELETED, set(key, "v", REG_DWORD, dword(2)));
  RegCloseKey(key);
  // One call makes A, B and C, so the tree delete below has several levels to take down, with a
  // value at the deepest.
  HKEY deep = create("SOFTWARE\\Del\\A\\B\\C");
  set(deep, "x", REG_SZ, std::string("1\0", 2));
  RegCloseKey(deep);
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"));
  // The tree delete takes the named key itself along with what is below it.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del", 0, KEY_READ, &key));
}

TEST(Registry, NamesThatWouldLeaveTheStoreAreRefused) {
  HKEY key = create("SOFTWARE\\Names");
  HKEY out = nullptr;
  // Names that would climb out of the key's folder, or that hold a slash, are refused wherever
  // they stand in the path, both for creating and for opening.
  for (const char* bad : {"..", "a\\..\\..\\..\\etc", ".", "a/b", "..\\x", "x\\..", "/etc"}) {
    EXPECT_EQ(ERROR_INVALID_NAME, RegCreateKeyExA(key, bad, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr))
        << bad;
    EXPECT_EQ(ERROR_INVALID_NAME, RegOpenKeyExA(key, bad, 0, KEY_READ, &out)) << bad;
  }
  // A backslash separates keys in a key path, but in a value name it has no such meaning and "a\b"
  // is refused.
  for (const char* bad : {"../../x", "a/b", "a\\b", ".."}) {
    EXPECT_EQ(ERROR_INVALID_NAME, set(key, bad, REG_SZ, std::string("x\0", 2))) << bad;
  }
  // A path starting with a backslash has an error of its own, different from that of a bad name.
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, KEY_READ, &out));
  // Names that merely look odd are kept apart from our own files.
  for (const char* odd : {"@x", "%41", ".hidden", ".tmp.1.2.3", "a b=c", "%"}) {
    // Each odd name is used once for a value and once for a subkey, which gives the six of each
    // counted below and shows that the two do not collide.
    ASSERT_EQ(ERROR_SUCCESS, set(key, odd, REG_SZ, std::string(odd) + '\0')) << odd;
    HKEY sub;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(key, odd, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr)) << odd;
    RegCloseKey(sub);
  }
  DWORD values = 0, sub_keys = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  EXPECT_EQ(6u, values);
  EXPECT_EQ(6u, sub_keys);
  DWORD type;
  std::string data;
  // Read as an escape, "%41" would be "A". The name has to come back as it was given, and no value
  // "A" may exist.
  ASSERT_EQ(ERROR_SUCCESS, get(key, "%41", type, data));
  EXPECT_EQ(std::string("%41\0", 4), data);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, get(key, "A", type, data));
  // Nothing appeared next to the store.
  DIR* dir = ::opendir(vault_test::root().c_str());
  std::vector<std::string> top;
  while (struct dirent* e = ::readdir(dir)) top.push_back(e->d_name);
  ::closedir(dir);
  std::sort(top.begin(), top.end());
  // The whole listing is compared, so a single extra entry beside the store fails the test.
  EXPECT_EQ((std::vector<std::string>{".", "..", "drives", "eventlog", "registry", "unc"}), top);
  RegCloseKey(key);
}

TEST(Registry, AccessFollowsTheHandle) {
  HKEY writable = create("SOFTWARE\\Access");
  set(writable, "v", REG_DWORD, dword(1));
  HKEY read_only;
  // A second handle to the same key, with read rights only. The account could write the key, so a
  // refusal below can come only from the rights the handle was opened with.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Access", 0, KEY_READ, &read_only));
  EXPECT_EQ(ERROR_ACCESS_DENIED, set(read_only, "v", REG_DWORD, dword(2)));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueA(read_only, "v"));
  // A number that no open returned must be turned away as a handle.
  EXPECT_EQ(ERROR_INVALID_HANDLE, set(reinterpret_cast<HKEY>(0x5555), "v", REG_DWORD, dword(2)));
  RegCloseKey(read_only);
  // Closing ends the handle for good, so a second close finds nothing to close.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(read_only));
  RegCloseKey(writable);
}

TEST(Registry, ChangesByOtherProcessesAreSeenAtOnce) {
  HKEY key = create(kConfig);
  ASSERT_EQ(ERROR_SUCCESS, set(key, "Setting", REG_DWORD, dword(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // old enough to be cached
  DWORD type;
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, get(key, "Setting", type, data));
  // The second read gives the cache a chance to answer, so that the rounds below start from a
  // remembered value.
  ASSERT_EQ(ERROR_SUCCESS, get(key, "Setting", type, data));
  // Ten rounds, writing 2 to 11. Each value differs from the one before, so a stale read shows up
  // in the round where it happens.
  for (std::uint32_t round = 2; round < 12; ++round) {
    // The child leaves through _exit, so it does not run the rest of the test program a second
    // time.
    pid_t pid = ::fork();
    if (pid == 0) {
      HKEY k;
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfig, 0, KEY_ALL_ACCESS, &k);
      ::_exit(set(k, "Setting", REG_DWORD, dword(round)) == ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(ERROR_SUCCESS, get(key, "Setting", type, data));
    ASSERT_EQ(dword(round), data);
  }
  RegCloseKey(key);
}

// How long reads trust what they remember, for one test.
class TrustInterval {
 public:
  // The interval holds for the whole process, not for one key or handle, and a child forked while
  // it is set starts with it too.
  explicit TrustInterval(std::chrono::milliseconds interval) { platform::registry_set_trust_interval(interval); }
  // Runs also when an ASSERT leaves the test early. It sets the default and not the value found
  // before, so an inner object does not bring back the interval of an outer one.
  ~TrustInterval() { platform::registry_set_trust_interval(std::chrono::seconds(1)); }  // the default
};

// Runs `change` in a forked process; true when it succeeded there.
bool in_other_process(const std::function<LONG()>& change) {
  // The child works on its own copy of this process's memory, so nothing it remembers reaches the
  // parent: the change is visible here only through the store's files and the shared generation.
  vault_test::ForkedChild child([&](vault_test::ForkedChild&) { return change() == ERROR_SUCCESS ? 0 : 1; });
  return child.wait() == 0;
}

TEST(Registry, ChangesByOtherProcessesReachHandlesThatRememberValues) {
  TrustInterval hour(std::chrono::hours(1));  // nothing but the store's generation can tell of a change
  const char kPath[] = "SOFTWARE\\Generation";
  HKEY key = create(kPath);
  ASSERT_EQ(ERROR_SUCCESS, set(key, "Setting", REG_DWORD, dword(1)));
  DWORD type;
  std::string data;
  // The steps build on each other and must stay in this order: "Setting" is replaced before it is
  // deleted, and "Later" still exists when the whole key goes, so its last read has to say that
  // the key is deleted and not merely that the value is missing.
  struct Step {
    const char* what;
    std::function<LONG()> change;
    const char* read;
    LONG result;
    std::string data;
  } steps[] = {
      {"value replaced",
       [&] { return set(key, "Setting", REG_DWORD, dword(2)); }, "Setting", ERROR_SUCCESS, dword(2)},
      {"value made",
       [&] { return set(key, "Later", REG_SZ, std::string("x\0", 2)); }, "Later", ERROR_SUCCESS,
       std::string("x\0", 2)},
      {"value deleted", [&] { return RegDeleteValueA(key, "setting"); }, "Setting", ERROR_FILE_NOT_FOUND, ""},
      {"key deleted", [&] { return RegDeleteTreeA(HKEY_LOCAL_MACHINE, kPath); }, "Later", ERROR_KEY_DELETED, ""},
  };
  for (const Step& step : steps) {
    for (int i = 0; i < 2; ++i) {  // remembered, values and absent values alike
      get(key, "Setting", type, data);
      get(key, "Later", type, data);
    }
    ASSERT_TRUE(in_other_process(step.change)) << step.what;
    // Emptied so that the comparison below cannot pass on data left over from an earlier read.
    data.clear();
    ASSERT_EQ(step.result, get(key, step.read, type, data)) << step.what;
    EXPECT_EQ(step.data, data) << step.what;
  }
  RegCloseKey(key);
}

TEST(Registry, KeyDeletedInThisProcessIsSeenAtOnceThroughAHeldHandle) {
  TrustInterval hour(std::chrono::hours(1));
  HKEY key = create("SOFTWARE\\Held\\Config");
  ASSERT_EQ(ERROR_SUCCESS, set(key, "v", REG_DWORD, dword(7)));
  DWORD type;
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, get(key, "v", type, data));
  // Read twice so that the handle has a remembered value, which the deletion must overrule; with
  // an interval of an hour, waiting would not help it.
  ASSERT_EQ(ERROR_SUCCESS, get(key, "v", type, data));
  // Deleted by path and in other letters, while `key` stays open: the handle must learn of a
  // change that was not made through it.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "software\\held\\config"));
  EXPECT_EQ(ERROR_KEY_DELETED, get(key, "v", type, data));
  RegCloseKey(key);
}

TEST(Registry, WithoutAGenerationReadsLookAtTheFilesEveryTime) {
  TrustInterval hour(std::chrono::hours(1));
  // Puts VAULT_ROOT back when the test ends, also when an ASSERT ends it early. `saved` is filled
  // when the object is made, before the variable is changed.
  struct OtherRoot {
    const std::string saved = vault_test::root();
    ~OtherRoot() { ::setenv("VAULT_ROOT", saved.c_str(), 1); }
  } other;
  const std::string root = other.saved + "/no-generation";
  vault_test::make_dirs(root + "/registry/.generation");  // a directory: cannot be mapped
  ::setenv("VAULT_ROOT", root.c_str(), 1);
  HKEY key = create(kConfig);
  ASSERT_EQ(ERROR_SUCCESS, set(key, "Setting", REG_DWORD, dword(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // cached by file time
  DWORD type;
  std::string data;
  // Each round reads first, so that there is something to remember, and then has another process
  // write 2 or 3. With no generation to compare, only a look at the file can show the change.
  for (std::uint32_t round = 2; round < 4; ++round) {
    ASSERT_EQ(ERROR_SUCCESS, get(key, "Setting", type, data));
    ASSERT_TRUE(in_other_process([&] { return set(key, "Setting", REG_DWORD, dword(round)); }));
    ASSERT_EQ(ERROR_SUCCESS, get(key, "Setting", type, data));
    EXPECT_EQ(dword(round), data);
  }
  RegCloseKey(key);
}

// Another account that may write the store's generation cuts it short
// under a process that maps it: that process's next calls neither fault
// nor trust what they found before, a change made meanwhile is seen, and
// the file is whole again after the next change. So too where the
// structured-exception handlers took the fault signal over after the
// generation was mapped.
TEST(Registry, AGenerationCutShortUnderAReaderIsAChangeNotAFault) {
  TrustInterval hour(std::chrono::hours(1));  // nothing but the generation tells of a change
  HKEY key = create("SOFTWARE\\Cut");
  const std::string generation = vault_test::root() + "/registry/.generation";
  for (const bool structured : {false, true}) {
    SCOPED_TRACE(structured ? "structured-exception handlers" : "the registry's own handler");
    // The round before leaves the value at 4, while the child expects to start from 1.
    ASSERT_EQ(ERROR_SUCCESS, set(key, "Setting", REG_DWORD, dword(1)));
    // In a child, so that a fault ends the child, not this program.
    vault_test::ForkedChild reader([&](vault_test::ForkedChild&) {
      DWORD type;
      std::string data;
      for (int i = 0; i < 2; ++i) {  // remembered, with the generation mapped
        if (get(key, "Setting", type, data) != ERROR_SUCCESS || data != dword(1)) return 1;
      }
      // Called after the reads have mapped the generation, so the structured-exception handlers
      // are installed over the ones already there.
      if (structured) SetUnhandledExceptionFilter(nullptr);
      // Cutting the file to nothing takes away the page behind the mapping, so the next access to
      // the counter faults.
      if (::truncate(generation.c_str(), 0) != 0) return 2;
      // A writer that had it mapped too, and changes the value.
      if (!in_other_process([&] { return set(key, "Setting", REG_DWORD, dword(2)); })) return 3;
      // The value 1 was remembered under the old generation. Getting 2 shows that the faulted
      // reading was not taken for an unchanged one.
      if (get(key, "Setting", type, data) != ERROR_SUCCESS || data != dword(2)) return 4;
      if (set(key, "Setting", REG_DWORD, dword(3)) != ERROR_SUCCESS) return 5;
      if (get(key, "Setting", type, data) != ERROR_SUCCESS || data != dword(3)) return 6;
      struct stat st;
      // The counter takes the first 8 bytes, so the file must have at least that size again after
      // the write above.
      if (::stat(generation.c_str(), &st) != 0 || st.st_size < 8) return 7;
      // A last change from outside shows that reader and writers share a working counter again and
      // not just a file of the right size.
      if (!in_other_process([&] { return set(key, "Setting", REG_DWORD, dword(4)); })) return 8;
      if (get(key, "Setting", type, data) != ERROR_SUCCESS || data != dword(4)) return 9;
      return 0;
    });
    EXPECT_EQ(0, reader.wait_for(120)) << "1-9: the step that failed, -1: ended by a signal";
  }
  RegCloseKey(key);
}

// A file that cannot be opened gives an empty string, so callers who need the contents have to
// check for that.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Registry, EditsByHandAreSeenOnceTheTrustIntervalHasPassed) {
  HKEY key = create("SOFTWARE\\HandEdit");
  // A key is a folder and a value a file in it whose name starts with "@", so the edits below act
  // directly on the value files.
  const std::string dir = vault_test::root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/HandEdit/";
  ASSERT_EQ(ERROR_SUCCESS, set(key, "Model", REG_SZ, std::string("new\0", 4)));
  // A value file written by the calls themselves serves as the pattern: copied under another name,
  // it is a valid value holding "new".
  const std::string model = slurp(dir + "@Model");
  ASSERT_FALSE(model.empty());
  // `before` is the result expected both ahead of the edit and right after it, while the handle
  // still relies on what it read; `after` is the result once the interval has passed.
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> edit;
    LONG before;
    LONG after;
  } cases[] = {
      {"value rewritten in place", "Edited",
       [&] { std::ofstream(dir + "@Edited", std::ios::binary | std::ios::trunc) << model; }, ERROR_SUCCESS,
       ERROR_SUCCESS},
      {"value file made", "Made", [&] { std::ofstream(dir + "@Made", std::ios::binary) << model; },
       ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {"value file removed", "Removed", [&] { ::unlink((dir + "@Removed").c_str()); }, ERROR_SUCCESS,
       ERROR_FILE_NOT_FOUND},
  };
  // "Made" is left out on purpose: its case starts from a missing value, which is remembered too.
  for (const char* name : {"Edited", "Removed"}) ASSERT_EQ(ERROR_SUCCESS, set(key, name, REG_SZ, std::string("old\0", 4)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // settled, so cached by file time too
  for (const Case& c : cases) {
    // Made anew for each case, because the body shortens the interval to 20 ms further down and
    // the next case needs the hour again.
    TrustInterval hour(std::chrono::hours(1));
    DWORD type;
    std::string data;
    ASSERT_EQ(c.before, get(key, c.name, type, data)) << c.what;
    const std::string before = data;
    c.edit();
    data.clear();
    ASSERT_EQ(c.before, get(key, c.name, type, data)) << c.what << ": the handle still trusts what it read";
    EXPECT_EQ(before, data) << c.what;
    platform::registry_set_trust_interval(std::chrono::milliseconds(20));
    // 60 ms is well beyond the interval of 20 ms, which leaves room for the coarse steps of the
    // clock that measures it.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    data.clear();
    ASSERT_EQ(c.after, get(key, c.name, type, data)) << c.what;
    if (c.after == ERROR_SUCCESS) {
      EXPECT_EQ(std::string("new\0", 4), data) << c.what;
    }
  }
  RegCloseKey(key);
}

// Entries named by hand: escapes read as their characters, except "%00",
// which would cut the name; each name found by enumeration queries back.
TEST(Registry, HandNamedEntriesEnumerateAsNamesThatQueryBack) {
  HKEY key = create("SOFTWARE\\HandNamed");
  const std::string dir = vault_test::root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/HandNamed/";
  ASSERT_EQ(ERROR_SUCCESS, set(key, "Model", REG_SZ, std::string("x\0", 2)));
  const std::string model = slurp(dir + "@Model");
  // The pattern goes away so that the enumeration meets only the two files named by hand.
  ASSERT_EQ(0, ::unlink((dir + "@Model").c_str()));
  // "%41" in a file name stands for "A", so "@a%41" is the value "aA", while "@b%00c" keeps its
  // escape as plain text.
  for (const char* file : {"@a%41", "@b%00c"}) std::ofstream(dir + file, std::ios::binary) << model;
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD length = sizeof name;
    if (RegEnumValueA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Built from the reported length and not up to the first NUL, so a name cut short inside would
    // not go unnoticed.
    names.emplace_back(name, length);
    DWORD type;
    std::string data;
    EXPECT_EQ(ERROR_SUCCESS, get(key, name, type, data)) << name;
  }
  EXPECT_EQ((std::vector<std::string>{"aA", "b%00c"}), names);
  RegCloseKey(key);
}

TEST(Registry, TenThousandValuesInOneKeyAreFoundInAnyCaseAlsoWhenAddedElsewhere) {
  HKEY key = create("SOFTWARE\\Many");
  const std::string dir = vault_test::root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Many/";
  ASSERT_EQ(ERROR_SUCCESS, set(key, "Seed", REG_SZ, std::string("x\0", 2)));
  const std::string seed = slurp(dir + "@Seed");
  constexpr int kValues = 10000;
  // Written as files and not through the calls, so neither an index of names nor the generation is
  // kept up to date for them.
  for (int i = 0; i < kValues; ++i) std::ofstream(dir + "@Value_" + std::to_string(i), std::ios::binary) << seed;

  DWORD type;
  std::string data;
  // Every seventh value is enough: 0, 7 and so on up to 9996, which makes 1429 values, each asked
  // for in two spellings that differ from the stored "Value_".
  for (int i = 0; i < kValues; i += 7) {
    std::string upper = "VALUE_" + std::to_string(i), lower = "value_" + std::to_string(i);
    ASSERT_EQ(ERROR_SUCCESS, get(key, upper.c_str(), type, data)) << upper;
    ASSERT_EQ(ERROR_SUCCESS, get(key, lower.c_str(), type, data)) << lower;
  }
  // The last value is number 9999, so this name is the first one that does not exist.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, get(key, "Value_10000", type, data));

  // Written here, then by another process, then by hand: each found at once
  // by another case, and a new value never made twice in two cases.
  ASSERT_EQ(ERROR_SUCCESS, set(key, "Mine", REG_SZ, std::string("m\0", 2)));
  EXPECT_EQ(ERROR_SUCCESS, get(key, "MINE", type, data));
  vault_test::ForkedChild child([](vault_test::ForkedChild&) {
    // The child opens the key by itself, as an unrelated process would, and does not use the
    // handle it inherited.
    HKEY own = create("SOFTWARE\\Many");
    return set(own, "Theirs", REG_SZ, std::string("t\0", 2)) == ERROR_SUCCESS ? 0 : 1;
  });
  ASSERT_EQ(0, child.wait());
  EXPECT_EQ(ERROR_SUCCESS, get(key, "theirs", type, data));
  EXPECT_EQ(std::string("t\0", 2), data);
  std::ofstream(dir + "@ByHand", std::ios::binary) << seed;
  EXPECT_EQ(ERROR_SUCCESS, get(key, "BYHAND", type, data));
  ASSERT_EQ(ERROR_SUCCESS, set(key, "THEIRS", REG_SZ, std::string("u\0", 2)));
  // The write as "THEIRS" must have gone into the file of "Theirs"; a file under the new spelling
  // would mean two values that differ only in case.
  EXPECT_FALSE(std::ifstream(dir + "@THEIRS").good());
  EXPECT_EQ(ERROR_SUCCESS, get(key, "Theirs", type, data));
  EXPECT_EQ(std::string("u\0", 2), data);
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "theIRS"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, get(key, "Theirs", type, data));
  RegCloseKey(key);
}

std::string helper() { return vault_test::helper_dir() + "/platform_ipc_helper"; }

// Two processes keep replacing the same value while this one reads it. A read may find no value
// yet or a complete one, but not a mixture or a cut one.
TEST(Registry, ConcurrentWritersLeaveOnlyWholeValues) {
  HKEY key = create("SOFTWARE\\Race");
  std::vector<HANDLE> writers;
  for (const char* tag : {"first", "second"}) {
    writers.push_back(platform::start_process({helper(), "reg-writer", "SOFTWARE\\Race", "Value", "150", tag}));
    ASSERT_NE(nullptr, writers.back());
  }
  int reads = 0;
  for (;;) {
    DWORD type;
    std::string data;
    // Asked for in another case than the writers use, so the lookup by name is under the same
    // strain as the data.
    LONG rc = get(key, "value", type, data);
    if (rc == ERROR_SUCCESS) {
      ASSERT_TRUE(vault_test::is_whole_pattern(data)) << data.substr(0, 40);
      ++reads;
    } else {
      ASSERT_EQ(ERROR_FILE_NOT_FOUND, rc);
    }
    // A timeout of 0 only looks whether both writers have ended, so reading goes on at full speed
    // as long as either of them runs.
    if (WaitForMultipleObjects(2, writers.data(), TRUE, 0) == WAIT_OBJECT_0) break;
  }
  for (HANDLE w : writers) {
    DWORD code = 1;
    GetExitCodeProcess(w, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(w);
  }
  DWORD values = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  // Both writers used the same name, so one value remains, and nothing they wrote on the way there
  // counts as another.
  EXPECT_EQ(1u, values);
  // Guards against a run in which no read ever met a value, since the pattern check would then
  // have proved nothing.
  EXPECT_GT(reads, 0);
  RegCloseKey(key);
}

TEST(Registry, WriterKilledMidWriteLeavesOldOrNewValue) {
  HKEY key = create("SOFTWARE\\Killed");
  // A fixed seed gives the same series of delays in every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    HANDLE writer = platform::start_process({helper(), "reg-writer", "SOFTWARE\\Killed", "Value", "0", "w"});
    ASSERT_NE(nullptr, writer);
    // Between 20 and 99 ms, so that the kill lands at a different point of the writer's work in
    // each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
    TerminateProcess(writer, 1);
    // The value is examined only after the process has really ended; until then it might still be
    // writing.
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
    DWORD type;
    std::string data;
    LONG rc = get(key, "Value", type, data);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // killed before its first value
    ASSERT_EQ(ERROR_SUCCESS, rc);
    EXPECT_EQ(REG_BINARY, type);
    EXPECT_TRUE(vault_test::is_whole_pattern(data));
  }
  DWORD values = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  // Zero is allowed, because the writer may have been killed before its first value in each of the
  // rounds.
  EXPECT_LE(values, 1u);  // left-over temporary files are not values
  RegCloseKey(key);
}

// A delete beside a process writing the key's values: the key goes whole (the
// writer then finds it deleted) or the delete fails and leaves it whole.
TEST(Registry, DeleteBesideAWriterTakesTheKeyWholeOrNotAtAll) {
  const char* kPath = "SOFTWARE\\Busy";
  for (int round = 0; round < 10; ++round) {
    HKEY key = create(kPath);
    for (int v = 0; v < 10; ++v) ASSERT_EQ(ERROR_SUCCESS, set(key, ("V" + std::to_string(v)).c_str(), REG_SZ, "x"));
    RegCloseKey(key);
    vault_test::ForkedChild writer([&](vault_test::ForkedChild& self) {
      HKEY mine = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPath, 0, KEY_ALL_ACCESS, &mine) != ERROR_SUCCESS) return 1;
      // The writer has its handle before the delete starts, so it can only meet a deleted key and
      // does not fail at opening it.
      self.ready_and_wait();
      // The number of writes is limited, so the child also ends when the delete fails and the key
      // stays.
      for (int i = 0; i < 5000; ++i) {
        LONG rc = set(mine, ("V" + std::to_string(i % 10)).c_str(), REG_SZ, "y");
        if (rc == ERROR_KEY_DELETED) return 0;
        if (rc != ERROR_SUCCESS) return 2;
      }
      return 0;
    });
    ASSERT_TRUE(writer.await_ready());
    writer.go();
    // Runs while the writer is at work, and either outcome is allowed. What counts is that the
    // result agrees with what is found in the store afterwards.
    LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPath);
    HKEY after = nullptr;
    LONG open_rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPath, 0, KEY_READ, &after);
    if (rc == ERROR_SUCCESS) {
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, open_rc);
    } else {
      ASSERT_EQ(ERROR_SUCCESS, open_rc) << rc;
      DWORD values = 0;
      RegQueryInfoKeyA(after, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                       nullptr);
      EXPECT_EQ(10u, values) << "a failed delete took values with it: " << rc;
      RegCloseKey(after);
    }
    // 0 means that the writer met no error other than the deletion of its key.
    EXPECT_EQ(0, writer.wait());
    // After a failed delete the key is still there; it is removed so that the next round starts
    // with ten fresh values.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kPath);
  }
}

// Temporaries of a writer killed mid-write are removed once it is gone; a
// living writer's are left alone.
// A key whose folder cannot be listed (a damaged block: EIO, EBADMSG) is no
// key without subkeys or values: enumerating, counting, exporting and
// deleting it fail with the error and leave all it holds, and a name that
// only the listing could find in another letter case is neither missing
// nor made a second time.
TEST(Registry, AKeyThatCannotBeListedIsNoEmptyKey) {
  namespace power_loss = platform::power_loss;
  HKEY key = create("SOFTWARE\\Unlisted");
  const std::string dir = vault_test::root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Unlisted";
  vault_test::make_dirs(dir + "/Child");  // by hand: no index of the key's names yet
  HKEY child = nullptr;
  ASSERT_TRUE(power_loss::fail_listings_of(dir, EIO));
  // The folder is stored as "Child", so "CHILD" can be matched only by listing the key. When that
  // fails, the answer must be the device error and not that the key is missing.
  EXPECT_EQ(ERROR_IO_DEVICE, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Unlisted\\CHILD", 0, KEY_READ, &child));
  EXPECT_EQ(ERROR_IO_DEVICE, RegCreateKeyExA(key, "CHILD", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
  power_loss::reset();
  ASSERT_EQ(ERROR_SUCCESS, set(key, "V", REG_DWORD, dword(1)));
  char name[64];
  DWORD length = 0;
  DWORD count = 0;
  std::string text;
  // Each call must fail without changing anything, so one key serves all twelve combinations of
  // six calls and two errors, the deletes included.
  const struct {
    const char* call;
    std::function<LONG()> run;
  } calls[] = {
      {"RegEnumKeyExA",
       [&] {
         length = sizeof name;
         return RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
       }},
      {"RegEnumValueA",
       [&] {
         length = sizeof name;
         return RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
       }},
      {"RegQueryInfoKeyA",
       [&] {
         return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
       }},
      {"the export", [&] { return platform::export_registry_text("HKEY_LOCAL_MACHINE\\SOFTWARE\\Unlisted", text); }},
      {"RegDeleteKeyA", [] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Unlisted"); }},
      {"RegDeleteTreeA", [&] { return RegDeleteTreeA(key, nullptr); }},
  };
  for (const auto& call : calls) {
    for (int err : {EIO, EBADMSG}) {
      SCOPED_TRACE(std::string(call.call) + ", errno " + std::to_string(err));
      ASSERT_TRUE(power_loss::fail_listings_of(dir, err));
      EXPECT_EQ(ERROR_IO_DEVICE, call.run());
      // Lifted before the checks, since they list the folder themselves.
      power_loss::reset();
      length = sizeof name;
      ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
      EXPECT_STREQ("Child", name);
      DWORD type = 0;
      std::string data;
      EXPECT_EQ(ERROR_SUCCESS, get(key, "V", type, data));
    }
  }
  // Looked at on disk in the end: one value, one subkey, and no second "CHILD" from the failed
  // create.
  EXPECT_EQ(std::vector<std::string>({"@V", "Child"}), vault_test::files_in(dir));
  RegCloseKey(key);
}

TEST(Registry, TemporariesOfDeadWritersAreSwept) {
  HKEY key = create("SOFTWARE\\Swept");
  const std::string dir = vault_test::root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Swept/";
  // A child that has exited and been waited for supplies the id of a process that is gone.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string dead_temp = ".@V.tmp." + std::to_string(dead) + ".1.2";
  // This process's own id stands for a writer still at work, so the two names differ only in
  // whether their process lives.
  const std::string live_temp = ".@V.tmp." + std::to_string(::getpid()) + ".1.2";
  vault_test::write_file(dir + dead_temp, "cut");
  vault_test::write_file(dir + live_temp, "in progress");
  // An ordinary write to the key is what triggers the sweep; nothing else has to be called.
  ASSERT_EQ(ERROR_SUCCESS, set(key, "V", REG_SZ, "v"));
  EXPECT_FALSE(std::ifstream(dir + dead_temp).good());
  EXPECT_TRUE(std::ifstream(dir + live_temp).good());
  RegCloseKey(key);
}

// What a tree holds, links not followed: each name with its type, mode,
// owner and size, to tell that nothing changed it.
std::string tree_of(const std::string& top) {
  std::string seen;
  std::vector<std::string> names;
  // With an error code the walk ends quietly at a folder it cannot read instead of throwing.
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(top, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    names.push_back(it->path().string());
  }
  names.push_back(top);
  // The order in which a folder is listed is not fixed, so the names are sorted to make two
  // snapshots comparable as text.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st = {};
    if (::lstat(name.c_str(), &st) != 0) continue;
    // Names are taken relative to `top`, and the entry for `top` itself has an empty name.
    seen += name.substr(top.size()) + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
            std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + "\n";
  }
  return seen;
}

using vault_test::exists;

// A store that an account of the vault's group may write (root:nogroup
// 2770) or that is its own: the account can put a link anywhere in it. A
// link (made here as root and given to the member) never leads root's
// calls out of the store: what it names is left as it was, and nothing is
// made through it.
class RegistryBesideAMember : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing owners and acting as another account needs root, so the tests are skipped where
    // that is not possible.
    if (!vault_test::group_account(member_, group_)) GTEST_SKIP() << "needs root and the account nobody of nogroup";
    ::setenv("VAULT_IPC_GROUP", "nogroup", 1);
  }
  void TearDown() override {
    ::setenv("VAULT_ROOT", saved_.c_str(), 1);
    ::unsetenv("VAULT_IPC_GROUP");
  }

  // A fresh VAULT_ROOT with its store (and HKLM\SOFTWARE, as root's first
  // write made it), shared or the member's own; and a system folder's
  // stand-in, root's 0700, holding files.
  void stage(const std::string& label, bool shared) {
    base_ = saved_ + "/" + label + (shared ? "-shared" : "-own");
    root_ = base_ + "/vault";
    store_ = root_ + "/registry";
    ASSERT_EQ(0, ::mkdir(base_.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(root_.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(store_.c_str(), 0770));
    if (shared) {
      ASSERT_EQ(0, ::chown(store_.c_str(), 0, group_));
      // mkdir subtracts the umask, so the mode is set again here. The set-group-ID bit makes
      // entries created in the store take over its group.
      ASSERT_EQ(0, ::chmod(store_.c_str(), 02770));
    } else {
      // In this setup the folder above the store is the member's as well, so the member can
      // replace the store itself.
      ASSERT_EQ(0, ::chown(root_.c_str(), member_.pw_uid, group_));
      ASSERT_EQ(0, ::chown(store_.c_str(), member_.pw_uid, group_));
    }
    vault_test::make_dirs(store_ + "/HKEY_LOCAL_MACHINE/SOFTWARE");
    system_ = base_ + "/system";
    ASSERT_EQ(0, ::mkdir(system_.c_str(), 0700));
    vault_test::write_file(system_ + "/shadow", "root:*:19000:0:99999:7:::\n");
    vault_test::write_file(system_ + "/sub/kept", "kept");
    ::setenv("VAULT_ROOT", root_.c_str(), 1);
  }
  // A link at `at` naming `target`, the member's.
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(0, ::symlink(target.c_str(), at.c_str())) << at;
    ASSERT_EQ(0, ::lchown(at.c_str(), member_.pw_uid, group_));
  }

  // Taken when the fixture is made, before stage() points VAULT_ROOT elsewhere; TearDown puts it
  // back.
  const std::string saved_ = vault_test::root();
  passwd member_ = {};
  gid_t group_ = 0;
  std::string base_, root_, store_, system_;
};

TEST_F(RegistryBesideAMember, ALinkInTheStoreLeadsNoCallOfRootsElsewhere) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string software = "/HKEY_LOCAL_MACHINE/SOFTWARE";
  HKEY held = nullptr;
  DWORD type;
  std::string data;
  // Root's reads of a key, with a generation to look at.
  const auto read = [&] {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key));
    // Asking for a value that does not exist succeeds as a lookup, so the read has to work
    // normally although the generation file cannot be used.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, get(key, "Missing", type, data));
    RegCloseKey(key);
  };
  // Root's changes through a key handle and by name; none may succeed.
  const auto change = [&](const char* victim, const char* tree) {
    EXPECT_EQ(ERROR_ACCESS_DENIED, set(held, "V", REG_SZ, "x"));
    // The refusal is per thread and describes the call just made, so it is checked before further
    // calls can replace it.
    EXPECT_NE(std::string::npos,
              platform::registry_refusal().find("is a symbolic link of account " + std::to_string(member_.pw_uid)))
        << platform::registry_refusal();
    EXPECT_NE(ERROR_SUCCESS, RegDeleteValueA(held, "V"));
    EXPECT_NE(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, victim));
    EXPECT_NE(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, tree));
    EXPECT_NE(ERROR_SUCCESS, RegDeleteTreeA(held, nullptr));
    HKEY made = nullptr;
    EXPECT_NE(ERROR_SUCCESS, RegCreateKeyExA(held, "Made", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr));
    // The same creation by full path, since a walk from the root key may meet the link at another
    // point than a walk through the held handle.
    EXPECT_NE(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Held\\Made", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &made, nullptr));
  };
  // A key folder moved away and the member's link to the stand-in put in
  // its place, the stand-in holding what the key held.
  const auto swap = [&](const std::string& folder, const std::string& inside) {
    // Opened while the folder is still the real one, so the handle remembers a path that will lead
    // to the link.
    held = create("SOFTWARE\\Held");
    ASSERT_EQ(0, ::rename(folder.c_str(), (folder + ".old").c_str()));
    vault_test::write_file(system_ + inside + "/@V", "stand-in");
    vault_test::make_dirs(system_ + inside + "/Victim");
    link(system_, folder);
  };
  const std::string leftover = "/Swept/.x.tmp." + std::to_string(dead) + ".1.0";
  const struct {
    const char* label;
    std::function<void()> stage;  // the member's link, and what root held before
    std::function<void()> run;    // root's calls
  } kCases[] = {
      {"a link named as a dead writer's leftover, swept by the next write",
       [&] {
         held = create("SOFTWARE\\Swept");
         link(system_, store_ + software + leftover);
       },
       [&] {
         EXPECT_EQ(ERROR_SUCCESS, set(held, "V", REG_SZ, "v"));
         EXPECT_FALSE(exists(store_ + software + leftover)) << "the link is removed as a link";
       }},
      {"the generation a link to a file", [&] { link(system_ + "/shadow", store_ + "/.generation"); }, read},
      {"the generation a link to nothing", [&] { link(system_ + "/made", store_ + "/.generation"); }, read},
      {"the generation a second name of a file",
       [&] { ASSERT_EQ(0, ::link((system_ + "/shadow").c_str(), (store_ + "/.generation").c_str())); }, read},
      {"the store a link to a folder",
       [&] {
         ASSERT_EQ(0, ::rename(store_.c_str(), (store_ + ".old").c_str()));
         // Lies where the call would look if it followed the link, so opening "Victim" would
         // succeed in that case.
         vault_test::make_dirs(system_ + "/HKEY_LOCAL_MACHINE/SOFTWARE/Victim");
         link(system_, store_);
       },
       [&] {
         HKEY made = nullptr;
         EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Made", 0, nullptr, 0,
                                                        KEY_ALL_ACCESS, nullptr, &made, nullptr));
         EXPECT_NE(std::string::npos, platform::registry_refusal().find("is a symbolic link of account"))
             << platform::registry_refusal();
         EXPECT_NE(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE"));
         EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Victim", 0, KEY_READ, &made));
       }},
      {"a root key a link to a folder", [&] { swap(store_ + "/HKEY_LOCAL_MACHINE", "/SOFTWARE/Held"); },
       [&] { change("SOFTWARE\\Held\\Victim", "SOFTWARE"); }},
      {"a subkey a link to a folder", [&] { swap(store_ + software + "/Held", ""); },
       [&] { change("SOFTWARE\\Held\\Victim", "SOFTWARE\\Held"); }},
  };
  int round = 0;
  for (const auto& c : kCases) {
    // Setup 0 is the shared store with names opened as the kernel allows, 1 the member's own
    // store, and 2 the shared store with names opened one by one.
    for (const int setup : {0, 1, 2}) {
      // The store shared or the member's own; names opened as the kernel
      // allows, or one by one.
      const bool shared = setup != 1;
      SCOPED_TRACE(std::string(c.label) + (shared ? ", the store shared" : ", the store the member's own") +
                   (setup == 2 ? ", names opened one by one" : ""));
      platform::registry_open_name_by_name(setup == 2);
      // The running number gives each combination a fresh root, so no store or remembered walk is
      // carried over from the one before.
      stage("case" + std::to_string(round++), shared);
      c.stage();
      const std::string before = tree_of(system_);
      c.run();
      EXPECT_EQ(before, tree_of(system_));
      // One case links the generation to this missing name; creating the file through the link
      // would make it appear.
      EXPECT_FALSE(exists(system_ + "/made"));
      // Only the cases that hold a key set this, and it is cleared so that the next round does not
      // close the handle again.
      if (held) RegCloseKey(held);
      held = nullptr;
    }
  }
  // The switch holds for the whole process, so tests that run later would otherwise open names one
  // by one too.
  platform::registry_open_name_by_name(false);
}

// A member of the vault's group may open a key folder, and so take the
// flock its writers take and keep it: root's change ends at the lock's
// bound with ERROR_TIMEOUT, the refusal naming the member's process, and
// the value is left as it was.
TEST_F(RegistryBesideAMember, AMembersLockOnAKeyFolderEndsRootsChangeAtItsBound) {
  stage("flock", true);
  ASSERT_EQ(0, ::chmod(saved_.c_str(), 0711));  // for the member to reach the store
  HKEY key = create("SOFTWARE\\Locked");
  ASSERT_EQ(ERROR_SUCCESS, set(key, "V", REG_SZ, "before"));
  const std::string folder = store_ + "/HKEY_LOCAL_MACHINE/SOFTWARE/Locked";
  // Opening the folder for reading is enough to take the lock, so the member needs no right to
  // change the key.
  vault_test::FlockHolder holder(member_, folder, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(holder.holds());
  {
    // Shortens the wait for locks to 300 ms, so that the bound is reached quickly; the scope ends
    // before the value is read back.
    const vault_test::LockWaits short_waits(std::chrono::milliseconds(300));
    const std::string named = "process " + std::to_string(holder.pid());
    // In a child of root's, so that a change that never ends is seen as such.
    vault_test::ForkedChild changer([&](vault_test::ForkedChild&) {
      if (set(key, "V", REG_SZ, "after") != ERROR_TIMEOUT) return 1;
      if (platform::registry_refusal().find(named) == std::string::npos) return 2;
      return 0;
    });
    EXPECT_EQ(0, changer.wait_for(120)) << "1: not ERROR_TIMEOUT, 2: the holder not named, -2: never ended";
  }
  // The lock is released before the final read, so that read tests the value and not the wait for
  // the lock.
  holder.let_go();
  EXPECT_EQ(0, holder.wait());
  DWORD type;
  std::string data;
  EXPECT_EQ(ERROR_SUCCESS, get(key, "V", type, data));
  EXPECT_EQ("before", data);
  RegCloseKey(key);
}

}  // namespace
