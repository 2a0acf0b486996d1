/*
 * Repeats each log operation over the `loggers` vector in a plain loop. Nothing is caught, so a
 * member that throws keeps the call from those after it. A logger added after an open is not
 * opened in turn, and with no members the calls do nothing.
 */
#include "logging/multi_logger.h"

#include "logging/log_factory.h"

void MultiLogger::open(const std::string& path, const char* mode) {
  for (auto& logger : loggers) logger->open(path, mode);
}

void MultiLogger::open(const std::string& path, const char* mode, std::uint32_t flagsAndAttributes) {
  // This overload is not part of the overridden interface, so the flags go through LogFactory,
  // which is given each member by reference.
  for (auto& logger : loggers) LogFactory::open(*logger, path, mode, flagsAndAttributes);
}

void MultiLogger::openLog(const std::string& path, std::uint32_t flagsAndAttributes, int positionMode) {
  for (auto& logger : loggers) logger->openLog(path, flagsAndAttributes, positionMode);
}

void MultiLogger::close() {
  for (auto& logger : loggers) logger->close();
}

std::int64_t MultiLogger::tell() {
  std::int64_t position = 0;
  for (auto& logger : loggers) position = logger->tell();
  return position;
}

void MultiLogger::seek(std::int64_t offset) {
  for (auto& logger : loggers) logger->seek(offset);
}

std::string MultiLogger::readAll() {
  std::string text;
  for (auto& logger : loggers) text = logger->readAll();
  return text;
}

int MultiLogger::rename(const std::string& newPath, const std::string& oldPath) {
  // Each result replaces the one before: members answering 5 and then 0 give 0, as does having no
  // members.
  int result = 0;
  for (auto& logger : loggers) result = logger->rename(newPath, oldPath);
  return result;
}

void MultiLogger::write(const char* text, char severity) {
  for (auto& logger : loggers) logger->write(text, severity);
}

void MultiLogger::writeString(const std::string& text, char severity) {
  for (auto& logger : loggers) logger->writeString(text, severity);
}

void MultiLogger::flush() {
  for (auto& logger : loggers) logger->flush();
}

// The pointer must not be null, as the loops above dereference it unchecked.
void MultiLogger::addLogger(boost::shared_ptr<Loggers::ILog> logger) { loggers.push_back(std::move(logger)); }
