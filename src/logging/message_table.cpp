#include "logging/message_table.h"

#include <algorithm>

namespace messages {

namespace {

constexpr ModuleEntry kModules[] = {
#define VAULT_MODULE_CODE(module, code) {module, code},
#define VAULT_MESSAGE_TEXT(id, listed, standard, kind)
#include "logging/message_table.inc"
#undef VAULT_MODULE_CODE
#undef VAULT_MESSAGE_TEXT
};

constexpr TextEntry kTexts[] = {
#define VAULT_MODULE_CODE(module, code)
#define VAULT_MESSAGE_TEXT(id, listed, standard, kind) {id, listed, standard, ArgKind::kind},
#include "logging/message_table.inc"
#undef VAULT_MODULE_CODE
#undef VAULT_MESSAGE_TEXT
};

}  // namespace

Table<TextEntry> libraryTexts() { return {kTexts, sizeof kTexts / sizeof kTexts[0]}; }

Table<ModuleEntry> moduleCodes() { return {kModules, sizeof kModules / sizeof kModules[0]}; }

const TextEntry* findLibraryText(std::int64_t id) {
  auto texts = libraryTexts();
  auto it = std::lower_bound(texts.begin(), texts.end(), id,
                             [](const TextEntry& e, std::int64_t value) { return e.id < value; });
  return it != texts.end() && it->id == id ? it : nullptr;
}

const char* findModuleCode(int module) {
  auto modules = moduleCodes();
  auto it = std::lower_bound(modules.begin(), modules.end(), module,
                             [](const ModuleEntry& e, int value) { return e.module < value; });
  return it != modules.end() && it->module == module ? it->code : nullptr;
}

}  // namespace messages
