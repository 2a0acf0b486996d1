/*
 * Writes a readable dump file when an exception goes unhandled, or on request through makeMyDump.
 * refreshSettings does the work that may allocate or lock, such as reading the configuration and
 * mapping paths, and leaves the results in fixed buffers in g_slots. The constructor fills them
 * before it installs TopLevelFilter, which admits one thread at a time by g_busy and calls
 * writeDump. writeDump then opens a file with createDumpFile, fills it through DumpWriter and
 * reports the outcome to the log.
 */
#include "foundation/mini_dumper.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/settings.h"
#include "foundation/signal_log.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/signal_safe_text.h"

MiniDumper* MiniDumper::instance_ = nullptr;

namespace {

constexpr std::size_t kPathCapacity = 1024;
constexpr std::size_t kNameCapacity = 256;
constexpr int kLogModule = 1;
constexpr int kInformation = 4097;
constexpr int kError = 4099;
// Names tried after the first one is taken: "-0" to "-999".
constexpr int kNameRetries = 1000;
constexpr int kBacktraceFrames = 128;

// What the filter needs, prepared outside the signal handler. Two slots: a
// refresh fills the one the filter is not reading and then switches.
struct DumpSettings {
  char posixFolder[kPathCapacity];    // the folder as a POSIX path; empty when it does not map
  char windowsFolder[kPathCapacity];  // "DumpPath" with a final backslash, empty for the current folder
  char appName[kNameCapacity];
  std::uint32_t mode;
};

DumpSettings g_slots[2];
// Index of the slot that writeDump reads. refreshSettings fills the other one and stores its index
// last.
std::atomic<int> g_current{0};
std::mutex g_refreshMutex;
std::string g_configuredName = "Application";  // under g_refreshMutex
std::atomic<bool> g_enabled{true};
// 1 while TopLevelFilter writes a dump. g_busyThread then holds the writing thread's id, which
// lets the filter tell a fault inside its own dump from one in another thread.
std::atomic<int> g_busy{0};
std::atomic<long> g_busyThread{0};

using Text = platform::SignalSafeText<kPathCapacity + kNameCapacity>;
// A Text is declared with 1024 + 256 = 1280 characters. Flushing once more than 512 are pending
// leaves room for a long line to follow.
constexpr std::size_t kTextFlushAt = kPathCapacity / 2;

// Cuts text that does not fit to capacity - 1 characters, so the result is null-terminated in each
// case. The capacity must be at least 1.
void copyText(char* destination, std::size_t capacity, const std::string& text) {
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(destination, text.data(), n);
  destination[n] = '\0';
}

long currentThreadId() { return ::syscall(SYS_gettid); }

std::string programName() {
  char buffer[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string name = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("Application");
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  name = name.substr(name.find_last_of('/') + 1);
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// log_show takes a std::string, whose construction may allocate, so the signal path goes through
// log_signalLine with the plain characters.
void report(bool inSignal, int id, const char* text) {
  if (inSignal) {
    log_signalLine(kLogModule, id, text);
  } else {
    log_show(nullptr, kLogModule, id, std::string(text));
  }
}

// Opens a new dump file with the first free name; -1 with `error` (a
// Windows number) when none could be made. `shown` gets the Windows name.
int createDumpFile(const DumpSettings& settings, Text& shown, DWORD& error) {
  // The first round, -1, tries the name without a suffix. For "App", process 4660 and second
  // 1694498816 the name is App-1234-65000000.dmp, then App-1234-65000000-0.dmp. The clock is read
  // again in each round, so the second may change between tries.
  for (int retry = -1; retry < kNameRetries; ++retry) {
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Text leaf;
    leaf.text(settings.appName).character('-').hex(static_cast<std::uint32_t>(::getpid()), 4).character('-');
    leaf.hex(static_cast<std::uint64_t>(now.tv_sec), 8);
    if (retry >= 0) leaf.character('-').decimal(retry);
    leaf.text(".dmp");
    shown.clear();
    shown.text(settings.windowsFolder).text(leaf.c_str());
    // Checked after `shown` is filled, so the failure message can still name the file.
    if (!settings.posixFolder[0]) {
      error = ERROR_PATH_NOT_FOUND;
      return -1;
    }
    Text path;
    path.text(settings.posixFolder).character('/').text(leaf.c_str());
    // O_EXCL makes open fail on an existing name instead of overwriting an earlier dump; EEXIST
    // then leads to the next name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      // With O_CREAT a missing name is a missing folder.
      error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : platform::win_error_from_errno(errno);
      return -1;
    }
  }
  error = ERROR_FILE_EXISTS;
  return -1;
}

struct RegisterName {
  int index;
  const char* name;
};
#if defined(__x86_64__)
// Each index selects an entry of gregs in the x86-64 ucontext. On other processors the table is
// absent and registers() writes nothing.
constexpr RegisterName kRegisters[] = {
    {REG_RAX, "RAX"}, {REG_RBX, "RBX"},       {REG_RCX, "RCX"},    {REG_RDX, "RDX"}, {REG_RSI, "RSI"},
    {REG_RDI, "RDI"}, {REG_RBP, "RBP"},       {REG_RSP, "RSP"},    {REG_R8, "R8"},   {REG_R9, "R9"},
    {REG_R10, "R10"}, {REG_R11, "R11"},       {REG_R12, "R12"},    {REG_R13, "R13"}, {REG_R14, "R14"},
    {REG_R15, "R15"}, {REG_RIP, "RIP"},       {REG_EFL, "EFLAGS"}, {REG_ERR, "ERR"}, {REG_TRAPNO, "TRAPNO"},
    {REG_CR2, "CR2"}, {REG_CSGSFS, "CSGSFS"},
};
#endif

// Builds the dump in a fixed member buffer and writes it out in pieces, without heap strings. It
// does not own the descriptor: writeDump opens it before and closes it afterwards.
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd) {}

  bool write(const DumpSettings& settings, const EXCEPTION_POINTERS* pointers, const void* context) {
    line().text("VaultCrashDump 1");
    line().text("Application: ").text(settings.appName);
    line().text("ProcessId: ").unsignedDecimal(static_cast<std::uint32_t>(::getpid()));
    line().text("ThreadId: ").unsignedDecimal(static_cast<std::uint64_t>(currentThreadId()));
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    line().text("Time: ").decimal(now.tv_sec);
    line().text("DumpMode: ").unsignedDecimal(settings.mode);
    if (pointers && pointers->ExceptionRecord) {
      const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
      line().text("ExceptionCode: 0x").hex(record.ExceptionCode, 8);
      line().text("Signal: ").decimal(record.Signal).character(' ').text(platform::signal_name(record.Signal));
      line().text("SignalCode: ").decimal(record.SignalCode);
      line().text("FaultAddress: 0x").hex(reinterpret_cast<std::uintptr_t>(record.FaultAddress), 16);
      line().text("InstructionAddress: 0x").hex(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress), 16);
    } else {
      line().text("Exception: none");
    }
    registers(context);
    // The header and registers reach the file before the stack is walked, so they are kept even if
    // the walk does not return.
    flush();
    line().text("Backtrace:");
    // backtrace_symbols_fd writes straight to the descriptor. Text still in the buffer would land
    // after the frames, so the heading goes out first; the same holds for the memory map below.
    flush();
    void* frames[kBacktraceFrames];
    const int count = ::backtrace(frames, kBacktraceFrames);
    ::backtrace_symbols_fd(frames, count, fd_);
    line().text("MemoryMap:");
    flush();
    copyFile("/proc/self/maps");
    line().text("End");
    flush();
    return ok_;
  }

 private:
  // Starts a line, writing out the one before.
  Text& line() {
    // A line gets its newline from whatever comes next, either the following line() or a flush.
    // Callers therefore add none themselves.
    if (text_.size() > kTextFlushAt) {
      flush();
    } else if (text_.size()) {
      text_.character('\n');
    }
    return text_;
  }
  void flush() {
    if (text_.size()) {
      text_.character('\n');
      // writeTo stands left of && so that it still runs after an earlier failure, while ok_ stays
      // false once it is false.
      ok_ = text_.writeTo(fd_) && ok_;
      text_.clear();
    }
  }
  void registers(const void* context) {
#if defined(__x86_64__)
    // Without a context the whole section is left out, heading included.
    if (!context) return;
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    line().text("Registers:");
    for (const RegisterName& r : kRegisters) {
      line().text(r.name).text(" 0x").hex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[r.index]), 16);
    }
#else
    (void)context;
#endif
  }
  void copyFile(const char* path) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    // A map that cannot be opened leaves its section empty but does not mark the dump as failed.
    if (in < 0) return;
    char buffer[4096];
    for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
      // A short write counts as a failure too, though copying goes on with the next block.
      ok_ = ::write(fd_, buffer, static_cast<std::size_t>(n)) == n && ok_;
    }
    ::close(in);
  }

  int fd_;
  bool ok_ = true;
  Text text_;
};

// Steps of a dump shared by the filter and makeMyDump.
bool writeDump(const EXCEPTION_POINTERS* pointers, const void* context, bool inSignal) {
  // The acquire pairs with the release in refreshSettings, so the contents of the slot are visible
  // along with its index.
  const DumpSettings& settings = g_slots[g_current.load(std::memory_order_acquire)];
  Text shown;
  DWORD error = 0;
  const int fd = createDumpFile(settings, shown, error);
  Text message;
  if (fd < 0) {
    message.text("Failed to create mini dump file '").text(shown.c_str()).text("' (error ").unsignedDecimal(error);
    report(inSignal, kError, message.character(')').c_str());
    return false;
  }
  DumpWriter writer(fd);
  const bool written = writer.write(settings, pointers, context);
  // Saved before close, which may change errno, because the failure message below reports it.
  const int savedErrno = errno;
  ::close(fd);
  if (written) {
    message.text("Saved mini dump file to '").text(shown.c_str()).character('\'');
    report(inSignal, kInformation, message.c_str());
  } else {
    message.text("Failed to save mini dump file to '").text(shown.c_str()).text("' (error ");
    message.unsignedDecimal(platform::win_error_from_errno(savedErrno)).character(')');
    report(inSignal, kError, message.c_str());
  }
  return written;
}

}  // namespace

MiniDumper::MiniDumper(const char* appName) {
  {
    // The inner block releases the mutex before refreshSettings takes it again. std::mutex is not
    // recursive, so holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(g_refreshMutex);
    g_configuredName = appName ? appName : "Application";
  }
  // The first backtrace loads the unwinder; later ones, in the signal
  // handler, then need no allocation.
  void* frames[2];
  ::backtrace(frames, 2);
  // The settings must be in place before the filter is installed, since a fault may reach the
  // filter from then on.
  refreshSettings();
  instance_ = this;
  SetUnhandledExceptionFilter(&MiniDumper::TopLevelFilter);
}

MiniDumper::~MiniDumper() = default;

// Only TopLevelFilter looks at this flag; makeMyDump writes a dump even when it is off.
void MiniDumper::enabled(bool on) { g_enabled.store(on); }

bool MiniDumper::isEnabled() { return g_enabled.load(); }

void MiniDumper::refreshSettings() {
  std::lock_guard<std::mutex> lock(g_refreshMutex);
  DumpSettings& next = g_slots[1 - g_current.load()];
  std::string folder;
  unsigned int mode = 0;
  // A setting that cannot be read is logged and the refresh goes on, with an empty folder or mode
  // 0 for what was not obtained.
  try {
    sys_getconfigstr("DumpPath", folder, "");
    sys_getconfignum("DumpMode", &mode, 0);
  } catch (const std::exception& e) {
    log_show(nullptr, kLogModule, kError, std::string(e.what()));
  }
  std::string posix;
  // An empty "DumpPath" stands for the current directory. A folder that does not map leaves posix
  // empty, which createDumpFile reports as ERROR_PATH_NOT_FOUND.
  if (!platform::to_posix_path(folder.empty() ? platform::current_directory() : folder, posix)) posix.clear();
  while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  // An empty folder stays empty, so the log then shows the bare file name instead of one starting
  // with a backslash.
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  copyText(next.posixFolder, kPathCapacity, posix);
  copyText(next.windowsFolder, kPathCapacity, folder);
  copyText(next.appName, kNameCapacity, g_configuredName.empty() ? programName() : g_configuredName);
  next.mode = mode;
  // Must come last: the release store publishes the filled slot to writeDump.
  g_current.store(1 - g_current.load(), std::memory_order_release);
}

LONG MiniDumper::TopLevelFilter(EXCEPTION_POINTERS* pointers) {
  if (!g_enabled.load()) {
    log_signalLine(kLogModule, kInformation, "Minidumper is not enabled");
    return EXCEPTION_EXECUTE_HANDLER;
  }
  const long self = currentThreadId();
  // exchange tests and sets in one step, so of several threads faulting together only one sees 0
  // and goes on to write.
  if (g_busy.exchange(1) == 1) {
    log_signalLine(kLogModule, kInformation, "Preventing concurrent/recursive call to minidumper");
    // Another thread is writing its dump and will end the process: let it
    // finish rather than end the process under it.
    for (int waited = 0; g_busyThread.load() != self && g_busy.load() == 1 && waited < 600; ++waited) {
      const timespec tenth = {0, 100 * 1000 * 1000};
      ::nanosleep(&tenth, nullptr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }
  g_busyThread.store(self);
  const bool written = writeDump(pointers, pointers ? pointers->ContextRecord : nullptr, true);
  // Cleared before g_busy. In the other order a new thread could enter and store its id, only to
  // have it overwritten with 0.
  g_busyThread.store(0);
  g_busy.store(0);
  return written ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

bool MiniDumper::makeMyDump() {
  // Allocation and locking are allowed here, unlike in the filter, so the dump uses the current
  // configuration.
  refreshSettings();
  ucontext_t context;
  // Captures the registers of this call, as there is no exception to supply them. If that fails,
  // null makes the writer leave the section out, and the null exception pointers give "Exception:
  // none".
  const bool haveContext = ::getcontext(&context) == 0;
  return writeDump(nullptr, haveContext ? &context : nullptr, false);
}
