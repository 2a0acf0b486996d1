/*
 * Reads the vault's schedule file into entries and writes entries back, always as a whole. A store
 * checks the texts, takes ScheduleFileLock, reads the present entries if it edits them, and ends
 * in writeEntries, which formats everything in memory before it opens the temporary file. Deleting
 * a satellite's entry follows the same path without the text check. Loading takes no lock and
 * relies on the rename to show it a complete file. Schedule objects hold no state of their own;
 * the file and its named mutex are what callers share.
 */
#include "jobs/replication_schedule.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "foundation/logical_names.h"
#include "jobs/lock_mutex.h"
#include "logging/log_show.h"
#include "platform/handle_table.h"
#include "platform/sync_objects.h"

namespace Replication {

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
const char kScheduleFile[] = "QO_CONF:Schedule.cfg";
const char kTemporarySuffix[] = ".tmp";
const char kFileMutex[] = "Global\\VaultScheduleFile";

// The file's mutex, held for one load-edit-store. Abandoned (its holder
// died) counts as taken: the rename keeps the file whole either way.
class ScheduleFileLock {
 public:
  // The mutex is created unowned (FALSE), then LockMutex waits for it without a time limit. If
  // that throws, the destructor does not run for the unfinished object, so the handle is closed
  // here.
  ScheduleFileLock() : handle_(CreateMutexA(nullptr, FALSE, kFileMutex)) {
    if (!handle_) throw std::runtime_error("Could not create the schedule file's mutex");
    try {
      lock_.reset(new LockMutex(handle_, INFINITE));
    } catch (...) {
      CloseHandle(handle_);
      throw;
    }
  }
  // The mutex must be released while its handle is still open. Left to member destruction, lock_
  // would go only after CloseHandle.
  ~ScheduleFileLock() {
    lock_.reset();
    CloseHandle(handle_);
  }
  ScheduleFileLock(const ScheduleFileLock&) = delete;
  ScheduleFileLock& operator=(const ScheduleFileLock&) = delete;

 private:
  HANDLE handle_;
  std::unique_ptr<LockMutex> lock_;
};

std::string schedulePath() {
  std::string path;
  sys_trans(path, kScheduleFile);
  return path;
}

// A line break or zero byte inside a text would start another entry.
void checkText(const std::string& text, const char* what) {
  // The length 3 is needed: without it the set would end at its zero byte and only CR and LF would
  // be searched for.
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument(std::string("Schedule entry ") + what + " holds a line break or zero byte");
  }
}

void checkEntries(const std::vector<ScheduleEntry>& entries) {
  for (const ScheduleEntry& entry : entries) {
    checkText(entry.command, "command");
    checkText(entry.description, "description");
  }
}

bool blankSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const char* const Schedule::REPLICATION_TOKEN = "ReplicationSchedule";
const char* const Schedule::REPLICATION_DESC_1TO1 = "Replicate vault";
const char* const Schedule::REPLICATION_DESC_NTO1 = "Replication satellite vault";
constexpr unsigned Schedule::MAX_FILE_SIZE;

bool Schedule::IncludeEntry(const ScheduleEntry& entry, const std::string& description) {
  return boost::algorithm::iequals(entry.description, description);
}

// The base vault's entry must match in full, a satellite's only at its start, because an id
// follows: "Replication satellite vault 70" counts, "Replicate vault soon" does not.
bool Schedule::isReplicationEntry(const ScheduleEntry& entry) {
  return boost::algorithm::iequals(entry.description, REPLICATION_DESC_1TO1) ||
         boost::algorithm::istarts_with(entry.description, REPLICATION_DESC_NTO1);
}

// Reading opens the file itself; writing opens its temporary, which a
// store then renames over it.
void Schedule::openScheduleFile(FileBase& file, FileBase::AccessMode mode) {
  const std::string path = schedulePath();
  file.open((mode == FileBase::MODE_READ ? path : path + kTemporarySuffix).c_str(), mode, FileBase::HINT_SEQUENTIAL);
}

void Schedule::loadEntries(std::vector<ScheduleEntry>& entries, const std::string& filter) {
  readEntries(entries, filter);
}

void Schedule::readEntries(std::vector<ScheduleEntry>& entries, const std::string& filter) {
  entries.clear();
  FileBase file;
  openScheduleFile(file, FileBase::MODE_READ);
  if (file.getPhysicalSize() > MAX_FILE_SIZE) throw std::runtime_error("Vault schedule file is too large");
  // One byte more than the file, so that a zero byte can follow whatever length was read. `end`
  // lies past that zero, which lets the parser see it.
  std::vector<char> text(static_cast<std::size_t>(file.getPhysicalSize()) + 1, '\0');
  const unsigned length = file.read(text.data(), static_cast<unsigned>(text.size() - 1));
  file.close(false);
  text[length] = '\0';

  char* at = text.data();
  char* const end = text.data() + length + 1;
  while (at < end) {
    ScheduleEntry entry;
    at = pln_ScheduleEntryFromString(&entry, at, end);
    // An empty command ends the loading, whether the text is used up or a line simply had no
    // command; entries after it are not loaded.
    if (entry.command.empty()) break;
    if (filter.empty() || IncludeEntry(entry, filter)) entries.push_back(entry);
    // Steps over a single separator per entry. After "a.cmd\n" one zero byte is passed and the
    // next entry loads; with two, the second yields an empty command and ends the loop.
    if (at < end && (*at == '\0' || blankSpace(*at))) ++at;
  }
}

void Schedule::storeAllEntries(const std::vector<ScheduleEntry>& entries) {
  checkEntries(entries);
  ScheduleFileLock lock;
  writeEntries(entries);
}

void Schedule::writeEntries(const std::vector<ScheduleEntry>& entries) {
  std::vector<char> text(MAX_FILE_SIZE);
  char* out = text.data();
  // The closing zero byte must fit too.
  char* const end = text.data() + text.size() - 1;
  for (const ScheduleEntry& entry : entries) {
    const std::size_t wanted =
        PLN_CRON_TEXT_SIZE + entry.command.size() + entry.description.size() + 16;  // both lines at most
    std::vector<char> lines(wanted);
    const std::size_t length = static_cast<std::size_t>(
        pln_ScheduleEntryToString(entry, lines.data(), lines.data() + lines.size()) - lines.data());
    if (static_cast<std::size_t>(end - out) < length) {
      throw std::runtime_error("Could not save schedule: too many entries");
    }
    std::copy(lines.data(), lines.data() + length, out);
    out += length;
  }

  // All entries are formatted by now, so one that cannot be formatted or does not fit has thrown
  // before any file was touched.
  FileBase file;
  openScheduleFile(file, FileBase::MODE_WRITE);
  const std::string temporary = file.getName()->c_str();
  try {
    file.write(text.data(), static_cast<unsigned>(out - text.data()));
    file.close(true);
    if (!FileBase::renameFile(temporary.c_str(), schedulePath().c_str())) {
      throw std::runtime_error("Could not replace the schedule file " + schedulePath());
    }
  } catch (...) {
    file.close(false);
    FileBase::deleteFile(temporary.c_str());
    throw;
  }
}

void Schedule::storeReplicationEntries(const std::vector<ScheduleEntry>& entries, const std::string& description) {
  // Returns before the removal, so an empty list cannot be used to delete entries.
  if (entries.empty()) return;
  checkEntries(entries);
  ScheduleFileLock lock;
  std::vector<ScheduleEntry> all;
  // Read without a filter, since writeEntries replaces the whole file and an entry left out here
  // would be lost.
  readEntries(all, std::string());
  all.erase(std::remove_if(all.begin(), all.end(),
                           [&description](const ScheduleEntry& entry) {
                             return description.empty() ? isReplicationEntry(entry) : IncludeEntry(entry, description);
                           }),
            all.end());
  all.insert(all.end(), entries.begin(), entries.end());
  writeEntries(all);
}

void Schedule::deleteScheduleEntryForSatellite(unsigned satelliteId) {
  const std::string description = std::string(REPLICATION_DESC_NTO1) + " " + std::to_string(satelliteId);
  ScheduleFileLock lock;
  std::vector<ScheduleEntry> all;
  readEntries(all, std::string());
  // Takes the first match only; another entry with the same description stays until the next call.
  // The whole description is compared, so id 7 leaves "Replication satellite vault 70" alone.
  const auto found = std::find_if(
      all.begin(), all.end(), [&description](const ScheduleEntry& entry) { return IncludeEntry(entry, description); });
  if (found == all.end()) {
    log_show(nullptr, kModule, kInformation, "   Schedule entry not found: " + description);
    return;
  }
  log_show(nullptr, kModule, kInformation, "   Deleting schedule entry: " + description);
  all.erase(found);
  writeEntries(all);
}

}  // namespace Replication
