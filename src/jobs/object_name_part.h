#pragma once
// Texts from outside (a session GUID, the "/needpif:" name) become parts of
// kernel-object and log-file names only when they pass this check.

#include <cstddef>
#include <string>

namespace jobs {

// Longest text accepted; leaves room for the fixed parts of object names.
constexpr std::size_t kMaxObjectNamePart = 128;

// True for 1 to kMaxObjectNamePart characters out of letters, digits and
// "{}-_." with no "..": no path separators, blanks, control or format
// characters. An empty text passes only when `allowEmpty`.
bool isValidObjectNamePart(const std::string& text, bool allowEmpty);

}  // namespace jobs
