// Fuzzes the registry's .reg text: importing it (regedit /s) and loading it
// as a saved key file (RegLoadKeyA), in a registry store of its own. What
// imports exports to a text that imports to the same keys and values, and
// a loaded key saves to a file that loads back to the same content.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/registry.h"
#include "platform/registry_file.h"

namespace {

using fuzz_support::check;

const char* const kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

void wipeStore() {
  std::filesystem::remove_all(fuzz_support::rootPath() + "/registry");
  std::filesystem::remove(fuzz_support::rootPath() + "/saved.reg");
  platform::registry_drop_cache();
}

// Each root's text.
std::vector<std::string> exportRoots() {
  std::vector<std::string> texts;
  for (const char* root : kRoots) {
    texts.emplace_back();
    check(platform::export_registry_text(root, texts.back()) == ERROR_SUCCESS);
  }
  return texts;
}

// The key's text with its own name cut from the section lines.
std::string exportBelow(const std::string& key) {
  std::string text;
  check(platform::export_registry_text(key, text) == ERROR_SUCCESS);
  std::string out;
  std::size_t from = 0;
  const std::string section = "\n[" + key;
  for (std::size_t at; (at = text.find(section, from)) != std::string::npos; from = at + section.size()) {
    out.append(text, from, at - from);
    out += "\n[";
  }
  return out + text.substr(from);
}

void importRoundTrip(const std::string& text) {
  wipeStore();
  if (platform::import_registry_text(text) != ERROR_SUCCESS) return;
  const std::vector<std::string> exported = exportRoots();
  wipeStore();
  for (const std::string& root : exported) check(platform::import_registry_text(root) == ERROR_SUCCESS);
  check(exportRoots() == exported);
}

void loadRoundTrip(const std::string& text) {
  wipeStore();
  const std::string file = fuzz_support::rootPath() + "/loaded.reg";
  check(platform::write_text_file(file, text, false) == ERROR_SUCCESS);
  if (RegLoadKeyA(HKEY_LOCAL_MACHINE, "Loaded", file.c_str()) != ERROR_SUCCESS) return;
  HKEY loaded;
  check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Loaded", 0, KEY_READ, &loaded) == ERROR_SUCCESS);
  const std::string saved = fuzz_support::rootPath() + "/saved.reg";
  check(RegSaveKeyA(loaded, saved.c_str(), nullptr) == ERROR_SUCCESS);
  RegCloseKey(loaded);
  check(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Again", saved.c_str()) == ERROR_SUCCESS);
  check(exportBelow("HKEY_LOCAL_MACHINE\\Loaded") == exportBelow("HKEY_LOCAL_MACHINE\\Again"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  importRoundTrip(text);
  loadRoundTrip(text);
  return 0;
}
