/*
 * Binds a plug-in library at run time and passes logging calls on to the logger it makes. The
 * constructor loads the library, finds its factory and calls it, throwing LoggerException at the
 * first step that yields null. A constructed object therefore holds a logger, which is why the
 * forwarding methods use it without a null check.
 */
#include "logging/logger_dll.h"

#include "foundation/error.h"
#include "foundation/library_search_path.h"
#include "logging/logger_exception.h"
#include "platform/library_loader.h"

using VaultUtilities::formatMessage;

LoggerDll::LoggerDll(const char* libraryName, const char* configurationPath) {
  const std::string name = libraryName ? libraryName : "";
  {
    LibrarySearchPath searchPath;
    try {
      library = searchPath.loadVaultLibrary(name);
    } catch (...) {
      // Whatever the search throws ends up as the same "Cannot load library" error below.
      library = nullptr;
    }
  }
  if (!library) throw LoggerException(formatMessage("Cannot load library '%s'", name.c_str()).c_str());
  factory = reinterpret_cast<CreateLoggerFunction>(platform::get_proc_address(library, "createLogger"));
  if (!factory) {
    // The destructor does not run when a constructor throws, so the library is given back here by
    // hand.
    platform::free_library(library);
    throw LoggerException(formatMessage("Factory method not found in library '%s'", name.c_str()).c_str());
  }
  // A null logger would fail on the first call far from here: refuse it now.
  Loggers::ILog* made = factory(configurationPath ? configurationPath : "");
  if (!made) {
    platform::free_library(library);
    throw LoggerException(formatMessage("Factory of library '%s' made no logger", name.c_str()).c_str());
  }
  logger.reset(made);
}

LoggerDll::~LoggerDll() {
  // Must come before the library is freed: the logger's code, its destructor included, lives in
  // that library.
  logger.reset();
  if (library) platform::free_library(library);
}

void LoggerDll::open(const std::string& path, const char* mode) { logger->open(path, mode); }

void LoggerDll::openLog(const std::string& path, std::uint32_t flagsAndAttributes, int positionMode) {
  logger->openLog(path, flagsAndAttributes, positionMode);
}

void LoggerDll::close() { logger->close(); }
std::int64_t LoggerDll::tell() { return logger->tell(); }
void LoggerDll::seek(std::int64_t offset) { logger->seek(offset); }
std::string LoggerDll::readAll() { return logger->readAll(); }

int LoggerDll::rename(const std::string& newPath, const std::string& oldPath) {
  return logger->rename(newPath, oldPath);
}

void LoggerDll::write(const char* text, char severity) { logger->write(text, severity); }
void LoggerDll::writeString(const std::string& text, char severity) { logger->writeString(text, severity); }
void LoggerDll::flush() { logger->flush(); }
Loggers::LogType LoggerDll::getType() { return logger->getType(); }
void LoggerDll::addLogger(boost::shared_ptr<Loggers::ILog> other) { logger->addLogger(std::move(other)); }
