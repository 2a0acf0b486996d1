/*
 * Creates loggers and opens them with file flags. LoggerSettings supplies the type number and the
 * plug-in's configuration path; createLogger() turns the number into a logger and falls back to
 * the file logger, while createLogger(type) does the building and lets LoggerException out. A new
 * logger has no file until it is opened.
 */
#include "logging/log_factory.h"

#include <cstdint>

#include "config/global_setting_helper_adapter.h"
#include "logging/default_logger.h"
#include "logging/logger_dll.h"
#include "logging/logger_exception.h"
#include "logging/multi_logger.h"

const char* const LogFactory::kPluginLibrary = "Sarvenne.dll";

LoggerSettings::LoggerSettings() {
  CGlobalSettingHelperAdapter<CRegFactoryRetriever> settings;
  std::int32_t type = 1;
  settings->getGlobalSetting("LoggerType", type, 1);
  loggerType_ = type;
  settings->getGlobalSetting("ServerRootDirectory", serverRootDirectory_, std::string("F:\\Keldmoor"));
}

// Plain joining: a root of "D:\Vault\" gives "D:\Vault\\conf\log4cxx.conf".
std::string LoggerSettings::configurationPath() const { return serverRootDirectory_ + "\\conf\\log4cxx.conf"; }

boost::shared_ptr<Loggers::ILog> LogFactory::createLogger(Loggers::LogType type) {
  switch (type) {
    case Loggers::DefaultLogType:
      return boost::shared_ptr<Loggers::ILog>(new DefaultLogger);
    case Loggers::DllLogType: {
      const std::string configuration = LoggerSettings::instance().configurationPath();
      return boost::shared_ptr<Loggers::ILog>(new LoggerDll(kPluginLibrary, configuration.c_str()));
    }
    case Loggers::MultiLogType: {
      const std::string configuration = LoggerSettings::instance().configurationPath();
      boost::shared_ptr<Loggers::ILog> multi(new MultiLogger);
      // The order counts: lines reach the plug-in first, and tell answers from the last member,
      // the file logger. If the plug-in raises, the half-built fan-out is released.
      multi->addLogger(boost::shared_ptr<Loggers::ILog>(new LoggerDll(kPluginLibrary, configuration.c_str())));
      multi->addLogger(boost::shared_ptr<Loggers::ILog>(new DefaultLogger));
      return multi;
    }
  }
  return boost::shared_ptr<Loggers::ILog>();
}

void LogFactory::open(Loggers::ILog& logger, const std::string& path, const char* mode,
                      std::uint32_t flagsAndAttributes) {
  // The overload with flags is not part of ILog, whose function table is fixed for the plug-in, so
  // the concrete type has to be found by a cast.
  if (auto* file = dynamic_cast<DefaultLogger*>(&logger)) {
    file->open(path, mode, flagsAndAttributes);
  } else if (auto* several = dynamic_cast<MultiLogger*>(&logger)) {
    several->open(path, mode, flagsAndAttributes);
  } else {
    logger.open(path, mode);
  }
}

boost::shared_ptr<Loggers::ILog> LogFactory::createLogger() {
  const int type = LoggerSettings::instance().loggerType();
  // Other numbers, 7 for example, go straight to the file logger and never reach the cast, so the
  // result is not empty.
  if (type == Loggers::DllLogType || type == Loggers::MultiLogType) {
    try {
      return createLogger(static_cast<Loggers::LogType>(type));
    } catch (const LoggerException&) {
      // A missing plug-in is no error: the file logger takes its place.
    }
  }
  return createLogger(Loggers::DefaultLogType);
}
