/*
 * Formats the header and the time-stamped entries of a CSV log and hands them to writeRaw.
 */
#include "account_component/audit_log.h"

namespace Tolvern {

void AuditLog::writeHeader() {
  writeRaw(kNotice, 0);
  writeRaw(versionLine().c_str(), 0);
  writeRaw(
      "\"TimeStamp\", \"RequestId\", \"VaultAddress\", \"CustomerShortName\", \"AccountName\", \"UserName\", "
      "\"LocationCode\", \"CustomerEmailAddress\"\n",
      0);
}

void AuditLog::writeEntry(const char* text, int flag) {
  if (!text) return;
  writeRaw((stamp() + ", " + text + "\n").c_str(), flag);
}

std::string AuditLog::fieldText(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) {
    // Even an empty value adds its two quotes, so only the first value finds the text empty: an
    // empty value and x give "", "x".
    if (!text.empty()) text += ", ";
    text += '"';
    for (char c : value) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

}  // namespace Tolvern
