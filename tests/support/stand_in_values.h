#pragma once
// Building the stand-in management service's values in tests: answers,
// list elements joined by their separators, field lists put together.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/management_service.h"

namespace vault_test {

inline ManagementService::Answer values(std::vector<std::string> v) {
  return ManagementService::Answer{std::move(v), {}, false, {}};
}
// Fields by \x1f (a list's element), elements by \x1e; nested lists use \x1d and \x1c.
inline std::string joined(const std::vector<std::string>& fields, char separator = '\x1f') {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? std::string(1, separator) : "") + fields[i];
  return out;
}
inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace vault_test
