#pragma once
// Shared inside the name engine: parts as views into their texts, so that
// comparisons and rebuilds can mix components of several texts.

#include <array>
#include <string_view>
#include <vector>

#include "foundation/name_engine.h"

namespace nam_detail {

using Part = std::vector<std::string_view>;
using Name = std::array<Part, NAM_PARTS>;

inline int normalSpace(int nameSpace) { return nameSpace == -1 ? 8 : nameSpace; }

inline bool isTextSpace(int nameSpace) {
  switch (nameSpace) {
    case 0: case 1: case 2: case 4: case 7: case 8: return true;
    default: return false;
  }
}

inline bool isSupported(int nameSpace) { return isTextSpace(nameSpace) || nameSpace == NAM_PACKED; }

inline std::string_view textOf(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// The components of a part, each cut to the text: a descriptor that does not
// belong to its text never reads outside it.
Part partView(const nam_part& part, std::string_view text);
Name nameView(const nam_descriptor& parsed, std::string_view text);

// Parses without logging; false when the name space is unsupported or the
// text cannot be scanned (`out` then unchanged).
bool parseQuiet(nam_descriptor& out, std::string_view text, int nameSpace);

}  // namespace nam_detail
