#pragma once
// The frame every export of this library runs its work in: the error list
// emptied, an entry line logged, the work run, an exit line logged, and
// every failure turned into a result and a text in the error list, so that
// nothing raised ever leaves an export.

#include <functional>
#include <string>

namespace Corvell {

// Decides what a std::exception that is neither of ours gives.
enum class ExportFamily {
  Database,                 // -1
  InstallationTransaction,  // the Windows last error at the catch
};

struct ExportFrame {
  ExportFamily family = ExportFamily::Database;
  std::string entryLine;       // "DBSetup ->" or a line of the export's own
  std::string exitLine;        // "DBSetup <-"; empty: none
  std::string unknownFailure;  // the text for a failure that is no std::exception
};

// "<name> ->", "<name> <-" and "Unknown exception in <name>.".
ExportFrame databaseExport(const std::string& name);
// An entry line and failure text of the export's own, no exit line.
ExportFrame transactionExport(const std::string& entryLine, const std::string& unknownFailure);

// Runs `body` in `frame` and answers its result, or for a failure:
// VaultUtilities::Error -1 (its text in the list); unexpected_error its
// code() (its text is in the list already); another std::exception its
// what() in the list and -1 or the last error (by family); anything else
// the frame's text and -1.
int runExport(const ExportFrame& frame, const std::function<int()>& body);

// An export that states its own results: `body`'s result; a failure that
// escapes it is -1 with its text (or "Unknown exception in <name>.") in
// the error list. The list is not emptied.
int guardedExport(const char* name, const std::function<int()>& body);

// The usual database export: runExport(databaseExport(name), body).
int runDatabaseExport(const std::string& name, const std::function<int()>& body);

}  // namespace Corvell
