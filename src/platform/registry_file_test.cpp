#include "platform/registry_file.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/support/vault_test_environment.h"

namespace {

LONG set(HKEY key, const char* name, DWORD type, const std::string& data) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
}

std::string get(HKEY root, const char* path, const char* name, DWORD* type = nullptr) {
  HKEY key;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char buffer[256];
  DWORD size = sizeof(buffer);
  LONG rc = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(buffer, size) : "<no value>";
}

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
  RegCreateKeyExA(key, "Sub\\Deeper", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
  set(sub, "Expand", REG_EXPAND_SZ, std::string("%TEMP%\0", 7));
  RegCloseKey(sub);
  return key;
}

TEST(RegistryFile, ExportWritesRegistryEditorText) {
  HKEY key = fill_sample("SOFTWARE\\Sample");
  std::string text;
  ASSERT_EQ(ERROR_SUCCESS, platform::export_registry_text("HKLM\\software\\sample", text));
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
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed\\Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &doomed,
                  nullptr);
  RegCloseKey(doomed);
  ASSERT_EQ(ERROR_SUCCESS, platform::import_registry_text(text));
  EXPECT_EQ(std::string("value\0", 6), get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Imported", "Name"));
  EXPECT_EQ("\x01\x02\x03\x04", get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Imported", "Long"));
  EXPECT_EQ("<no key>", get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed", "x"));
  EXPECT_EQ(ERROR_BADDB, platform::import_registry_text("not a registry file\n"));
  EXPECT_EQ(ERROR_BADDB, platform::import_registry_text("REGEDIT4\n\"orphan\"=\"value\"\n"));
  EXPECT_EQ(ERROR_BADKEY, platform::import_registry_text("REGEDIT4\n[HKEY_NOWHERE\\x]\n"));
}

TEST(RegistryFile, SaveAndLoadKeyRestoresItExactly) {
  HKEY key = fill_sample("SOFTWARE\\Saved");
  std::string file = vault_test::root() + "/drives/c/saved.reg";
  ASSERT_EQ(ERROR_SUCCESS, RegSaveKeyA(key, "C:\\saved.reg", nullptr));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, RegSaveKeyA(key, file.c_str(), nullptr));
  // Change it, then load the saved form back over it, and into a new place.
  set(key, "Number", REG_DWORD, std::string("\x01\0\0\0", 4));
  set(key, "Extra", REG_SZ, std::string("x\0", 2));
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, RegLoadKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Saved", "C:\\saved.reg"));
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
  EXPECT_EQ(0u, run_tool({"set", key, "Executive", "REG_MULTI_SZ", "QO_CONF=C:\\c", "QO_LOGS=C:\\l"}));
  EXPECT_EQ(0u, run_tool({"set", "HKLM\\SOFTWARE\\Tarnex", "Count", "REG_DWORD", "0x10"}));
  EXPECT_EQ(std::string("C:\\Vault\\Conf\0", 14), get(HKEY_LOCAL_MACHINE, key.c_str() + 19, "QO_CONF"));
  EXPECT_EQ(std::string("QO_CONF=C:\\c\0QO_LOGS=C:\\l\0\0", 27), get(HKEY_LOCAL_MACHINE, key.c_str() + 19, "Executive"));
  EXPECT_EQ(std::string("\x10\0\0\0", 4), get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex", "Count"));
  EXPECT_EQ(0u, run_tool({"query", key, "qo_conf"}));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, run_tool({"query", key, "Absent"}));

  // The installer's backup and restore: "regedit /e file hive", "regedit /s file".
  std::string file = vault_test::root() + "/regbackup.reg";
  EXPECT_EQ(0u, run_tool({"/e", file, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex"}));
  EXPECT_EQ(0u, run_tool({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnex"}));
  EXPECT_EQ("<no key>", get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex", "Count"));
  EXPECT_EQ(0u, run_tool({"/s", file}));
  EXPECT_EQ(std::string("\x10\0\0\0", 4), get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex", "Count"));
  EXPECT_EQ(std::string("C:\\Vault\\Conf\0", 14), get(HKEY_LOCAL_MACHINE, key.c_str() + 19, "QO_CONF"));
  EXPECT_EQ(64u, run_tool({"frobnicate"}));
}

}  // namespace
