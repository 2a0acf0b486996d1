#pragma once
// The library's own message texts and the module codes, generated at build
// time from message_texts.txt.

#include <cstddef>
#include <cstdint>

#include "logging/message_text.h"

namespace messages {

struct TextEntry {
  std::uint32_t id;
  const char* listed;    // as message_texts.txt gives it
  const char* standard;  // with standard directives: the text the catalog uses
  ArgKind kind;
};

struct ModuleEntry {
  int module;
  const char* code;  // four characters, blanks included
};

template <typename T>
struct Table {
  const T* first;
  std::size_t count;
  const T* begin() const { return first; }
  const T* end() const { return first + count; }
  std::size_t size() const { return count; }
};

// Every text, by ascending id.
Table<TextEntry> libraryTexts();
// Every module code, by ascending module number.
Table<ModuleEntry> moduleCodes();

// The library's text of `id`, or null.
const TextEntry* findLibraryText(std::int64_t id);
// The code of `module`, or null for a number the table does not list.
const char* findModuleCode(int module);

}  // namespace messages
