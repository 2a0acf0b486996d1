#pragma once
// LogBase: a manager's operation log, a text file that other processes may
// read while it is written and that several managers may share by name.
// Opened at the start of an operation and closed at its end; every line is
// appended at the file's end as it is at that write, so two writers never
// overwrite each other's lines.
//
// Logging modes: 0 writes every line; 1 only lines flagged 1 (the file is
// still opened, and so created); 2 neither opens nor writes.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

class OsAsciiFile;

namespace Tolvern {

class LogBase {
 public:
  explicit LogBase(const std::string& fileName, std::uint16_t loggingMode = 0);
  // Closes the file; a failure to do so is logged, never raised.
  virtual ~LogBase();
  LogBase(const LogBase&) = delete;
  LogBase& operator=(const LogBase&) = delete;

  // Written when the file is empty right after opening.
  virtual void writeHeader();
  // A time-stamped line: the stamp, a blank, the text, a line end. Control
  // characters of the text (line ends too) are written as "\xHH".
  virtual void writeEntry(const char* text, int flag);

  // Opens the file for appending, creating it when missing. While another
  // writer holds it without write sharing each attempt is followed by a
  // wait of 500 ms, at most 10 s over the object's life; once that budget
  // is spent one attempt is made without waiting and its FileLockException
  // reaches the caller. Other failures of the file layer pass through.
  void open();
  // Closes the file, raising "Failed to write to the log file due to %s. "
  // when its bytes could not be made durable.
  void close();
  bool isOpen() const { return static_cast<bool>(file_); }
  // The text as it stands, unless the mode or a null text stops it; a write
  // failure raises "Failed to write to the log file due to %s. ".
  void writeRaw(const char* text, int flag);

  std::string fileName() const { return fileName_; }
  std::uint16_t loggingMode() const { return loggingMode_; }
  void setLoggingMode(std::uint16_t mode) { loggingMode_ = mode; }

  // The current local time as "%2d-%s-%04d %02d:%02d:%02d " (21 characters).
  static std::string stamp();

 protected:
  // The maker's notice and the product's version line of both headers.
  static const char kNotice[];
  static std::string versionLine();

 private:
  std::string fileName_;
  boost::shared_ptr<OsAsciiFile> file_;
  std::uint32_t waitBudget_ = 10000;  // milliseconds, never restored
  std::uint32_t retryInterval_ = 500;
  std::uint16_t loggingMode_ = 0;
};

}  // namespace Tolvern
