/*
 * Wraps the work of an export so that what it throws becomes an int result, with a text in the
 * shared g_DLLErrors list. databaseExport and transactionExport only fill in an ExportFrame;
 * runExport then empties the list, logs the entry line, calls the body and sorts what it throws by
 * type. guardedExport uses the same list but no frame: it neither empties it nor logs.
 */
#include "installer/export_frame.h"

#include <cstdint>
#include <exception>

#include "foundation/error.h"
#include "installer/dll_error.h"
#include "installer/loggable.h"
#include "installer/unexpected_error.h"
#include "platform/last_error.h"

namespace Corvell {

ExportFrame databaseExport(const std::string& name) {
  ExportFrame frame;
  frame.family = ExportFamily::Database;
  frame.entryLine = name + " ->";
  frame.exitLine = name + " <-";
  frame.unknownFailure = "Unknown exception in " + name + ".";
  return frame;
}

ExportFrame transactionExport(const std::string& entryLine, const std::string& unknownFailure) {
  ExportFrame frame;
  frame.family = ExportFamily::InstallationTransaction;
  frame.entryLine = entryLine;
  frame.unknownFailure = unknownFailure;
  return frame;
}

int runExport(const ExportFrame& frame, const std::function<int()>& body) {
  try {
    g_DLLErrors.clear();
    try {
      logger().printLog(frame.entryLine);
      const int result = body();
      // Reached only when the body returned, so in a database frame an entry line without its exit
      // line marks a body that threw.
      if (!frame.exitLine.empty()) logger().printLog(frame.exitLine);
      return result;
    } catch (const VaultUtilities::Error& error) {
      g_DLLErrors.append(error.getErrorMessage());
      return -1;
    } catch (const unexpected_error& error) {
      return static_cast<int>(error.code());
    } catch (const std::exception& error) {
      // Read before append, whose own system calls could overwrite it. With a last error of 32 a
      // transaction frame returns 32, a database frame -1.
      const DWORD lastError = GetLastError();
      g_DLLErrors.append(error.what());
      return frame.family == ExportFamily::InstallationTransaction ? static_cast<int>(lastError) : -1;
    } catch (...) {
      g_DLLErrors.append(frame.unknownFailure);
      return -1;
    }
  } catch (...) {
    // Only running out of memory while handling a failure comes here.
    return -1;
  }
}

int runDatabaseExport(const std::string& name, const std::function<int()>& body) {
  return runExport(databaseExport(name), body);
}

int guardedExport(const char* name, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    g_DLLErrors.append(error.what());
  } catch (...) {
    g_DLLErrors.append(std::string("Unknown exception in ") + name + ".");
  }
  return -1;
}

}  // namespace Corvell
