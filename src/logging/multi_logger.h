#pragma once
// MultiLogger: every call goes to each member logger, in the order they
// were added. tell, rename and readAll answer with the last member's result.

#include <vector>

#include "logging/ilog.h"

class MultiLogger : public Loggers::ILog {
 public:
  MultiLogger() = default;

  void open(const std::string& path, const char* mode) override;
  // The file loggers among the members open with `flagsAndAttributes` too.
  void open(const std::string& path, const char* mode, std::uint32_t flagsAndAttributes);
  void openLog(const std::string& path, std::uint32_t flagsAndAttributes, int positionMode) override;
  void close() override;
  std::int64_t tell() override;
  void seek(std::int64_t offset) override;
  std::string readAll() override;
  int rename(const std::string& newPath, const std::string& oldPath) override;
  void write(const char* text, char severity) override;
  void writeString(const std::string& text, char severity) override;
  void flush() override;
  Loggers::LogType getType() override { return Loggers::MultiLogType; }
  void addLogger(boost::shared_ptr<Loggers::ILog> logger) override;

 private:
  std::vector<boost::shared_ptr<Loggers::ILog>> loggers;
};
