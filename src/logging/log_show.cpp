#include "logging/log_show.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Until log files and the catalog are wired in, every message is written to
// standard output, the route the system takes when no logger exists.

namespace {

int writeLine(int module, int id, const char* text) {
  std::printf("[%d,%d] %s\n", module, id, text ? text : "");
  return 1;
}

}  // namespace

bool logCheckTraceLevel(int id) { return id < 16385; }

int log_show(logopt* options, int module, int id, const void* argument, const std::string&) {
  if (!logCheckTraceLevel(id)) return 0;
  if (options && options != LOGOPT_THREAD_LOG && options->discard) return 1;
  return writeLine(module, id, static_cast<const char*>(argument));
}

int log_showEx(logopt* options, int module, int id, const void* argument) {
  return log_show(options, module, id, argument, std::string());
}

int log_show(logopt* options, int module, int id, const std::string& text) {
  return log_show(options, module, id, text.c_str(), std::string());
}

int log_show(logopt* options, int module, int id, unsigned long long value) {
  if (!logCheckTraceLevel(id)) return 0;
  (void)options;
  return writeLine(module, id, std::to_string(static_cast<std::uint32_t>(value)).c_str());
}

int log_show(int module, int id, const char* format, ...) {
  char buffer[16383];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return log_show(nullptr, module, id, std::string(buffer));
}

int log_show(const std::string& logFile, int module, int id, const std::string& text) {
  if (logFile.empty()) return 0;
  return log_show(nullptr, module, id, text);
}

int log_sys(logopt* options, int module, int id, unsigned error) {
  return log_show(options, module, id, static_cast<unsigned long long>(error));
}
