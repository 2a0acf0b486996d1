#pragma once
// LogFactory: the logger a log file uses, of the type the setting
// "LoggerType" chooses (1 the file logger, 2 the plug-in "Sarvenne.dll",
// 3 both, plug-in first). The plug-in reads its configuration from
// "ServerRootDirectory" followed by "\conf\log4cxx.conf".

#include <cstdint>
#include <string>

#include "foundation/static_singleton.h"
#include "logging/ilog.h"

// The factory's settings, read once per process.
class LoggerSettings : public StaticSingleton::CStaticSingleton<LoggerSettings> {
 public:
  int loggerType() const { return loggerType_; }
  std::string serverRootDirectory() const { return serverRootDirectory_; }
  // serverRootDirectory() followed directly by "\conf\log4cxx.conf".
  std::string configurationPath() const;

 private:
  friend class StaticSingleton::CStaticSingleton<LoggerSettings>;
  LoggerSettings();

  int loggerType_ = 1;
  std::string serverRootDirectory_;
};

class LogFactory {
 public:
  // The plug-in library's name.
  static const char* const kPluginLibrary;

  // A new logger of the configured type; a plug-in that cannot be bound
  // gives the file logger instead. Never raises LoggerException.
  static boost::shared_ptr<Loggers::ILog> createLogger();
  // A new logger of `type`; LoggerException passes; an unknown type gives
  // an empty pointer.
  static boost::shared_ptr<Loggers::ILog> createLogger(Loggers::LogType type);
  // Opens `logger` in `mode`; the file logger, alone or among others, opens
  // its file with `flagsAndAttributes` too. The plug-in opens its files its
  // own way.
  static void open(Loggers::ILog& logger, const std::string& path, const char* mode, std::uint32_t flagsAndAttributes);
};
