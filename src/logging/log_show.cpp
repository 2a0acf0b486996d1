#include "logging/log_show.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "logging/message_catalog.h"

// Until log files and loggers exist every line goes where the system sends
// it when no logger is set: the catalog formats it and it is printed on
// standard output. The time-and-thread prefix and the severity counting come
// with the log files.

using messages::MessageArgument;

namespace {

int showCore(logopt* options, int module, int id, const MessageArgument& argument, char letter) {
  if (!logCheckTraceLevel(id)) return 0;
  try {
    if (!options || options == LOGOPT_THREAD_LOG) {
      msg_show(options, module, id, argument, options ? nullptr : &letter);
      return 1;
    }
    std::string text;
    if (options->collect) {
      msg_id2str(text, module, id, argument, &letter);
      options->collected = text + "\n";
    } else if (options->bare) {
      msg_id2str(text, module, id, argument, &letter);
      const std::size_t blank = text.find(' ');
      log_writeLine(blank == std::string::npos ? text : text.substr(blank + 1), letter);
    } else if (options->destination) {
      // Logs of log_open are not there yet: the line goes to the thread's log.
      msg_id2str(text, module, id, argument, &letter);
      log_writeLine(text, letter);
    } else if (options->discard) {
      msg_id2str(text, module, id, argument, &letter);
    } else {
      msg_show(options, module, id, argument, nullptr);
    }
  } catch (...) {
    // Logging never raises to its caller.
  }
  return 1;
}

}  // namespace

bool logCheckTraceLevel(int id) { return id < 16385; }

void log_writeLine(const std::string& text, char) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void log_writeRaw(const std::string&, char) {}

int log_show(logopt* options, int module, int id, const void* argument, const std::string& severity) {
  return showCore(options, module, id, MessageArgument::untyped(argument), severity.empty() ? '\0' : severity[0]);
}

int log_showEx(logopt* options, int module, int id, const void* argument) {
  return showCore(options, module, id, MessageArgument::untyped(argument), '\0');
}

int log_show(logopt* options, int module, int id, const std::string& text) {
  return showCore(options, module, id, MessageArgument::text(text.c_str()), '\0');
}

// The whole value: a 32-bit directive shows its low 32 bits, a 64-bit one all of it.
int log_show(logopt* options, int module, int id, unsigned long long value) {
  return showCore(options, module, id, MessageArgument::number(value), '\0');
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
