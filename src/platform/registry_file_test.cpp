/*
 * Checks the registry text form from three sides: the exact text of an export, what imports and
 * loads leave in the store, and the command line tool run as a separate process. The helpers set
 * and get work on raw bytes, so closing NULs count in the comparisons. The RegistryLoad tests
 * replace a key holding ten "old" values with ten "new" ones and accept no mixture, whether a load
 * fails, runs beside a reader or is killed halfway.
 */
#include "platform/registry_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sync_objects.h"
#include "platform/tool_run.h"
#include "tests/support/forked_child.h"
#include "tests/support/stand_in_folder.h"
#include "tests/support/vault_test_environment.h"

namespace {

// The size comes from the string, so a closing NUL is stored only when the caller includes it in
// data.
LONG set(HKEY key, const char* name, DWORD type, const std::string& data) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
}

// Failures come back as marker texts, so a test can compare them like data. A value of more than
// 256 bytes does not fit the buffer and reads as "<no value>".
std::string get(HKEY root, const char* path, const char* name, DWORD* type = nullptr) {
  HKEY key;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char buffer[256];
  DWORD size = sizeof(buffer);
  LONG rc = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(buffer, size) : "<no value>";
}

// Holds a value for each written form: quoted text, dword, plain hex and hex with a type. "Lines"
// is a REG_SZ that must go out as hex because of its line break. The caller closes the returned
// key. Lengths are given explicitly because a literal with NULs inside would otherwise be cut at
// the first one.
HKEY fill_sample(const char* path) {
  HKEY key;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                           nullptr));
  set(key, "", REG_SZ, std::string("default\0", 8));
  set(key, "Text", REG_SZ, std::string("say \"hi\" C:\\x\0", 14));
  set(key, "Number", REG_DWORD, std::string("\x2a\0\0\0", 4));
  set(key, "Data", REG_BINARY, std::string("\x01\x02\xff", 3));
  set(key, "Lines", REG_SZ, std::string("a\nb\0", 4));
  set(key, "Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
  HKEY sub;
  // Creates two levels at once, so the export must also show "Sub", which has no values of its
  // own.
  RegCreateKeyExA(key, "Sub\\Deeper", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
  set(sub, "Expand", REG_EXPAND_SZ, std::string("%TEMP%\0", 7));
  RegCloseKey(sub);
  return key;
}

TEST(RegistryFile, ExportWritesRegistryEditorText) {
  HKEY key = fill_sample("SOFTWARE\\Sample");
  std::string text;
  // Asks with a short root and lower case; the expected text has the full root name and the case
  // used at creation.
  ASSERT_EQ(ERROR_SUCCESS, platform::export_registry_text("HKLM\\software\\sample", text));
  // Values are expected in name order, not in the order fill_sample set them. export_key does not
  // sort, so this order comes from the enumeration.
  EXPECT_EQ(
      "REGEDIT4\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sample]\n"
      "@=\"default\"\n"
      "\"Data\"=hex:01,02,ff\n"
      "\"Lines\"=hex(1):61,0a,62,00\n"
      "\"Multi\"=hex(7):61,00,62,00,00\n"
      "\"Number\"=dword:0000002a\n"
      "\"Text\"=\"say \\\"hi\\\" C:\\\\x\"\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sample\\Sub]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sample\\Sub\\Deeper]\n"
      "\"Expand\"=hex(2):25,54,45,4d,50,25,00\n",
      text);
  RegCloseKey(key);
}

TEST(RegistryFile, ImportAppliesValuesAndDeletions) {
  // Covers CRLF line ends, a comment, a continued hex list and both kinds of deletion. "Gone"
  // never existed, so its line also checks that deleting an absent value is no error.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\r\n"
      "\"Name\"=\"value\"\r\n"
      "\"Long\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"Gone\"=-\r\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Doomed]\r\n";
  HKEY doomed;
  // The child makes the deletion prove that a whole tree goes, not just an empty key.
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed\\Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &doomed,
                  nullptr);
  RegCloseKey(doomed);
  ASSERT_EQ(ERROR_SUCCESS, platform::import_registry_text(text));
  EXPECT_EQ(std::string("value\0", 6), get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Imported", "Name"));
  EXPECT_EQ("\x01\x02\x03\x04", get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Imported", "Long"));
  EXPECT_EQ("<no key>", get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed", "x"));
  // Three separate failures: no header, a value before any key line, and a root name that is not
  // known. The last text parses well and fails only when applied, hence the different code.
  EXPECT_EQ(ERROR_BADDB, platform::import_registry_text("not a registry file\n"));
  EXPECT_EQ(ERROR_BADDB, platform::import_registry_text("REGEDIT4\n\"orphan\"=\"value\"\n"));
  EXPECT_EQ(ERROR_BADKEY, platform::import_registry_text("REGEDIT4\n[HKEY_NOWHERE\\x]\n"));
}

TEST(RegistryFile, SaveAndLoadKeyRestoresItExactly) {
  HKEY key = fill_sample("SOFTWARE\\Saved");
  std::string file = vault_test::root() + "/drives/c/saved.reg";
  ASSERT_EQ(ERROR_SUCCESS, RegSaveKeyA(key, "C:\\saved.reg", nullptr));
  // Names the same file by its POSIX path, so the second save must meet the existing file and
  // refuse.
  EXPECT_EQ(ERROR_ALREADY_EXISTS, RegSaveKeyA(key, file.c_str(), nullptr));
  // Change it, then load the saved form back over it, and into a new place.
  set(key, "Number", REG_DWORD, std::string("\x01\0\0\0", 4));
  set(key, "Extra", REG_SZ, std::string("x\0", 2));
  RegCloseKey(key);
  // "Extra" was added after the save and must be gone afterwards, which shows that a load replaces
  // the key and does not merge into it.
  ASSERT_EQ(ERROR_SUCCESS, RegLoadKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Saved", "C:\\saved.reg"));
  // The file's sections are all named after SOFTWARE\Saved; loading them here checks that the
  // names are moved below the new key.
  ASSERT_EQ(ERROR_SUCCESS, RegLoadKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Copy", file.c_str()));
  for (const char* place : {"SOFTWARE\\Saved", "SOFTWARE\\Copy"}) {
    DWORD type = 0;
    EXPECT_EQ(std::string("\x2a\0\0\0", 4), get(HKEY_LOCAL_MACHINE, place, "Number", &type));
    EXPECT_EQ(REG_DWORD, type);
    EXPECT_EQ("<no value>", get(HKEY_LOCAL_MACHINE, place, "Extra"));
    EXPECT_EQ(std::string("a\nb\0", 4), get(HKEY_LOCAL_MACHINE, place, "Lines"));
    EXPECT_EQ(std::string("say \"hi\" C:\\x\0", 14), get(HKEY_LOCAL_MACHINE, place, "Text"));
    std::string deeper = std::string(place) + "\\Sub\\Deeper";
    EXPECT_EQ(std::string("%TEMP%\0", 7), get(HKEY_LOCAL_MACHINE, deeper.c_str(), "Expand", &type));
    EXPECT_EQ(REG_EXPAND_SZ, type);
  }
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegLoadKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", "C:\\absent.reg"));
}

// Ten values V0..V9 of `text` at `path`.
void fill_ten(const char* path, const std::string& text) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  // The text is stored without a NUL, so "new" is saved as hex(1):6e,65,77 and get returns exactly
  // "new" with nothing to strip.
  for (int v = 0; v < 10; ++v) ASSERT_EQ(ERROR_SUCCESS, set(key, ("V" + std::to_string(v)).c_str(), REG_SZ, text));
  RegCloseKey(key);
}

// "old" or "new" when all ten values of `path` hold it, else what was found.
std::string ten_of(const char* path) {
  std::string first = get(HKEY_LOCAL_MACHINE, path, "V0");
  // If the key is missing, all ten reads give "<no key>" and agree, so the open below decides the
  // result.
  for (int v = 1; v < 10; ++v) {
    std::string other = get(HKEY_LOCAL_MACHINE, path, ("V" + std::to_string(v)).c_str());
    if (other != first) return "mixed: " + first + " and " + other;
  }
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  DWORD values = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  // The count catches values beyond V0 to V9, which the comparison alone would not notice.
  return values == 10 ? first : std::to_string(values) + " values";
}

// Each test starts with C:\new.reg holding ten "new" values and the target key holding ten "old"
// ones. RegSaveKeyA refuses an existing file, so SetUp passes only where C:\new.reg is not there
// yet.
class RegistryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fill_ten("SOFTWARE\\Source", "new");
    HKEY source;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Source", 0, KEY_READ, &source));
    ASSERT_EQ(ERROR_SUCCESS, RegSaveKeyA(source, "C:\\new.reg", nullptr));
    RegCloseKey(source);
    fill_ten(kTarget, "old");
  }
  static constexpr const char* kTarget = "SOFTWARE\\Target";
};

// A file with one value the store refuses: the load fails and the key keeps
// every old value.
TEST_F(RegistryLoad, AFailingLoadLeavesTheKeyAsItWas) {
  std::string text;
  ASSERT_EQ(ERROR_SUCCESS, platform::read_text_file("C:\\new.reg", text));
  // The saved text ends in a newline and has one section, so this line becomes the eleventh value
  // of that section. Ten good values are applied before it is refused, which is the case where a
  // load in place would show.
  text += "\"bad/name\"=\"x\"\n";
  ASSERT_EQ(ERROR_SUCCESS, platform::write_text_file("C:\\bad.reg", text, true));
  EXPECT_NE(ERROR_SUCCESS, RegLoadKeyA(HKEY_LOCAL_MACHINE, kTarget, "C:\\bad.reg"));
  EXPECT_EQ("old", ten_of(kTarget));
  // The same key still takes a good load afterwards, so the failed one has not blocked it.
  ASSERT_EQ(ERROR_SUCCESS, RegLoadKeyA(HKEY_LOCAL_MACHINE, kTarget, "C:\\new.reg"));
  EXPECT_EQ("new", ten_of(kTarget));
}

// Loads beside a reader in another process: every read finds the value.
TEST_F(RegistryLoad, ReadersBesideALoadAlwaysFindTheKey) {
  const std::string done = vault_test::root() + "/loads.done";
  vault_test::ForkedChild reader([&](vault_test::ForkedChild& self) {
    self.ready_and_wait();
    int missing = 0;
    // The child reads until the parent creates the file, so its reads overlap the loads; the exit
    // code carries the result back.
    while (::access(done.c_str(), F_OK) != 0) {
      std::string v = get(HKEY_LOCAL_MACHINE, kTarget, "V5");
      // Either content is right, since a read may come before or after the first swap. Only a
      // marker text or other data counts as missing.
      if (v != "old" && v != "new") ++missing;
    }
    return missing ? 1 : 0;
  });
  // The reader must be up before the loads start, or they could finish before its first read.
  ASSERT_TRUE(reader.await_ready());
  reader.go();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ERROR_SUCCESS, RegLoadKeyA(HKEY_LOCAL_MACHINE, kTarget, "C:\\new.reg"));
  vault_test::write_file(done, "");
  EXPECT_EQ(0, reader.wait()) << "a read found the value missing";
}

// A load killed at any moment leaves the old key or the new one, and what
// it left half made is swept by the next load.
TEST_F(RegistryLoad, AKilledLoadLeavesOldOrNew) {
  // The delay before the kill grows from 1 ms in round 0 to 28 ms in round 9, so that the kills
  // fall at different points of a load.
  for (int round = 0; round < 10; ++round) {
    vault_test::ForkedChild loader([&](vault_test::ForkedChild& self) {
      self.ready_and_wait();
      // Runs until killed; the return below only gives the lambda its result type.
      for (;;) RegLoadKeyA(HKEY_LOCAL_MACHINE, kTarget, "C:\\new.reg");
      return 0;
    });
    ASSERT_TRUE(loader.await_ready());
    loader.go();
    ::usleep(1000 * (1 + round * 3));
    loader.kill();
    // Waits until the child has ended, so that ten_of does not read while a load is still running.
    loader.wait();
    const std::string now = ten_of(kTarget);
    EXPECT_TRUE(now == "old" || now == "new") << now;
  }
  // One load that runs to its end, so leftovers of the killed ones have had their chance to be
  // swept.
  ASSERT_EQ(ERROR_SUCCESS, RegLoadKeyA(HKEY_LOCAL_MACHINE, kTarget, "C:\\new.reg"));
  // Counts entries whose names start with a dot, leaving out "." and "..".
  int hidden = 0;
  const std::string software = vault_test::root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE";
  if (DIR* d = ::opendir(software.c_str())) {
    while (struct dirent* e = ::readdir(d)) hidden += e->d_name[0] == '.' && e->d_name[1] != '\0' && e->d_name[1] != '.';
    ::closedir(d);
  }
  EXPECT_EQ(0, hidden);
}

// Runs the tool with args after its own path and returns its exit code. code starts at 1, so a
// failed query is not taken for success.
DWORD run_tool(const std::vector<std::string>& args) {
  std::string tool = std::string(std::getenv("VAULT_TEST_BINARY_DIR")) + "/bin/vault-regedit";
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  HANDLE process = platform::start_process(argv);
  EXPECT_NE(nullptr, process);
  WaitForSingleObject(process, 20000);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

TEST(RegistryFile, CommandLineToolSetsExportsAndImports) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Logicals";
  EXPECT_EQ(0u, run_tool({"set", key, "QO_CONF", "REG_SZ", "C:\\Vault\\Conf"}));
  // Each further argument becomes one string of the list. The expected data is 12 + 1 and 12 + 1
  // bytes for the two strings with their NULs, plus one NUL to end the list: 27.
  EXPECT_EQ(0u, run_tool({"set", key, "Executive", "REG_MULTI_SZ", "QO_CONF=C:\\c", "QO_LOGS=C:\\l"}));
  EXPECT_EQ(0u, run_tool({"set", "HKLM\\SOFTWARE\\Tarnex", "Count", "REG_DWORD", "0x10"}));
  // Skips the 19 characters of "HKEY_LOCAL_MACHINE\", as get takes the root as a handle and only
  // the path below it.
  EXPECT_EQ(std::string("C:\\Vault\\Conf\0", 14), get(HKEY_LOCAL_MACHINE, key.c_str() + 19, "QO_CONF"));
  EXPECT_EQ(std::string("QO_CONF=C:\\c\0QO_LOGS=C:\\l\0\0", 27), get(HKEY_LOCAL_MACHINE, key.c_str() + 19, "Executive"));
  EXPECT_EQ(std::string("\x10\0\0\0", 4), get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex", "Count"));
  // The value was set as "QO_CONF", so this also checks that names match without regard to case.
  EXPECT_EQ(0u, run_tool({"query", key, "qo_conf"}));
  // The tool passes the registry's error code on as its exit code.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, run_tool({"query", key, "Absent"}));

  // The installer's backup and restore: "regedit /e file hive", "regedit /s file".
  std::string file = vault_test::root() + "/regbackup.reg";
  EXPECT_EQ(0u, run_tool({"/e", file, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex"}));
  // The key must be gone before the restore, or the old values could make the checks below pass.
  EXPECT_EQ(0u, run_tool({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex"}));
  EXPECT_EQ("<no key>", get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex", "Count"));
  EXPECT_EQ(0u, run_tool({"/s", file}));
  EXPECT_EQ(std::string("\x10\0\0\0", 4), get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex", "Count"));
  EXPECT_EQ(std::string("C:\\Vault\\Conf\0", 14), get(HKEY_LOCAL_MACHINE, key.c_str() + 19, "QO_CONF"));
  EXPECT_EQ(64u, run_tool({"frobnicate"}));
}

// A store refused for what lies on its way reaches the one who ran the
// tool: root without VAULT_IPC_GROUP in a $VAULT_ROOT the vault's group may
// write is told which folder and which setting, not only "Access is
// denied".
TEST(RegistryFile, CommandLineToolSaysWhyTheStoreWasRefused) {
  vault_test::SharedVaultRoot vault;
  if (!vault.make("regedit-refused")) GTEST_SKIP() << "needs root and the account nobody of nogroup";
  const std::string tool = std::string(std::getenv("VAULT_TEST_BINARY_DIR")) + "/bin/vault-regedit";
  platform::ToolRun made;
  // The first run must succeed and create the value, so that the later failures come from the
  // dropped setting and not from a missing key.
  ASSERT_TRUE(platform::run_tool({tool, "set", "HKLM\\SOFTWARE\\T", "v", "REG_SZ", "x"}, true, made));
  ASSERT_EQ(0, made.exit_code) << made.output;
  ::unsetenv("VAULT_IPC_GROUP");  // as sudo drops it
  // Writing and reading must both be refused with the full explanation.
  for (const char* command : {"set", "query"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> argv{tool, command, "HKLM\\SOFTWARE\\T", "v"};
    // set needs a type and data after the value name; query takes neither.
    if (std::string(command) == "set") argv.insert(argv.end(), {"REG_SZ", "y"});
    platform::ToolRun refused;
    ASSERT_TRUE(platform::run_tool(argv, true, refused));
    EXPECT_EQ(static_cast<int>(ERROR_ACCESS_DENIED), refused.exit_code);
    EXPECT_NE(std::string::npos, refused.output.find(vault.root + "/registry")) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("VAULT_IPC_GROUP")) << refused.output;
  }
}

}  // namespace
