#include "logging/log_show.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "foundation/name_engine.h"
#include "foundation/os_services.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "foundation/static_singleton.h"
#include "logging/batutil.h"
#include "logging/default_logger.h"
#include "logging/ilog.h"
#include "logging/log_factory.h"
#include "logging/log_failure_report.h"
#include "logging/message_catalog.h"
#include "platform/process.h"
#include "storage_io/file_error.h"

using messages::MessageArgument;

// Writes from threads with different batch handles meet here, so the log
// has a lock of its own.
struct LogOpenHandle {
  boost::shared_ptr<Loggers::ILog> logger;
  std::string name;
  std::mutex lock;
};

namespace {

constexpr int kLogsModule = 39;

// ---- The calling thread's state --------------------------------------------
//
// What a line needs of its thread, in one record reached once per line.
// Plain data, never destroyed before the thread's storage goes: lines
// logged by other thread-local destructors still find it.

// The text of a line's prefix around its seconds, as formatted for one
// minute of one format on one thread.
struct PrefixTexts {
  std::int64_t minuteStart = 0;  // UTC, seconds since 1970
  int format = -1;               // none yet
  bool subSecond = false;
  DWORD thread = 0;
  std::uint8_t headLength = 0;
  std::uint8_t tailLength = 0;
  char head[48] = {};  // up to the seconds
  char tail[48] = {};  // after them
};
// The longest prefix.
constexpr std::size_t kPrefixRoom = sizeof PrefixTexts::head + 6 + sizeof PrefixTexts::tail;

struct ThreadState {
  // The trace gate.
  unsigned gateCalls = 0;
  bool readingTraceLevel = false;
  // Writes that failed on this thread; the core compares before and after.
  unsigned failedWrites = 0;
  // Set while the failure of a write is being shown, so that failure cannot
  // start another report.
  bool reportingWriteFailure = false;
  // The zone offset costs a look at the zone data: asked once a minute.
  std::int64_t zoneMinute = 0;
  bool zoneKnown = false;
  int zoneOffset = 0;
  PrefixTexts prefix;
  // The buffer a line is formatted into, kept from line to line so a line
  // costs no allocation. A line logged while it is in use (a failure report,
  // the banner of a rolled-over file) goes into a string of its own.
  bool lineInUse = false;
  char line[1024] = {};
};
static_assert(std::is_trivially_destructible<ThreadState>::value, "the state must outlive every destructor");

thread_local ThreadState t_thread;

// The calling thread's state. Its address is worked out once and hidden
// from the compiler, which would otherwise work it out again (a call, in a
// shared library) after every call it makes.
ThreadState& threadState() {
  ThreadState* state = &t_thread;
  asm("" : "+r"(state));
  return *state;
}

// ---- Trace gate ----------------------------------------------------------
//
// The gate is on every logging call, so a stopped message must cost next to
// nothing. Each thread counts its own calls (no shared counter to fight
// over); on its first call and every 50th after it, the setting is read
// again once a second has passed since the last read anywhere in the
// process, since a registry read costs far more than the calls between.

constexpr std::int32_t kFirstTraceId = 16385;
constexpr unsigned kGateReadEvery = 50;
constexpr unsigned long long kGateReadIntervalMs = 1000;
// Starts at the default threshold, so a message that races the first read
// of the setting is not lost.
std::atomic<std::int32_t> g_gateThreshold{kFirstTraceId};
// The tick of the last read plus one; 0 before the first.
std::atomic<unsigned long long> g_gateLastRead{0};

void readTraceLevel(ThreadState& thread) {
  // Reading the setting or the clock may log: those lines pass the gate as it stands.
  if (thread.readingTraceLevel) return;
  thread.readingTraceLevel = true;
  try {
    const unsigned long long now = getTickCount64() + 1;
    unsigned long long last = g_gateLastRead.load(std::memory_order_relaxed);
    // One thread reads for all; the others keep the threshold as it is.
    if ((last == 0 || now - last >= kGateReadIntervalMs) &&
        g_gateLastRead.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      unsigned int level = 0;
      sys_getconfignum("LogTraceLevel", &level, 0);
      const std::int64_t sum = static_cast<std::int64_t>(kFirstTraceId) + level;
      g_gateThreshold.store(sum >= INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(sum), std::memory_order_relaxed);
    }
  } catch (...) {
    // The threshold stays as it was.
  }
  thread.readingTraceLevel = false;
}

bool passesGate(ThreadState& thread, int id) {
  if (thread.gateCalls++ % kGateReadEvery == 0) readTraceLevel(thread);
  const std::int32_t threshold = g_gateThreshold.load(std::memory_order_relaxed);
  return threshold == INT32_MAX || id < threshold;
}

// ---- Line prefix ----------------------------------------------------------

const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

class LogTimeFormatSettings : public StaticSingleton::CStaticSingleton<LogTimeFormatSettings> {
 public:
  LoggingDateTimeFormat format() const { return format_; }
  bool subSecond() const { return subSecond_; }

 private:
  friend class StaticSingleton::CStaticSingleton<LogTimeFormatSettings>;
  LogTimeFormatSettings() {
    unsigned int format = 0, subSecond = 1;
    sys_getconfignum("LoggingDateTimeFormat", &format, 0);
    sys_getconfignum("SubSecondLogging", &subSecond, 1);
    format_ = format == 1 ? LogDateTimeWithZone : LogDateTimeDefault;
    subSecond_ = subSecond != 0;
  }

  LoggingDateTimeFormat format_ = LogDateTimeDefault;
  bool subSecond_ = true;
};

int zoneOffsetFor(ThreadState& thread, std::int64_t minuteStart) {
  if (!thread.zoneKnown || thread.zoneMinute != minuteStart) {
    thread.zoneOffset = dat_get_tzbias();
    thread.zoneMinute = minuteStart;
    thread.zoneKnown = true;
  }
  return thread.zoneOffset;
}

std::uint8_t textLength(int printed, std::size_t size) {
  return static_cast<std::uint8_t>(printed < 0 ? 0 : std::min(static_cast<std::size_t>(printed), size - 1));
}

// Formats the texts around the seconds for the minute of `now`.
void formatPrefixTexts(ThreadState& thread, const UnixTime& now, LoggingDateTimeFormat format, bool subSecond,
                       DWORD threadId) {
  PrefixTexts& texts = thread.prefix;
  const std::int64_t intoMinute = (now.seconds % 60 + 60) % 60;
  texts.minuteStart = now.seconds - intoMinute;
  const int offset = zoneOffsetFor(thread, texts.minuteStart);
  const std::uint64_t ticks = platform::kFileTimeUnixEpoch + static_cast<std::uint64_t>(texts.minuteStart) * 10000000u;
  const FILETIME minute = platform::u64_to_filetime(ticks);
  isotime utc, local;
  sys_sys2iso(&utc, &minute);
  dat_adjtime(&local, &utc, offset);
  const char* month = local.month >= 1 && local.month <= 12 ? kMonths[local.month - 1] : "???";
  int head, tail;
  if (format == LogDateTimeWithZone) {
    const int absolute = offset < 0 ? -offset : offset;
    head = std::snprintf(texts.head, sizeof texts.head, "%02d-%s-%04d %02d:%02d:", local.day, month, local.year,
                         local.hour, local.minute);
    tail = std::snprintf(texts.tail, sizeof texts.tail, " %c%02d:%02d [%d] ", offset < 0 ? '-' : '+', absolute / 60,
                         absolute % 60, static_cast<int>(threadId));
  } else {
    head = std::snprintf(texts.head, sizeof texts.head, subSecond ? "%s%02d %02d:%02d:" : "%s%02d %02d:%02d", month,
                         local.day, local.hour, local.minute);
    tail = std::snprintf(texts.tail, sizeof texts.tail, " [%d] ", static_cast<int>(threadId));
  }
  texts.headLength = textLength(head, sizeof texts.head);
  texts.tailLength = textLength(tail, sizeof texts.tail);
  texts.format = format;
  texts.subSecond = subSecond;
  texts.thread = threadId;
}

// Puts the prefix of a line into `out`, kPrefixRoom characters at most, and
// returns its length. All but the seconds changes once a minute at most, so
// each thread keeps the text around them, as formatted then, and counts the
// seconds from the start of that minute.
std::size_t putTimeAndThreadId(ThreadState& thread, char* out, LoggingDateTimeFormat format, bool subSecond) {
  const UnixTime now = sys_unixNow();
  const DWORD threadId = GetCurrentThreadId();
  PrefixTexts& texts = thread.prefix;
  // In unsigned arithmetic: a time before the cached minute is far past its end.
  std::uint64_t intoMinute = static_cast<std::uint64_t>(now.seconds) - static_cast<std::uint64_t>(texts.minuteStart);
  if (intoMinute >= 60 || texts.format != format || texts.subSecond != subSecond || texts.thread != threadId) {
    formatPrefixTexts(thread, now, format, subSecond, threadId);
    intoMinute = static_cast<std::uint64_t>(now.seconds - texts.minuteStart);
  }
  // Whole arrays, a fixed size the compiler copies in a few moves; the
  // room behind is the caller's (kPrefixRoom).
  char* at = out;
  std::memcpy(at, texts.head, sizeof texts.head);
  at += texts.headLength;
  if (format == LogDateTimeWithZone || subSecond) {
    // A zone shifts whole minutes: the seconds are those of UTC.
    const unsigned second = static_cast<unsigned>(intoMinute);
    const unsigned millisecond = static_cast<unsigned>(now.milliseconds);
    at[0] = static_cast<char>('0' + second / 10);
    at[1] = static_cast<char>('0' + second % 10);
    at[2] = '.';
    at[3] = static_cast<char>('0' + millisecond / 100 % 10);
    at[4] = static_cast<char>('0' + millisecond / 10 % 10);
    at[5] = static_cast<char>('0' + millisecond % 10);
    at += 6;
  }
  std::memcpy(at, texts.tail, sizeof texts.tail);
  at += texts.tailLength;
  return static_cast<std::size_t>(at - out);
}

std::size_t putPrefix(ThreadState& thread, char* out) {
  const LogTimeFormatSettings& settings = LogTimeFormatSettings::instance();
  return putTimeAndThreadId(thread, out, settings.format(), settings.subSecond());
}

void appendPrefix(ThreadState& thread, std::string& out) {
  char prefix[kPrefixRoom];
  out.append(prefix, putPrefix(thread, prefix));
}

// A whole line: prefix, text and end of line, formatted before any lock is taken.
std::string prefixedLine(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 48);
  appendPrefix(threadState(), line);
  line += text;
  line += '\n';
  return line;
}

// A line of the thread's log into the thread's buffer, with a byte to
// spare behind it: its length, or npos when it takes the general path (a
// text of another form, too long a line).
std::size_t putLine(ThreadState& thread, int module, int id, const MessageArgument& argument, char* letter) {
  char* const line = thread.line;
  const std::size_t prefix = putPrefix(thread, line);
  const std::size_t room = sizeof thread.line - prefix - 2;
  const std::size_t text = msg_putShowText(line + prefix, room, module, id, argument, letter);
  if (text == std::string::npos) return text;
  line[prefix + text] = '\n';
  return prefix + text + 1;
}

// The thread's line buffer for one line; none while an outer line of the
// thread is using it.
class ThreadLine {
 public:
  explicit ThreadLine(ThreadState& thread) : thread_(thread.lineInUse ? nullptr : &thread) {
    if (thread_) thread_->lineInUse = true;
  }
  ~ThreadLine() {
    if (thread_) thread_->lineInUse = false;
  }
  ThreadLine(const ThreadLine&) = delete;
  ThreadLine& operator=(const ThreadLine&) = delete;

  explicit operator bool() const { return thread_ != nullptr; }

 private:
  ThreadState* thread_;
};

// ---- Writers ----------------------------------------------------------------

// Runs `write`, which writes one line to a logger. A failure goes to the
// event log with the line; an E or F line flushes the thread's log.
template <class Write>
bool writeChecked(const char* line, std::size_t size, char severity, Write write) {
  try {
    write();
  } catch (...) {
    ++threadState().failedWrites;
    std::string shown(line, size);
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    logging_detail::reportLoggingFailure("Failed to log message: \"" + shown + "\"");
    return false;
  }
  if (severity == 'E' || severity == 'F') log_flush();
  return true;
}

bool writeToOpenLog(LogOpenHandle& log, const std::string& line, char severity) {
  bool written = false;
  {
    std::lock_guard<std::mutex> guard(log.lock);
    if (!log.logger) return false;
    written = log_writeToLogger(*log.logger, line, severity);
  }
  return written;
}

// ---- The current log of log_open -------------------------------------------

// Every open log is owned here, so a log closed by one thread stays alive
// for a write another thread has begun. Never destroyed: lines logged from
// static destructors still find it.
struct OpenLogs {
  std::mutex lock;
  std::map<LogOpenHandle*, std::shared_ptr<LogOpenHandle>> logs;
  std::shared_ptr<LogOpenHandle> current;
  std::atomic<bool> hasCurrent{false};  // lets the null route skip the lock
};

OpenLogs& openLogs() {
  static OpenLogs* logs = new OpenLogs;
  return *logs;
}

std::shared_ptr<LogOpenHandle> currentOpenLog() {
  OpenLogs& open = openLogs();
  if (!open.hasCurrent.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> guard(open.lock);
  return open.current;
}

std::shared_ptr<LogOpenHandle> findOpenLog(LogOpenHandle* handle) {
  OpenLogs& open = openLogs();
  std::lock_guard<std::mutex> guard(open.lock);
  auto found = open.logs.find(handle);
  return found == open.logs.end() ? nullptr : found->second;
}

void rememberOpenLog(const std::shared_ptr<LogOpenHandle>& handle) {
  OpenLogs& open = openLogs();
  std::lock_guard<std::mutex> guard(open.lock);
  open.logs[handle.get()] = handle;
  open.current = handle;
  open.hasCurrent.store(true, std::memory_order_release);
}

void forgetOpenLog(LogOpenHandle* handle) {
  OpenLogs& open = openLogs();
  std::shared_ptr<LogOpenHandle> doomed;  // freed after the lock is given back
  std::lock_guard<std::mutex> guard(open.lock);
  auto found = open.logs.find(handle);
  if (found != open.logs.end()) {
    doomed = found->second;
    open.logs.erase(found);
  }
  if (open.current.get() == handle) {
    open.current.reset();
    open.hasCurrent.store(false, std::memory_order_release);
  }
}

// ---- The core ---------------------------------------------------------------

// The letter a line counts as: E, F, I, W as themselves, any other by the
// generic ids 4097 to 4100, else nothing.
char countedLetter(char letter, int id) {
  if (letter == 'E' || letter == 'F' || letter == 'I' || letter == 'W') return letter;
  switch (id) {
    case 4097:
      return 'I';
    case 4098:
      return 'W';
    case 4099:
      return 'E';
    case 4100:
      return 'F';
    default:
      return ' ';
  }
}

void count(char letter, int id) { batutil_UpdateLogStatistics(countedLetter(letter, id)); }
void count(LogFileHandle& handle, char letter, int id) { batutil_UpdateLogStatistics(handle, countedLetter(letter, id)); }

// Shows "error writing file <name>" once for a failed write.
void showWriteFailure(const std::string& name) {
  ThreadState& thread = threadState();
  if (thread.reportingWriteFailure) return;
  thread.reportingWriteFailure = true;
  log_show(nullptr, kLogsModule, 4152, name);
  thread.reportingWriteFailure = false;
}

// Writes a whole line to the thread's log, or to standard output when it has none.
void writeToStream(const std::string& line, char severity) {
  LogFileHandlePtr handle = batutil_GetLogStream();
  LogFileLock lock(handle->mutex_);
  if (handle->log_) {
    log_writeToLogger(*handle->log_, line, severity);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// The same with the thread's handle, `current`, locked by the caller: its
// own log when it has one, as batutil_GetLogStream would choose.
void writeToStream(LogFileHandle& current, const std::string& line, char severity) {
  if (current.log_) {
    log_writeToLogger(*current.log_, line, severity);
  } else {
    writeToStream(line, severity);
  }
}

// The same for a line in the thread's buffer, with a byte to spare behind
// it. The file logger ends lines in CR LF: a line with no other line feed
// (`oneLine`, known before the lock is taken) takes that end in place and
// goes to the file as it stands.
void writeThreadLine(LogFileHandle& current, char* line, std::size_t size, bool oneLine, char severity) {
  Loggers::ILog* logger = current.log_.get();
  if (!logger || typeid(*logger) != typeid(DefaultLogger)) {
    writeToStream(current, std::string(line, size), severity);
    return;
  }
  DefaultLogger& file = static_cast<DefaultLogger&>(*logger);
  if (!oneLine) {
    writeChecked(line, size, severity, [&] { file.writeText(line, size); });
    return;
  }
  line[size - 1] = '\r';
  line[size] = '\n';
  writeChecked(line, size - 1, severity, [&] { file.writeAsIs(line, size + 1); });
}

// Every line is formatted before the log's lock is taken; the lock covers
// the write and the count that may roll the file over after it.
int showCore(logopt* options, int module, int id, const MessageArgument& argument, char callerLetter) {
  ThreadState& thread = threadState();
  if (!passesGate(thread, id)) return 0;
  const unsigned failedBefore = thread.failedWrites;
  std::string failedLog;
  try {
    LogFileHandlePtr privateHandle;
    LogFileHandle* const handle = &batutil_CurrentLogFileHandle(privateHandle);
    char letter = callerLetter;
    std::string text;
    if (!options) {
      if (std::shared_ptr<LogOpenHandle> current = currentOpenLog()) {
        msg_id2str(text, module, id, argument, &letter);
        const std::string line = prefixedLine(text);
        LogFileLock lock(handle->mutex_);
        if (!writeToOpenLog(*current, line, letter)) failedLog = current->name;
        count(*handle, letter, id);
      } else {
        ThreadLine slot(thread);
        std::size_t size = 0;
        std::string spilled;  // a line the thread's buffer does not take
        try {
          size = slot ? putLine(thread, module, id, argument, &letter) : std::string::npos;
          if (size == std::string::npos) {
            size = 0;
            appendPrefix(thread, spilled);
            msg_appendShowText(spilled, module, id, argument, &letter);
            spilled += '\n';
          }
        } catch (...) {
          // Nothing to write; the line still counts, as it always has.
          size = 0;
          spilled.clear();
        }
        const bool oneLine = size && !std::memchr(thread.line, '\n', size - 1);
        LogFileLock lock(handle->mutex_);
        if (size) writeThreadLine(*handle, thread.line, size, oneLine, letter);
        if (!spilled.empty()) writeToStream(*handle, spilled, letter);
        count(*handle, letter, id);
      }
    } else if (options == LOGOPT_THREAD_LOG || !(options->collect || options->bare || options->destination ||
                                                 options->discard)) {
      count(letter, id);
      msg_show(options, module, id, argument, nullptr);
    } else if (options->collect) {
      msg_id2str(text, module, id, argument, &letter);
      options->collected = text + "\n";
      count(letter, id);
    } else if (options->bare) {
      msg_id2str(text, module, id, argument, &letter);
      const std::size_t blank = text.find(' ');
      const std::string line = prefixedLine(blank == std::string::npos ? text : text.substr(blank + 1));
      LogFileLock lock(handle->mutex_);
      count(letter, id);
      writeToStream(line, letter);
    } else if (options->destination) {
      msg_id2str(text, module, id, argument, &letter);
      const std::string line = prefixedLine(text);
      LogFileLock lock(handle->mutex_);
      if (!writeToOpenLog(*options->destination, line, letter)) failedLog = options->destination->name;
      count(*handle, letter, id);
    } else {
      msg_id2str(text, module, id, argument, &letter);
      count(letter, id);
    }
    if (thread.failedWrites == failedBefore) return 1;
    if (failedLog.empty()) failedLog = batutil_GetLogName();
  } catch (...) {
    // Logging never raises to its caller.
    return 1;
  }
  showWriteFailure(failedLog);
  return 0;
}

// Cleans the system's text of an error code into one line.
std::string systemErrorText(unsigned error, void* moduleHandle) {
  char buffer[1024] = {};
  sys_formatmessage(static_cast<int>(error), buffer, sizeof buffer, static_cast<HMODULE>(moduleHandle));
  std::string text;
  for (const char* c = buffer; *c; ++c) {
    if (*c == '\r') {
      text += ' ';
    } else if (*c != '\n') {
      text += *c;
    }
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// printf into a buffer of `bufferSize` bytes: longer output is cut to
// bufferSize - 1 characters. Short texts never touch the heap for the buffer.
std::string vformat(std::size_t bufferSize, const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (needed < 0) {
    text.clear();
  } else if (static_cast<std::size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(needed));
  } else {
    const std::size_t kept = std::min(static_cast<std::size_t>(needed), bufferSize - 1);
    text.resize(kept + 1);
    std::vsnprintf(&text[0], kept + 1, format, again);
    text.resize(kept);
  }
  va_end(again);
  return text;
}

// Writes a text without prefix: to the current or destination log of
// log_open, else to the thread's log. False when a write failed.
bool printText(logopt* options, LogOpenHandle* current, const std::string& text) {
  LogOpenHandle* target = options ? options->destination : current;
  if (target) return writeToOpenLog(*target, text + "\n", '\0');
  ThreadState& thread = threadState();
  const unsigned failedBefore = thread.failedWrites;
  msg_cleartext("%s", text.c_str());
  return thread.failedWrites == failedBefore;
}

}  // namespace

// ---- Public calls -----------------------------------------------------------

bool logCheckTraceLevel(int id) { return passesGate(threadState(), id); }

std::string log_formatTimeAndThreadId(LoggingDateTimeFormat format, bool subSecond) {
  char prefix[kPrefixRoom];
  return std::string(prefix, putTimeAndThreadId(threadState(), prefix, format, subSecond));
}

std::string getTimeStampString() {
  FILETIME now;
  isotime utc;
  sys_sys2iso(&utc, nullptr);
  sys_iso2sys(&now, &utc);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ull;
  const long long seconds = ticks > kTicksTo1970 ? static_cast<long long>((ticks - kTicksTo1970) / 10000000ull) : 0;
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08llX", seconds);
  return buffer;
}

bool log_writeToLogger(Loggers::ILog& logger, const std::string& line, char severity) {
  return writeChecked(line.data(), line.size(), severity, [&] { logger.writeString(line, severity); });
}

void log_writeLine(const std::string& text, char severity) {
  try {
    writeToStream(prefixedLine(text), severity);
  } catch (...) {
  }
}

void log_writeRaw(const std::string& text, char severity) {
  try {
    LogFileHandlePtr handle = batutil_GetLogStream();
    LogFileLock lock(handle->mutex_);
    if (handle->log_) log_writeToLogger(*handle->log_, text + "\n", severity);
  } catch (...) {
  }
}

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
  va_list args;
  va_start(args, format);
  const std::string text = vformat(16383, format, args);
  va_end(args);
  return log_show(nullptr, module, id, text);
}

int log_show(const std::string& logFile, int module, int id, const std::string& text) {
  if (logFile.empty()) return 0;
  LogFileHandlePtr previous;
  bool installed = false;
  bool opened = false;
  try {
    previous = batutil_SetPrivateLogFileHandle(LogFileHandlePtr(new LogFileHandle));
    installed = true;
    batutil_LogOpen(logFile, 0);
    opened = true;
    log_show(module, id, "%s", text.c_str());
  } catch (...) {
  }
  try {
    if (opened) batutil_LogClose(nullptr, nullptr);
  } catch (...) {
  }
  if (installed) batutil_SetPrivateLogFileHandle(previous);
  return 1;
}

int log_sys(logopt* options, int module, int id, unsigned error) {
  return log_sys(options, module, id, error, std::string(), nullptr);
}

int log_sys(logopt* options, int module, int id, unsigned error, const std::string& severity, void* moduleHandle) {
  std::string text;
  try {
    text = systemErrorText(error, moduleHandle);
  } catch (...) {
    return 1;
  }
  return showCore(options, module, id, MessageArgument::text(text.c_str()), severity.empty() ? '\0' : severity[0]);
}

LogOpenHandle* log_open(const std::string& path, const char* mode) { return log_open(path, mode, 0); }

LogOpenHandle* log_open(const std::string& path, const char* mode, std::uint32_t flagsAndAttributes) {
  std::shared_ptr<LogOpenHandle> handle;
  try {
    handle = std::make_shared<LogOpenHandle>();
    std::string translatedPath;
    sys_trans(translatedPath, path);
    handle->logger = LogFactory::createLogger();
    LogFactory::open(*handle->logger, translatedPath, mode ? mode : "", flagsAndAttributes);
    handle->name = path.empty() ? "unnamed" : path;
    rememberOpenLog(handle);
    return handle.get();
  } catch (const std::bad_alloc&) {
    log_showEx(nullptr, kLogsModule, 4109, nullptr);
  } catch (const std::exception& error) {
    const FileNotExistException* missing = dynamic_cast<const FileNotExistException*>(&error);
    if (missing) {
      const bool reading = mode && std::string(mode).find('r') != std::string::npos;
      log_show(nullptr, kLogsModule, reading ? 4144 : 4145, path);
    } else {
      logging_detail::reportLoggingFailure("Failed to open Log File");
    }
  } catch (...) {
    logging_detail::reportLoggingFailure("Failed to open Log File");
  }
  return nullptr;
}

LogOpenHandle* log_create(const std::string& path) { return log_open(path, "w"); }

int log_close(LogOpenHandle* handle, std::uint32_t number, std::string* nameOut) {
  if (nameOut) nameOut->clear();
  if (!handle) return 0;
  std::shared_ptr<LogOpenHandle> log = findOpenLog(handle);
  if (!log) return 0;
  // No longer current first: whatever the close and rename log goes elsewhere.
  forgetOpenLog(handle);
  int failedMessage = 0;
  try {
    boost::shared_ptr<Loggers::ILog> logger;
    LogFileHandlePtr owner = batutil_GetLogStream(log->logger);
    LogFileLock ownerLock(owner->mutex_);
    {
      std::lock_guard<std::mutex> guard(log->lock);
      logger.swap(log->logger);
    }
    std::string finalName = log->name;
    try {
      failedMessage = 4148;
      if (logger) logger->close();
      if (number != 0) {
        failedMessage = 4160;
        char digits[16];
        std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(number));
        nam_fmtincl(finalName, NAM_CODE_NAME, digits, 8);
        if (!logger || logger->rename(finalName, log->name) <= 0) throw std::runtime_error("rename failed");
      }
      failedMessage = 0;
    } catch (...) {
      finalName = log->name;
    }
    if (nameOut) *nameOut = finalName;
  } catch (...) {
    if (!failedMessage) failedMessage = 4148;
  }
  if (failedMessage) log_show(nullptr, kLogsModule, failedMessage, log->name);
  return failedMessage ? -1 : 0;
}

int log_print(logopt* options, const char* format, const void* argument) {
  try {
    const MessageArgument value = MessageArgument::untyped(argument);
    const std::string text = messages::formatText(format ? format : "", &value, 1, 1023);
    const std::shared_ptr<LogOpenHandle> current = options ? nullptr : currentOpenLog();
    if (printText(options, current.get(), text)) return 1;
    showWriteFailure(options && options->destination ? options->destination->name
                     : current                       ? current->name
                                                     : batutil_GetLogName());
  } catch (...) {
    return 1;
  }
  return 0;
}

int log_show_raw(int id, const char* format, ...) {
  if (!logCheckTraceLevel(id)) return 0;
  va_list args;
  va_start(args, format);
  const std::string text = vformat(1024, format, args);
  va_end(args);
  // Already formatted: the text goes in as the argument of a plain "%s".
  return log_print(nullptr, "%s", text.c_str());
}

int log_flush() {
  try {
    batutil_FlushLog();
  } catch (...) {
  }
  return 1;
}

std::uint32_t getLogErrors() { return batutil_getLogErrors(); }
std::uint32_t getLogFailures() { return batutil_getLogFailures(); }
std::uint32_t getLogWarnings() { return batutil_getLogWarnings(); }
