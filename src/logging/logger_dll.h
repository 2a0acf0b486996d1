#pragma once
// LoggerDll: forwards every call to a logger made by the logger plug-in
// library, loaded by name and bound by its export "createLogger".

#include "logging/ilog.h"
#include "platform/win_types.h"

class LoggerDll : public Loggers::ILog {
 public:
  // Loads `libraryName` through LibrarySearchPath and makes the plug-in's
  // logger with `configurationPath`. Throws LoggerException "Cannot load
  // library '%s'" or "Factory method not found in library '%s'", and
  // "Factory of library '%s' made no logger" when the factory returns null.
  LoggerDll(const char* libraryName, const char* configurationPath);
  LoggerDll(const LoggerDll&) = delete;
  LoggerDll& operator=(const LoggerDll&) = delete;
  // The plug-in's logger dies before its library is freed.
  ~LoggerDll() override;

  void open(const std::string& path, const char* mode) override;
  void openLog(const std::string& path, std::uint32_t flagsAndAttributes, int positionMode) override;
  void close() override;
  std::int64_t tell() override;
  void seek(std::int64_t offset) override;
  std::string readAll() override;
  int rename(const std::string& newPath, const std::string& oldPath) override;
  void write(const char* text, char severity) override;
  void writeString(const std::string& text, char severity) override;
  void flush() override;
  Loggers::LogType getType() override;
  void addLogger(boost::shared_ptr<Loggers::ILog> logger) override;

 private:
  HMODULE library = nullptr;
  CreateLoggerFunction factory = nullptr;
  boost::shared_ptr<Loggers::ILog> logger;
};
