#pragma once
// DefaultLogger: the file logger. Writes a text file with CR LF line ends;
// the severity letter is not used. Opening again closes the previous file
// only once the new one has opened; a failed open keeps the previous file.

#include "logging/ilog.h"

class OsAsciiFile;

class DefaultLogger : public Loggers::ILog {
 public:
  DefaultLogger() = default;

  void open(const std::string& path, const char* mode) override;
  // The same, the file opened with `flagsAndAttributes` too
  // (FILE_FLAG_OPEN_REPARSE_POINT: a link in its place is refused).
  void open(const std::string& path, const char* mode, std::uint32_t flagsAndAttributes);
  void openLog(const std::string& path, std::uint32_t flagsAndAttributes, int positionMode) override;
  void close() override;
  std::int64_t tell() override;
  void seek(std::int64_t offset) override;
  std::string readAll() override;
  // sys_rename: 1 on success (also for two names of one file), -1 on failure.
  int rename(const std::string& newPath, const std::string& oldPath) override;
  void write(const char* text, char severity) override;
  void writeString(const std::string& text, char severity) override;
  void flush() override;
  Loggers::LogType getType() override { return Loggers::DefaultLogType; }
  void addLogger(boost::shared_ptr<Loggers::ILog> logger) override;

  // writeString for a text of `length` characters that need not be a string.
  void writeText(const char* text, std::size_t length);
  // Lines already in the file's form, CR LF ends: written as they stand.
  void writeAsIs(const char* text, std::size_t length);

 private:
  // The calls other than open, openLog, close, getType and addLogger need an open file.
  OsAsciiFile& openFile();

  boost::shared_ptr<OsAsciiFile> file;
};
