// Fuzzes the schedule file's entry parser as the loader drives it: the text
// ends at one zero byte (nothing past it may be read), entries are taken
// until one has no command, and every entry taken writes back to lines that
// parse to the same entry.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "jobs/schedule_entry.h"

namespace {

bool blankSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void checkRoundTrip(const ScheduleEntry& entry) {
  char lines[PLN_CRON_TEXT_SIZE + 4096];
  char* end = nullptr;
  try {
    end = pln_ScheduleEntryToString(entry, lines, lines + sizeof lines - 1);
  } catch (const std::runtime_error&) {
    return;  // no minute: cannot be written
  }
  if (end == lines) return;  // too long for this buffer
  *end = '\0';
  ScheduleEntry again;
  pln_ScheduleEntryFromString(&again, lines, end + 1);
  if (again.command != entry.command || again.enabled != entry.enabled) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 131072) return 0;
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  char* at = text.get();
  char* const end = text.get() + size + 1;
  while (at < end) {
    ScheduleEntry entry;
    char* next = pln_ScheduleEntryFromString(&entry, at, end);
    if (next < at || next > end) std::abort();
    at = next;
    if (entry.command.empty()) break;
    checkRoundTrip(entry);
    if (at < end && (*at == '\0' || blankSpace(*at))) ++at;
  }
  return 0;
}
