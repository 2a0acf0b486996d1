/*
 * Answers questions about processes by reading text files and links under /proc, afresh on each
 * call; just the clock tick rate is kept between calls. For the name, the start and the full
 * facts, the stat text comes first and decides whether the process is found, and the other sources
 * then fill in the rest. They are opened one after another, so the values are not a snapshot of
 * one instant. If the process ends in between, the later reads come back empty and their values
 * stay 0 while the call still succeeds. The two text parsers touch no files, so they can be fed
 * any text.
 */
#include "platform/process_facts.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <vector>

#include "platform/folder_listing.h"

namespace platform {
namespace {

std::string procPath(DWORD pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Field `n` of the stat line as numbered in proc(5).
std::uint64_t statField(const std::vector<std::string>& fields, std::size_t n) {
  return std::strtoull(fields[n - 3].c_str(), nullptr, 10);
}

// A file that cannot be opened gives an empty text, which callers take as "no such process" or
// "value unknown".
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command name and fields of /proc/<pid>/stat.
bool readStat(DWORD pid, std::string& command, std::vector<std::string>& fields) {
  return parse_proc_stat(readAll(procPath(pid, "stat")), command, fields);
}

std::string programName(DWORD pid, const std::string& command) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer - 1);
  // The link cannot be read for a kernel thread or without the rights to it; the command name from
  // stat then stands in.
  if (n <= 0) return command;
  std::string path(buffer, static_cast<std::size_t>(n));
  // Linux appends this to the link once the program's file is unlinked, as when it is replaced
  // while running: "/opt/tool (deleted)" still gives "tool".
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path.substr(path.find_last_of('/') + 1);
}

std::uint32_t descriptorCount(DWORD pid) {
  DIR* dir = ::opendir(procPath(pid, "fd").c_str());
  if (!dir) return 0;
  std::uint32_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..". For the calling process the count includes the descriptor that opendir
    // itself holds.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

std::uint64_t uptimeTicks() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return static_cast<std::uint64_t>(seconds * static_cast<double>(clock_ticks_per_second()));
}

}  // namespace

bool parse_proc_stat(const std::string& text, std::string& command, std::vector<std::string>& fields) {
  // The whole text, not its first line: a command name may hold a line end.
  const std::string::size_type open = text.find('(');
  // The last ')' ends the name because the name may contain some itself: "42 (a) (b) S 1" gives
  // "a) (b", and the fields begin at "S".
  const std::string::size_type close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  command = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  fields.clear();
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields.size() >= 22;  // up to rss (field 24)
}

std::uint64_t proc_status_value(const std::string& text, const char* name) {
  const std::string key = std::string("\n") + name + ":";
  // The line end put before both text and key ties the name to the start of a line, the first one
  // included, so "RSS" does not match inside "VmRSS:".
  std::string::size_type at = ("\n" + text).find(key);
  if (at == std::string::npos) return 0;
  // `at` counts the added line end, hence the - 1: for "VmSize: 5" it is 0 and the key has 8
  // characters, so p is at index 7, just past the colon.
  const char* p = text.c_str() + at + key.size() - 1;
  char* end = nullptr;
  std::uint64_t value = std::strtoull(p, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  if (std::strncmp(end, "kB", 2) == 0) value *= 1024;
  return value;
}

std::uint64_t clock_ticks_per_second() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

bool process_start_ticks(DWORD process_id, std::uint64_t& ticks) {
  std::string command;
  std::vector<std::string> fields;
  if (process_id == 0 || !readStat(process_id, command, fields)) return false;
  ticks = statField(fields, 22);
  return true;
}

bool read_process_facts(DWORD process_id, ProcessFacts& facts) {
  std::string command;
  std::vector<std::string> fields;
  if (process_id == 0 || !readStat(process_id, command, fields)) return false;
  // Reset only once stat was read, so a failed call leaves the caller's facts as they were.
  facts = ProcessFacts();
  facts.processId = process_id;
  facts.parentProcessId = static_cast<DWORD>(statField(fields, 4));
  facts.userTicks = statField(fields, 14);
  facts.kernelTicks = statField(fields, 15);
  // Nice may be negative, so it is parsed as a signed number instead of through statField.
  facts.nice = static_cast<std::int32_t>(std::strtol(fields[19 - 3].c_str(), nullptr, 10));
  facts.threadCount = static_cast<std::uint32_t>(statField(fields, 20));
  facts.startTicks = statField(fields, 22);
  const std::uint64_t now = uptimeTicks();
  // The subtraction is unsigned; when the uptime could not be read, now is 0 and the result must
  // be 0, not a huge number.
  facts.elapsedTicks = now > facts.startTicks ? now - facts.startTicks : 0;
  facts.name = programName(process_id, command);

  const std::string status = readAll(procPath(process_id, "status"));
  facts.virtualBytes = proc_status_value(status, "VmSize");
  facts.virtualBytesPeak = proc_status_value(status, "VmPeak");
  facts.workingSet = proc_status_value(status, "VmRSS");
  facts.workingSetPeak = proc_status_value(status, "VmHWM");
  facts.workingSetPrivate = proc_status_value(status, "RssAnon");
  facts.privateBytes = facts.workingSetPrivate + proc_status_value(status, "VmSwap");
  facts.handleCount = descriptorCount(process_id);

  const std::string io = readAll(procPath(process_id, "io"));
  // Reading io takes more rights than stat does; ioKnown separates counters that are really 0 from
  // ones that were refused.
  if (!io.empty()) {
    facts.ioKnown = true;
    facts.readBytes = proc_status_value(io, "rchar");
    facts.writeBytes = proc_status_value(io, "wchar");
    facts.readOperations = proc_status_value(io, "syscr");
    facts.writeOperations = proc_status_value(io, "syscw");
  }
  return true;
}

bool read_process_name(DWORD process_id, std::string& name) {
  std::string command;
  std::vector<std::string> fields;
  if (process_id == 0 || !readStat(process_id, command, fields)) return false;
  name = programName(process_id, command);
  return true;
}

// On failure ids may hold a partial list, so check the result before using it.
bool process_ids(std::vector<DWORD>& ids) {
  FolderListing listing("/proc");
  ids.clear();
  while (const dirent* entry = listing.next()) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    // Takes names that are a number to their end; entries such as "self" or "meminfo" stop the
    // parse early.
    if (*end == '\0' && id > 0 && entry->d_name[0] != '\0') ids.push_back(static_cast<DWORD>(id));
  }
  // A process left out of a listing cut short would read as not running.
  errno = listing.error();
  return errno == 0;
}

bool process_arguments(DWORD process_id, std::vector<std::string>& arguments) {
  std::ifstream in(procPath(process_id, "cmdline"), std::ios::binary);
  if (!in) return false;
  arguments.clear();
  // Each argument ends in a zero byte, so empty ones survive: "sh\0-c\0\0" gives "sh", "-c" and
  // "".
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return !arguments.empty();
}

bool process_user_ids(DWORD process_id, uid_t& real, uid_t& effective) {
  const std::string status = "\n" + readAll(procPath(process_id, "status"));
  const std::string::size_type at = status.find("\nUid:");
  if (process_id == 0 || at == std::string::npos) return false;
  // Cut at the line's end so that a short Uid line cannot borrow numbers from the next one. The
  // search starts at `at + 1` to pass the line end that begins the match.
  std::istringstream ids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  unsigned long long first = 0, second = 0;
  if (!(ids >> first >> second)) return false;
  real = static_cast<uid_t>(first);
  effective = static_cast<uid_t>(second);
  return true;
}

bool process_modules(DWORD process_id, std::vector<std::string>& modules) {
  const std::string base = "/proc/" + std::to_string(process_id);
  std::ifstream maps(base + "/maps");
  if (!maps) return false;
  modules.clear();
  std::set<std::string> seen;
  char program[PATH_MAX];
  const ssize_t length = ::readlink((base + "/exe").c_str(), program, sizeof program - 1);
  if (length > 0) {
    modules.emplace_back(program, static_cast<std::size_t>(length));
    // Marks the program as seen, so its own mappings do not list it a second time.
    seen.insert(modules.back());
  }
  for (std::string line; std::getline(maps, line);) {
    // address perms offset dev inode path: the path starts at the first '/' after the inode.
    const std::size_t slash = line.find(" /");
    // Anonymous memory and entries such as [heap] or [stack] have no path and are left out.
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash + 1);
    // A file usually has several mappings, one for each set of permissions; the first one fixes
    // its place in the list.
    if (seen.insert(path).second) modules.push_back(path);
  }
  return true;
}

}  // namespace platform
