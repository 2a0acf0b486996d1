#pragma once
// AuditLog: the CSV audit file to which creations append one line per
// account or user they made. Opened only to append a line and closed at
// once; its logging mode stays 0.

#include <string>
#include <vector>

#include "account_component/log_base.h"

namespace Tolvern {

class AuditLog : public LogBase {
 public:
  explicit AuditLog(const std::string& fileName) : LogBase(fileName, 0) {}

  // The notice, the version line and the column line.
  void writeHeader() override;
  // The stamp, ", ", the field text, a line end.
  void writeEntry(const char* text, int flag) override;

  // The values as CSV fields: each between double quotes with every double
  // quote inside doubled, joined by ", ".
  static std::string fieldText(const std::vector<std::string>& values);
};

}  // namespace Tolvern
