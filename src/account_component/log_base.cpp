/*
 * Appends lines to a log file that other processes may share. Between open and close, writeEntry
 * stamps and escapes a text and passes it to writeRaw, which applies the logging mode and does the
 * write. Standard exceptions from writing or closing come out of writeFailed as one
 * std::runtime_error text.
 */
#include "account_component/log_base.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "foundation/log_call.h"
#include "foundation/os_time.h"
#include "foundation/printable_text.h"
#include "platform/file_types.h"
#include "storage_io/os_ascii_file.h"

namespace Tolvern {
namespace {

constexpr const char kProductName[] = "Tolvern";
constexpr const char kProductVersion[] = "1.0 (build 1)";

[[noreturn]] void writeFailed(const char* cause) {
  throw std::runtime_error(VaultUtilities::formatMessage("Failed to write to the log file due to %s. ", cause));
}

}  // namespace

const char LogBase::kNotice[] = "Tolvern account manager log. Lines may be read while they are written.";

LogBase::LogBase(const std::string& fileName, std::uint16_t loggingMode)
    : fileName_(fileName), loggingMode_(loggingMode) {}

LogBase::~LogBase() {
  // An exception leaving a destructor would end the process, so failures stop here.
  try {
    close();
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in LogBase::~LogBase: %s", error.what());
  } catch (...) {
    log_show(1, 4099, "%s", "Unknown error in LogBase::~LogBase");
  }
}

std::string LogBase::stamp() {
  isotime now;
  dat_lcltime(&now);
  char text[32] = {};
  dat_iso2email(text, &now, 0, 0);
  return text;
}

std::string LogBase::versionLine() {
  return VaultUtilities::formatMessage("%s Version %s\n", kProductName, kProductVersion);
}

void LogBase::open() {
  if (loggingMode_ == 2 || file_) return;
  // Appending, so lines of other writers sharing the file are never overwritten.
  const auto attempt = [this] {
    return boost::shared_ptr<OsAsciiFile>(new OsAsciiFile(
        fileName_, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, true));
  };
  boost::shared_ptr<OsAsciiFile> opened;
  // A budget of 10000 ms in steps of 500 allows 20 attempts, each followed by a wait if locked,
  // then the one below. A later open starts with what is left.
  while (!opened && waitBudget_ >= retryInterval_) {
    try {
      opened = attempt();
    } catch (const FileLockException&) {
      os_time::source().sleep(retryInterval_);
      waitBudget_ -= retryInterval_;
    }
  }
  // With the budget spent, one attempt without waiting: a busy spell must
  // not fail every later operation of this log for good.
  if (!opened) opened = attempt();
  opened->seek(std::int64_t{0}, FILE_END);
  const bool empty = opened->getSize().QuadPart == 0;
  // Must precede writeHeader, since writeRaw raises while file_ is null. In mode 1 the header's
  // lines, flagged 0, are dropped and a new file stays empty.
  file_ = opened;
  if (empty) writeHeader();
}

void LogBase::close() {
  if (!file_) return;
  boost::shared_ptr<OsAsciiFile> closing;
  // Emptied before closing, so after a failed close isOpen() is false and the destructor does not
  // try again.
  closing.swap(file_);
  try {
    closing->close();
  } catch (const std::exception& error) {
    writeFailed(error.what());
  }
}

void LogBase::writeHeader() {
  writeEntry(kNotice, 0);
  writeRaw(versionLine().c_str(), 0);
}

void LogBase::writeEntry(const char* text, int flag) {
  if (!text) return;
  // Caller and vault text reach the lines.
  writeRaw((stamp() + " " + VaultUtilities::printableText(text) + "\n").c_str(), flag);
}

void LogBase::writeRaw(const char* text, int flag) {
  // Tested before the file check, so a suppressed line raises nothing even when the log is closed.
  // In mode 1 a flag of 2 is dropped just like 0.
  if (!text || loggingMode_ == 2 || (loggingMode_ == 1 && flag != 1)) return;
  if (!file_) writeFailed("the file not being open");
  try {
    file_->writeLine(text);
  } catch (const std::exception& error) {
    writeFailed(error.what());
  }
}

}  // namespace Tolvern
