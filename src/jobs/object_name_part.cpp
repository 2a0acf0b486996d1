/*
 * Checks bytes against fixed ASCII ranges, so the locale plays no part: "a.b" passes, while
 * "a..b", "a b" and "a/b" do not.
 */
#include "jobs/object_name_part.h"

namespace jobs {

bool isValidObjectNamePart(const std::string& text, bool allowEmpty) {
  if (text.empty()) return allowEmpty;
  if (text.size() > kMaxObjectNamePart || text.find("..") != std::string::npos) return false;
  for (unsigned char c : text) {
    bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '{' && c != '}' && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace jobs
