/*
 * Turns the log's counts of warnings, errors and failures into a completion text, hands it to the
 * log, the progress object and an optional report, and closes the log. Until Reset, one flag lets
 * the summary be written once and another lets the log be closed once. The three closing methods
 * share the second flag, so the first one called decides what becomes of the log file.
 */
#include "jobs/log_execution_summary.h"

#include "foundation/error.h"
#include "jobs/report_error.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "logging/progress.h"

// Reset does not clear this time, so an object used for a second run needs a new call.
void LogExecutionSummary::MarkStartTime() { dat_lcltime(&startTime_); }

// Errors or failures outrank warnings, and warnings alone still count as success: 2 warnings
// without errors or failures give "Completed with Warnings" and true.
bool LogExecutionSummary::prepareProgressMsg(std::string& state) {
  if (getLogErrors() || getLogFailures()) {
    state = "Completed with Errors";
    return false;
  }
  state = getLogWarnings() ? "Completed with Warnings" : "Completed";
  return true;
}

// With program "run ", arguments x, a and b and separator ',' the result is "run a,b,": argv[0] is
// skipped and the last separator stays.
std::string LogExecutionSummary::PrepareProgInfo(const char* program, int argc, char** argv, char separator) {
  std::string text = program ? program : "";
  for (int i = 1; argv && i < argc; ++i) {
    text += argv[i] ? argv[i] : "";
    text += separator;
  }
  return text;
}

void LogExecutionSummary::Log(int module, boost::shared_ptr<VProgress> progress, std::string reportProcess,
                              std::string reportText) {
  if (logged_) return;
  // Set before the work, so a summary that fails halfway is not started again.
  logged_ = true;
  try {
    const std::uint32_t warnings = getLogWarnings(), errors = getLogErrors(), failures = getLogFailures();
    log_show(module, 4097, "%s", "");
    log_show(module, 4097, "Total processing warnings: %u", warnings);
    log_show(module, 4097, "Total processing errors  : %u", errors);
    log_show(module, 4097, "Total processing failures: %u", failures);
    std::string state;
    const bool success = prepareProgressMsg(state);
    const std::string completion = (type_ == 0 ? "Thread " : "Process ") + state;
    if (progress) progress->SetStatusMsg(state, 1);
    log_show(module, 4097, "%s", "");
    log_show(nullptr, module, 4097, completion);
    if (ISVALID_ISOTIME(startTime_)) {
      isotime now;
      dat_lcltime(&now);
      char elapsed[64] = {};
      dat_elapsed(elapsed, &startTime_, &now);
      log_show(module, 4097, "%s", "");
      log_show(nullptr, module, 4129, std::string(elapsed));
    }
    if (!reportProcess.empty()) {
      // The caller's text stands above the completion line; without it the report holds just that
      // line, such as "Process Completed".
      const std::string message = reportText.empty() ? completion : reportText + "\n" + completion;
      ReportError(VaultUtilities::Error(module, 4097, message), reportProcess, success);
    }
  } catch (const std::exception& error) {
    log_show(nullptr, module, 4099, std::string(error.what()));
  } catch (...) {
    log_show(nullptr, module, 4099, std::string("Failed to display task status."));
  }
}

void LogExecutionSummary::Log(int module, std::string reportProcess, std::string reportText) {
  Log(module, boost::shared_ptr<VProgress>(), std::move(reportProcess), std::move(reportText));
}

void LogExecutionSummary::Close(std::string newBaseName, std::string directory) {
  if (closed_) return;
  closed_ = true;
  batutil_LogClose(newBaseName.empty() ? nullptr : newBaseName.c_str(), directory.empty() ? nullptr : directory.c_str());
}

void LogExecutionSummary::CloseAndRename(std::string newPath) {
  if (closed_) return;
  closed_ = true;
  if (newPath.empty()) {
    batutil_LogClose(nullptr, nullptr);
  } else {
    batutil_LogCloseAndRename(newPath);
  }
}

void LogExecutionSummary::CloseAndMove(std::string directory) {
  if (closed_) return;
  closed_ = true;
  if (directory.empty()) {
    batutil_LogClose(nullptr, nullptr);
  } else {
    batutil_LogCloseAndMove(directory);
  }
}
