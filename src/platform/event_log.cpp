/*
 * Implements the Windows event-log calls over a replaceable sink. Registering a source stores its
 * name and the sink current at that moment behind a handle; a report builds a record from its
 * arguments and the process, passes it to that sink, and turns a thrown error into FALSE, a last
 * error and a reason kept per thread. The file sink stores a record as one tab-separated line that
 * the parser here reads back, while the syslog sink sends a shorter text as a datagram. A source
 * keeps its sink, so installing another affects later registrations only.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "platform/coding.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/share_lock.h"
#include "platform/shared_access.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"

namespace platform {

namespace {

// Longest syslog datagram sent; longer messages are cut.
constexpr std::size_t kMaxDatagram = 8192;

// Guards installedSink and is not held during a write, so a slow sink does not hold up
// registrations.
std::mutex sinkMutex;
std::shared_ptr<EventSink> installedSink;

// What a source's handle refers to. Both members are fixed at registration, and the shared pointer
// keeps the sink alive after set_event_sink has replaced it.
class EventSource : public HandleObject {
 public:
  EventSource(std::string source, std::shared_ptr<EventSink> sink) : source(std::move(source)), sink(std::move(sink)) {}
  const std::string source;
  const std::shared_ptr<EventSink> sink;
};

std::string hostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zero in the last place survives even if a
  // long name is cut without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Leaves no raw tab or line feed in a field, so those bytes can only be separators in the file.
// The backslash is doubled as well; otherwise a text holding a backslash and an n would read back
// as a line feed.
std::string escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Moves on to the character after the backslash. A field that ends there was cut inside an
    // escape and is refused rather than guessed at.
    if (++i == text.size()) throw std::invalid_argument("event line: dangling escape");
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        throw std::invalid_argument("event line: unknown escape");
    }
  }
  return out;
}

// High half of the byte first: 0x0A becomes "0a". Empty data gives an empty field, which unhex
// turns back into no bytes.
std::string hex(const std::vector<unsigned char>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<unsigned char> unhex(const std::string& text) {
  if (text.size() % 2) throw std::invalid_argument("event line: odd data length");
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair, &end, 16);
    // strtoul stops at the first character it cannot use, so a pair such as "zz" leaves end on a
    // character instead of the terminator.
    if (*end) throw std::invalid_argument("event line: bad data");
    out.push_back(static_cast<unsigned char>(value));
  }
  return out;
}

std::uint64_t number(const std::string& text, std::uint64_t limit) {
  // Checked before the conversion because strtoull itself would accept leading blanks and a sign,
  // and would read an empty text as 0.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("event line: bad number");
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // Overflow is caught here too: strtoull then returns its largest value, which is above the
  // 16-bit and 32-bit limits the parser passes.
  if (value > limit) throw std::invalid_argument("event line: number out of range");
  return value;
}

std::string isoUtc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::int64_t parseIsoUtc(const std::string& text) {
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  if (!end || *end) throw std::invalid_argument("event line: bad time");
  // timegm reads the parts as UTC; mktime would shift the time by the local zone, and isoUtc would
  // no longer be reversed.
  return static_cast<std::int64_t>(::timegm(&parts));
}

const char* typeWord(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "Error";
    case EVENTLOG_WARNING_TYPE:
      return "Warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "Information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE:
      return "Audit Failure";
    default:
      return "Success";
  }
}

// Syslog severities: err, warning, info, notice.
int syslogSeverity(WORD type) {
  // Failed audits rank with errors. Success and successful audits take the default, notice.
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return 3;
    case EVENTLOG_WARNING_TYPE:
      return 4;
    case EVENTLOG_INFORMATION_TYPE:
      return 6;
    default:
      return 5;
  }
}

// The source as a syslog tag: printable, no blanks or colons.
std::string syslogTag(const std::string& source) {
  std::string tag;
  // Brackets are replaced too, since the sink puts the process id in brackets right after the tag.
  // "Vault File Services" becomes "Vault_File_Services".
  for (unsigned char c : source) tag += (c > 32 && c < 127 && c != ':' && c != '[' && c != ']') ? char(c) : '_';
  return tag.empty() ? "-" : tag.substr(0, 48);
}

// Takes the error as an argument because hand_group_on and flock_within return theirs instead of
// leaving it in errno.
[[noreturn]] void fail(const std::string& what, int err) { throw std::runtime_error(what + ": " + std::strerror(err)); }

}  // namespace

EventSink::~EventSink() = default;

void MemoryEventSink::write(const EventRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
}

// Returns a copy made under the lock, so a caller can walk it while other threads go on writing.
std::vector<EventRecord> MemoryEventSink::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void MemoryEventSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

// Opens nothing yet: each write finds the folder and file afresh, so a log removed between two
// entries is made again.
FileEventSink::FileEventSink(std::string path) : path_(std::move(path)) {}

void FileEventSink::write(const EventRecord& record) {
  // Reached by descriptors: another account may have put a link in place of
  // the folder or the file, to have this process append where it may not.
  std::string path = path_;
  // A relative path is taken from the directory current at the time of the write. This also
  // guarantees the slash that the split below looks for.
  if (path.empty() || path[0] != '/') {
    char here[4096];
    if (!::getcwd(here, sizeof here)) fail("open " + path_, errno);
    path = std::string(here) + "/" + path;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string name = path.substr(slash + 1);
  std::string why;
  // For a file directly under the root the part before the slash is empty, so "/" is passed
  // instead.
  const int dir = open_walked_folder(slash == 0 ? "/" : path.substr(0, slash), 0770, true, why);
  if (dir < 0) throw std::runtime_error("open " + path_ + ": the folder " + why);
  const UniqueFd folder(dir);
  bool is_new = true;
  // O_EXCL shows whether this call made the file, which decides on the group's access and the
  // folder flush below. Reading is asked for as well because the last byte is inspected before
  // appending.
  int fd = open_in_folder(dir, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0660);
  // The vault's group appends too, whatever this process's umask.
  if (const int error = fd >= 0 ? hand_group_on(fd, dir, 0660) : 0; error != 0) {
    ::close(fd);
    fail("open " + path_, error);
  }
  // The usual case once the log exists. When the first open failed, hand_group_on was not called,
  // so errno still belongs to that open.
  if (fd < 0 && errno == EEXIST) {
    is_new = false;
    fd = open_in_folder(dir, name.c_str(), O_RDWR | O_APPEND);
  }
  if (fd < 0) throw std::runtime_error("open " + path_ + refused_entry(dir, name.c_str(), errno));
  // Closing the descriptor also gives up the lock taken below, so no path out needs an unlock.
  const UniqueFd closer(fd);
  // One write under the file's lock: entries of several processes never mix.
  // Every account that may open the log may take the lock too: waited for
  // up to a bound, the holder named past it.
  const std::chrono::milliseconds wait = held_lock_wait();
  if (const int err = flock_within(fd, LOCK_EX, wait)) {
    if (err == ETIMEDOUT) throw std::runtime_error("lock " + path_ + ": " + held_too_long_text("its lock", fd, wait));
    fail("lock " + path_, err);
  }
  std::string line = format_event_line(record) + "\n";
  // A writer killed mid-entry, or cut short by a full disk, left a partial
  // last line: end it, so this entry stays a line of its own.
  struct stat st;
  // Starts as a line feed so that an empty file, or a last byte that cannot be read, adds nothing.
  // The check has to follow the lock: before it, another process could still be in the middle of
  // its entry.
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    // The leading line feed goes out in the same write as the entry. The partial text becomes a
    // line of its own, which read_event_file can count as malformed.
    line.insert(0, 1, '\n');
  }
  if (!io::write_all(fd, line.data(), line.size())) fail("write " + path_, errno);
  // An entry acknowledged is on the disk, and so is the name of a new file.
  if (io::fsync(fd) != 0) fail("flush " + path_, errno);
  // Flushing a file does not cover its name, which lives in the folder; that matters only for the
  // entry that created it.
  if (is_new && io::fsync(dir) != 0) fail("flush " + path_, errno);
}

SyslogEventSink::SyslogEventSink(std::string destination) : destination_(std::move(destination)) {}

void SyslogEventSink::write(const EventRecord& record) {
  // Anything without this prefix is taken as the path of a local socket.
  const bool udp = destination_.compare(0, 4, "udp:") == 0;
  char stamp[32];
  const std::time_t t = static_cast<std::time_t>(record.timeGenerated);
  std::tm parts{};
  ::localtime_r(&t, &parts);
  // Local time, as syslog expects, unlike the UTC of the file's lines. %e pads the day with a
  // blank, as in "Jan  5 09:07:03".
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &parts);

  // The priority is the facility times 8 plus the severity. User is facility 1, so an error gives
  // 8 + 3, "<11>", and an information entry 8 + 6, "<14>".
  std::string message = "<" + std::to_string(8 + syslogSeverity(record.type)) + ">" + stamp + " ";
  if (udp) message += record.computer + " ";
  message += syslogTag(record.source) + "[" + std::to_string(record.processId) + "]: ";
  message += std::string(typeWord(record.type)) + " " + std::to_string(record.eventId);
  if (!record.user.empty()) message += " " + record.user;
  message += ":";
  // Escaping keeps the datagram on one line. With a user and data it ends like "Error 4099
  // S-1-22-1-1000: QOLT | disk full (4 bytes of data)"; the raw bytes themselves are not sent.
  for (std::size_t i = 0; i < record.strings.size(); ++i) message += (i ? " | " : " ") + escape(record.strings[i]);
  if (!record.data.empty()) message += " (" + std::to_string(record.data.size()) + " bytes of data)";
  // Cut last, by bytes, so an overlong entry loses its end, the note on data first, and keeps its
  // priority, tag and event id.
  if (message.size() > kMaxDatagram) message.resize(kMaxDatagram);

  if (udp) {
    const std::string rest = destination_.substr(4);
    // The last colon separates the port, so the host may contain colons: "::1:514" gives "::1" and
    // "514".
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("syslog destination without port: " + destination_);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(rest.substr(0, colon).c_str(), rest.substr(colon + 1).c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error("syslog host " + rest + ": " + ::gai_strerror(rc));
    // Frees the address list on every way out. It must outlive the send, whose address points into
    // it; only the first address found is tried.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> holder(found, ::freeaddrinfo);
    const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("syslog socket", errno);
    const UniqueFd closer(fd);
    // Success means the datagram was handed to the network, not that a server received it.
    if (::sendto(fd, message.data(), message.size(), 0, found->ai_addr, found->ai_addrlen) < 0)
      fail("syslog send to " + rest, errno);
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the array is refused too, because the copy below includes the terminating
  // zero.
  if (destination_.size() >= sizeof address.sun_path) throw std::runtime_error("syslog path too long");
  std::memcpy(address.sun_path, destination_.c_str(), destination_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("syslog socket", errno);
  const UniqueFd closer(fd);
  if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
    fail("syslog send to " + destination_, errno);
}

void set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  installedSink = std::move(sink);
}

std::shared_ptr<EventSink> current_event_sink() {
  {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (installedSink) return installedSink;
  }
  // Read at each call, with an empty value counting as unset. Sources may thus hold separate file
  // sinks for the same log; the lock taken in each write keeps their entries apart.
  const char* syslog = std::getenv("VAULT_EVENTLOG_SYSLOG");
  if (syslog && *syslog) return std::make_shared<SyslogEventSink>(syslog);
  return std::make_shared<FileEventSink>(event_log_file());
}

std::string event_log_file() { return vault_root() + "/eventlog/Application.log"; }

// The field order is a contract with parse_event_line, which goes by position; changing it makes
// existing logs unreadable.
std::string format_event_line(const EventRecord& record) {
  std::string line = isoUtc(record.timeGenerated);
  for (const std::string& field :
       {std::to_string(record.processId), escape(record.computer), escape(record.source), std::to_string(record.type),
        std::to_string(record.category), std::to_string(record.eventId), escape(record.user), hex(record.data)}) {
    line += '\t';
    line += field;
  }
  // The strings come last because their number varies. Each brings its own tab, so one empty
  // string still differs from none.
  for (const std::string& text : record.strings) line += '\t' + escape(text);
  return line;
}

EventRecord parse_event_line(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Splitting comes before unescaping, since only raw tabs separate fields. Empty fields are kept:
  // an entry without a user has two tabs in a row.
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Time, process, computer, source, type, category, event id, user and data are required, even if
  // empty; from index 9 on come the strings.
  if (fields.size() < 9) throw std::invalid_argument("event line: too few fields");
  EventRecord record;
  record.timeGenerated = parseIsoUtc(fields[0]);
  record.processId = static_cast<std::uint32_t>(number(fields[1], 0xFFFFFFFFu));
  record.computer = unescape(fields[2]);
  record.source = unescape(fields[3]);
  record.type = static_cast<WORD>(number(fields[4], 0xFFFF));
  record.category = static_cast<WORD>(number(fields[5], 0xFFFF));
  record.eventId = static_cast<DWORD>(number(fields[6], 0xFFFFFFFFu));
  record.user = unescape(fields[7]);
  record.data = unhex(fields[8]);
  for (std::size_t i = 9; i < fields.size(); ++i) record.strings.push_back(unescape(fields[i]));
  return record;
}

std::vector<EventRecord> read_event_file(const std::string& path, std::size_t* malformed) {
  std::vector<EventRecord> records;
  std::size_t bad = 0;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped without being counted as malformed.
    if (line.empty()) continue;
    try {
      records.push_back(parse_event_line(line));
    } catch (const std::invalid_argument&) {
      ++bad;  // a writer's cut entry costs itself, not the rest of the log
    }
  }
  if (malformed) *malformed = bad;
  return records;
}

PSID process_user_sid() {
  // Revision 1, two sub-authorities, authority 22 (big-endian, 6 bytes), then 1 and the uid (little-endian).
  static unsigned char sid[16];
  static std::once_flag made;
  // The uid is read on the first call only, and every caller shares the one buffer, so it must not
  // be freed or changed.
  std::call_once(made, [] {
    const std::uint32_t uid = static_cast<std::uint32_t>(::getuid());
    const unsigned char head[] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};
    std::memcpy(sid, head, sizeof head);
    // The last four bytes, least significant first: uid 1000 is stored as E8 03 00 00.
    coding::put_le32(sid + 12, uid);
  });
  return sid;
}

// The length is not passed, so the caller must supply 8 bytes plus 4 for each sub-authority
// counted in the second byte.
std::string sid_text(PSID sid) {
  if (!sid) return "";
  const unsigned char* bytes = static_cast<const unsigned char*>(sid);
  // 48-bit big-endian authority: the top 16 bits of a 64-bit read are the revision and count.
  const std::uint64_t authority = coding::get_be64(bytes) & 0xFFFFFFFFFFFFull;
  std::string text = "S-" + std::to_string(bytes[0]) + "-" + std::to_string(authority);
  for (unsigned k = 0; k < bytes[1]; ++k) {
    // Sub-authorities follow the 8-byte head. For process_user_sid, k = 0 reads the 1 and k = 1
    // the uid at byte 12.
    const std::uint32_t value = coding::get_le32(bytes + 8 + 4 * k);
    text += "-" + std::to_string(value);
  }
  return text;
}

namespace {

// Kept per thread, so a failure elsewhere cannot replace the reason a caller is about to ask for.
// A successful report does not clear it.
thread_local DWORD t_failure = 0;
thread_local std::string t_reason;

// The log cannot log its own failure: the reason goes to standard error
// (a unit's journal), once while it stays the same, so that a log refused
// for good does not flood it.
void note_event_log_failure(DWORD error, const std::string& source, const std::string& reason) {
  // Stored before the repeat check below, so the caller gets the reason even when nothing is
  // printed.
  t_failure = error;
  t_reason = reason;
  static std::mutex said_mutex;
  static std::string* said = new std::string();  // outlives static destructors
  std::lock_guard<std::mutex> lock(said_mutex);
  // Only the reason is compared, so a second source failing the same way stays silent, while a
  // reason that returns after a different one is printed again.
  if (*said == reason) return;
  *said = reason;
  std::fprintf(stderr, "%s\n", escape("event log: an entry of " + source + " was not written: " + reason).c_str());
}

}  // namespace

std::string event_log_reason(DWORD error) { return error != 0 && error == t_failure ? t_reason : std::string(); }

}  // namespace platform

HANDLE RegisterEventSourceA(const char* server, const char* source) {
  if (!source || !*source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Host names are compared without regard to case. Null, empty and "." mean this machine and skip
  // the lookup.
  if (server && *server && std::strcmp(server, ".") != 0 && ::strcasecmp(server, platform::hostName().c_str()) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return platform::insert_handle(std::make_shared<platform::EventSource>(source, platform::current_event_sink()));
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, const char** strings, const void* rawData) {
  // Holding the shared pointer keeps the source and its sink alive if another thread deregisters
  // the handle during the write.
  std::shared_ptr<platform::EventSource> source = platform::find_handle_as<platform::EventSource>(eventLog);
  if (!source) return FALSE;
  platform::EventRecord record;
  record.timeGenerated = static_cast<std::int64_t>(std::time(nullptr));
  record.processId = static_cast<std::uint32_t>(::getpid());
  record.computer = platform::hostName();
  record.source = source->source;
  record.type = type;
  record.category = category;
  record.eventId = eventId;
  record.user = platform::sid_text(userSid);
  // A null array gives no strings whatever the count; a null element becomes an empty one, so
  // later strings keep their positions.
  for (WORD i = 0; strings && i < numStrings; ++i) record.strings.emplace_back(strings[i] ? strings[i] : "");
  if (rawData && dataSize) {
    const unsigned char* bytes = static_cast<const unsigned char*>(rawData);
    record.data.assign(bytes, bytes + dataSize);
  }
  // Callers expect a BOOL, so no exception from the sink may pass this point.
  try {
    source->sink->write(record);
  } catch (const std::exception& error) {
    platform::note_event_log_failure(ERROR_WRITE_FAULT, source->source, error.what());
    // Set after the failure is noted, so nothing done while printing can replace the code the
    // caller reads.
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  } catch (...) {
    platform::note_event_log_failure(ERROR_WRITE_FAULT, source->source, "the sink failed");
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  // Checks the kind first, so that a handle to some other object is not removed through this call.
  if (!platform::find_handle_as<platform::EventSource>(eventLog)) return FALSE;
  return platform::remove_handle(eventLog) ? TRUE : FALSE;
}

namespace platform {

// Registers for this one entry, so it goes to the sink current now. The text is passed as a C
// string and so ends at its first zero byte.
bool report_event_text(const char* source, WORD type, DWORD eventId, const std::string& text) {
  HANDLE handle = RegisterEventSourceA(nullptr, source);
  if (!handle) return false;
  const char* strings[] = {text.c_str()};
  const BOOL written = ReportEventA(handle, type, 0, eventId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(handle);
  // The result was saved before deregistering, so the answer speaks for the write alone.
  return written != FALSE;
}

}  // namespace platform
