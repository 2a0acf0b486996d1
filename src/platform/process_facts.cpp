#include "platform/process_facts.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

std::string procPath(DWORD pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The command name and the fields after it (field 3 onwards) of /proc/<pid>/stat.
bool readStat(DWORD pid, std::string& command, std::vector<std::string>& fields) {
  std::ifstream in(procPath(pid, "stat"));
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::string::size_type open = line.find('(');
  const std::string::size_type close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  command = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  fields.clear();
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields.size() >= 22;  // up to rss (field 24)
}

// Field `n` of the stat line as numbered in proc(5).
std::uint64_t statField(const std::vector<std::string>& fields, std::size_t n) {
  return std::strtoull(fields[n - 3].c_str(), nullptr, 10);
}

// "Name:  value kB" lines of /proc/<pid>/status, in bytes (counts as they stand).
std::uint64_t statusValue(const std::string& status, const char* name) {
  const std::string key = std::string("\n") + name + ":";
  std::string::size_type at = ("\n" + status).find(key);
  if (at == std::string::npos) return 0;
  const char* p = status.c_str() + at + key.size() - 1;
  char* end = nullptr;
  std::uint64_t value = std::strtoull(p, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  if (std::strncmp(end, "kB", 2) == 0) value *= 1024;
  return value;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string programName(DWORD pid, const std::string& command) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return command;
  std::string path(buffer, static_cast<std::size_t>(n));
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
  facts = ProcessFacts();
  facts.processId = process_id;
  facts.parentProcessId = static_cast<DWORD>(statField(fields, 4));
  facts.userTicks = statField(fields, 14);
  facts.kernelTicks = statField(fields, 15);
  facts.nice = static_cast<std::int32_t>(std::strtol(fields[19 - 3].c_str(), nullptr, 10));
  facts.threadCount = static_cast<std::uint32_t>(statField(fields, 20));
  facts.startTicks = statField(fields, 22);
  const std::uint64_t now = uptimeTicks();
  facts.elapsedTicks = now > facts.startTicks ? now - facts.startTicks : 0;
  facts.name = programName(process_id, command);

  const std::string status = readAll(procPath(process_id, "status"));
  facts.virtualBytes = statusValue(status, "VmSize");
  facts.virtualBytesPeak = statusValue(status, "VmPeak");
  facts.workingSet = statusValue(status, "VmRSS");
  facts.workingSetPeak = statusValue(status, "VmHWM");
  facts.workingSetPrivate = statusValue(status, "RssAnon");
  facts.privateBytes = facts.workingSetPrivate + statusValue(status, "VmSwap");
  facts.handleCount = descriptorCount(process_id);

  const std::string io = readAll(procPath(process_id, "io"));
  if (!io.empty()) {
    facts.ioKnown = true;
    facts.readBytes = statusValue(io, "rchar");
    facts.writeBytes = statusValue(io, "wchar");
    facts.readOperations = statusValue(io, "syscr");
    facts.writeOperations = statusValue(io, "syscw");
  }
  return true;
}

}  // namespace platform
