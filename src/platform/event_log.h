#pragma once
// The Windows event-log calls over the platform's event sink. An entry goes
// to one sink: the one a program (a test) installed, else syslog datagrams
// when VAULT_EVENTLOG_SYSLOG names a destination, else the file sink, one
// line per entry appended to $VAULT_ROOT/eventlog/Application.log. The
// file is shared by every process of the machine: each entry is one write
// under an exclusive lock of the file, so entries never interleave.
//
// VAULT_EVENTLOG_SYSLOG is a POSIX path of a datagram socket ("/dev/log")
// or "udp:" followed by host and port ("udp:loghost:514"); like VAULT_ROOT
// it is read when a source is registered.
//
// The entry keeps what ReportEventA was given: type, category, event id,
// the user's SID, the insertion strings and the raw data. Message files are
// not read here: the writer formats the text it needs before reporting.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_types.h"

typedef void* PSID;

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// A source on the local machine (`server` null, empty or this host's
// name); null with ERROR_NOT_SUPPORTED for another machine, or with
// ERROR_INVALID_PARAMETER for a null or empty source. The sink is chosen here.
HANDLE RegisterEventSourceA(const char* server, const char* source);
// Writes one entry; FALSE with the last error set when the handle is not a
// source or the sink fails (ERROR_WRITE_FAULT, its reason on the process's
// standard error and in event_log_reason). Null strings are written as
// empty ones.
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, const char** strings, const void* rawData);
BOOL DeregisterEventSource(HANDLE eventLog);

namespace platform {
// Reports one entry of `source` holding `text` alone, as the platform's
// own calls report what their answer cannot say; false where it could not
// be written.
bool report_event_text(const char* source, WORD type, DWORD eventId, const std::string& text);
// Why this thread's last ReportEventA failed with `error` (the folder or
// file refused and why, the setting to change), or empty where its last
// failure was another.
std::string event_log_reason(DWORD error);
}  // namespace platform

namespace platform {

struct EventRecord {
  std::int64_t timeGenerated = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t processId = 0;
  std::string computer;
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::string user;  // the SID as text ("S-1-22-1-1000"), empty without one
  std::vector<std::string> strings;
  std::vector<unsigned char> data;
};

class EventSink {
 public:
  virtual ~EventSink();
  // Throws std::runtime_error when the entry could not be written.
  virtual void write(const EventRecord& record) = 0;
};

// Keeps the entries in memory, for tests.
class MemoryEventSink : public EventSink {
 public:
  void write(const EventRecord& record) override;
  std::vector<EventRecord> records() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<EventRecord> records_;
};

// Appends one line per entry to a file (made with its folders when
// missing, 0770 for the vault's group). The file and its folder are
// reached by descriptors (platform/vault_folder.h): a link on the way that
// another account could have made, or a link or second name in place of
// the file, fails the entry, naming the link and whose it is.
class FileEventSink : public EventSink {
 public:
  explicit FileEventSink(std::string path);
  void write(const EventRecord& record) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends one datagram per entry, in the syslog form of the C library's
// syslog() for a local socket and with the host name for UDP; facility user.
class SyslogEventSink : public EventSink {
 public:
  // "udp:host:port" or the path of a datagram socket.
  explicit SyslogEventSink(std::string destination);
  void write(const EventRecord& record) override;

 private:
  std::string destination_;
};

// Installs the sink every later registration uses; null goes back to the
// sink chosen from the environment.
void set_event_sink(std::shared_ptr<EventSink> sink);
// The sink a registration would use now.
std::shared_ptr<EventSink> current_event_sink();

// $VAULT_ROOT/eventlog/Application.log
std::string event_log_file();

// One entry as a line of the file sink (without the line feed) and back;
// parse_event_line throws std::invalid_argument for a malformed line.
std::string format_event_line(const EventRecord& record);
EventRecord parse_event_line(const std::string& line);
// Every entry of a file sink's file (none when the file does not exist).
// Malformed lines (an entry cut by a killed writer) are skipped and counted
// in `malformed`.
std::vector<EventRecord> read_event_file(const std::string& path, std::size_t* malformed = nullptr);

// The SID standing for the process's user: S-1-22-1-<uid>, the form Unix
// users take among Windows SIDs. The storage lives as long as the process.
PSID process_user_sid();
// "S-R-A-S1-S2...", empty for a null pointer.
std::string sid_text(PSID sid);

}  // namespace platform
