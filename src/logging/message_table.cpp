#include "logging/message_table.h"

#include <vector>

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

constexpr std::size_t kTextCount = sizeof kTexts / sizeof kTexts[0];
constexpr std::size_t kModuleCount = sizeof kModules / sizeof kModules[0];
// The indexes below span the numbers from first to last: keep them small.
static_assert(kTextCount < 0xFFFF && kTexts[kTextCount - 1].id - kTexts[0].id < 0x10000, "ids too far apart");
static_assert(kModules[0].module >= 0 && kModules[kModuleCount - 1].module < 0x1000, "module numbers too large");

// Every logged line looks up its text and its module's code: both tables are
// indexed by number once, so a look-up is one step rather than a search.
struct Index {
  std::int64_t firstId = 0;
  std::vector<std::uint16_t> texts;  // by id - firstId: position in kTexts + 1, 0 for none
  std::vector<const char*> codes;    // by module number
};

// Never destroyed: lines logged from static destructors still look texts up.
const Index& index() {
  static const Index* built = [] {
    Index* index = new Index;
    index->firstId = kTexts[0].id;
    index->texts.assign(static_cast<std::size_t>(kTexts[kTextCount - 1].id - index->firstId + 1), 0);
    for (std::size_t i = 0; i < kTextCount; ++i) {
      index->texts[static_cast<std::size_t>(kTexts[i].id - index->firstId)] = static_cast<std::uint16_t>(i + 1);
    }
    index->codes.assign(static_cast<std::size_t>(kModules[kModuleCount - 1].module + 1), nullptr);
    for (const ModuleEntry& e : kModules) index->codes[static_cast<std::size_t>(e.module)] = e.code;
    return index;
  }();
  return *built;
}

}  // namespace

Table<TextEntry> libraryTexts() { return {kTexts, kTextCount}; }

Table<ModuleEntry> moduleCodes() { return {kModules, kModuleCount}; }

const TextEntry* findLibraryText(std::int64_t id) {
  const Index& at = index();
  if (id < at.firstId || static_cast<std::uint64_t>(id - at.firstId) >= at.texts.size()) return nullptr;
  const std::uint16_t position = at.texts[static_cast<std::size_t>(id - at.firstId)];
  return position ? kTexts + position - 1 : nullptr;
}

const char* findModuleCode(int module) {
  const Index& at = index();
  if (module < 0 || static_cast<std::size_t>(module) >= at.codes.size()) return nullptr;
  return at.codes[static_cast<std::size_t>(module)];
}

}  // namespace messages
