#pragma once
// Loggers::ILog: what every log file of the system is written through. The
// logger plug-in implements the same table of virtual functions, so the
// order of the declarations below is binding and must not change.
// Loggers do no locking of their own: their callers serialise all use.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace Loggers {

enum LogType : int {
  DefaultLogType = 1,  // the file logger
  DllLogType = 2,      // the logger plug-in
  MultiLogType = 3,    // a fan-out to several loggers
};

class ILog {
 public:
  // Modes "r", "w", "a", "r+", "w+", "a+"; any other mode does nothing.
  virtual void open(const std::string& path, const char* mode) = 0;
  // Opens for reading and writing, creating the file when missing.
  // positionMode 1 writes from the start, any other value appends.
  virtual void openLog(const std::string& path, std::uint32_t flagsAndAttributes, int positionMode) = 0;
  virtual void close() = 0;
  virtual std::int64_t tell() = 0;
  virtual void seek(std::int64_t offset) = 0;
  virtual std::string readAll() = 0;
  // Positive on success.
  virtual int rename(const std::string& newPath, const std::string& oldPath) = 0;
  // The text carries its own line feeds; `severity` is the line's letter.
  virtual void write(const char* text, char severity) = 0;
  virtual void writeString(const std::string& text, char severity) = 0;
  virtual void flush() = 0;
  virtual LogType getType() = 0;
  virtual void addLogger(boost::shared_ptr<ILog> logger) = 0;
  virtual ~ILog() = default;
};

}  // namespace Loggers

// The plug-in's factory: "createLogger" with the path of its configuration
// file; the caller owns the result and deletes it before freeing the library.
extern "C" {
typedef Loggers::ILog* (*CreateLoggerFunction)(const char* configurationPath);
}
