#include "formats/synch_set.h"

#include <exception>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "database/db_interface_manager.h"
#include "database/job_calls.h"
#include "database/local_settings.h"
#include "database/pool_data_object.h"
#include "formats/left_working_copies.h"
#include "formats/record_container.h"
#include "formats/sync_entry_record.h"
#include "formats/sync_set_lock.h"
#include "formats/task_transaction_interface.h"
#include "formats/transaction_log.h"
#include "foundation/error.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "storage_io/binary_stream.h"
#include "storage_io/file_base.h"
#include "storage_io/file_error.h"
#include "storage_io/index_file_header.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

const char* const VSynchSet::MAIN_FILE_NAME = "synch.dat";
const char* const VSynchSet::MIRROR_FILE_NAME = "synch.mir";

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16385;
constexpr int kFormatModule = 36;
constexpr std::uint16_t kOldSignature = 0xF3FA;
// The journal number follows the task id's 40 bytes in the header's task area.
constexpr std::size_t kJournalInTaskArea = 40;
constexpr const char* kUnfinished = "Task has unfinished transaction";
// The mark's reason: no person need act, unlike a damaged log's.
constexpr const char* kPlaybackPending =
    "Task has unfinished transaction: its playback is submitted, and nobody need act unless it fails";
constexpr const char* kBothCorrupt = "Both the main and mirror synch files are physically corrupted: can not recover";
constexpr const char* kMainCorruptMirrorMissing =
    "The main synch file is physically corrupted and the mirror synch file is missing: can not recover";
constexpr const char* kMirrorCorruptMainMissing =
    "The mirror synch file is physically corrupted and the main synch file is missing: can not recover";

typedef RecordContainer<SyncEntryRecord> SyncFile;

// What the loader learnt of one of the two current-format files.
struct FileState {
  std::string path;
  std::unique_ptr<SyncFile> file;
  bool present = false;
  std::uint32_t journal = 0;
  bool corrupt = false;
  bool versionTooOld = false;
  // Its header could not be read as one: its journal number is unknown.
  bool headDamaged = false;
};

// What the head of one of the two files says of the format.
enum class Head { Absent, Current, Old, Damaged };

// Opening errors are raised: a file held by another process is not damaged.
// `damage` gets the text of a damaged head.
Head headOf(const std::string& path, std::string& damage) {
  if (!FileBase::exists(path)) return Head::Absent;
  VBinaryStream stream;
  stream.Open(path.c_str(), VBinaryStream::READ);
  unsigned char bytes[4];
  unsigned read = 0;
  try {
    read = stream.ReadRawData(bytes, sizeof(bytes));
  } catch (const std::exception&) {
    read = 0;
  }
  if (read != sizeof(bytes)) {
    damage = VaultUtilities::formatMessage("Could not read signature, file '%s'", path.c_str());
    return Head::Damaged;
  }
  const std::uint32_t signature = coding::get_le32(bytes);
  if (signature == IndexFileHeader::SIGNATURE) return Head::Current;
  if ((signature & 0xFFFF) == kOldSignature) return Head::Old;
  damage = VaultUtilities::formatMessage("Unexpected file signature %08x, file '%s'", signature, path.c_str());
  return Head::Damaged;
}

// The format of the first of main and mirror whose head is whole; Damaged
// when every file there has a damaged head (`damage`: the first's text).
Head formatOf(const std::string& directory, std::string& damage) {
  std::string location = directory;
  AddTrailingSlash(location);
  Head seen = Head::Absent;
  for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    std::string text;
    const Head head = headOf(location + name, text);
    if (head == Head::Current || head == Head::Old) return head;
    if (head == Head::Damaged) {
      log_show(kModule, kWarning, "%s", text.c_str());
      if (seen == Head::Absent) damage = text;
      seen = head;
    }
  }
  return seen;
}

void inspect(FileState& state) {
  if (!FileBase::exists(state.path)) return;
  state.present = true;
  state.file.reset(new SyncFile);
  // A head that cannot be read (short, or a bad sector) or is no signature
  // at all is damage as a failed check is: the partner serves.
  std::string damage;
  bool opened = false;
  try {
    if (headOf(state.path, damage) == Head::Damaged) throw FileCorruptionError(state.path.c_str(), damage.c_str());
    state.file->open(state.path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    opened = true;
    const IndexFileHeader& header = state.file->header();
    // A head that is not the format's holds no journal to trust; the
    // verification below names the damage.
    if (header.signature != IndexFileHeader::SIGNATURE) {
      state.headDamaged = true;
    } else if (header.version < 2) {
      log_show(kModule, kWarning, "Unexpected format version in file '%s'", state.path.c_str());
      state.versionTooOld = true;
    } else {
      state.journal = coding::get_le32(header.taskArea + kJournalInTaskArea);
    }
    state.file->verify(true);
  } catch (const FileCorruptionError& error) {
    state.corrupt = true;
    state.headDamaged = state.headDamaged || !opened;
    log_show(kModule, kError, "Error verifying '%s':", state.path.c_str());
    log_show(kModule, kError, "%s", error.what());
  }
}

// The working copy of `file` that `transaction` makes; `unreadable` when
// the file could not be read (the copy's reading side failed), no copy made.
std::string workingCopy(TaskTransactionInterface& transaction, const std::string& location, const char* file,
                        bool& unreadable) {
  try {
    return transaction.getTempFile(location, file, true);
  } catch (const UnreadableOriginal& error) {
    log_show(kModule, kError, "%s", error.what());
    unreadable = true;
    return transaction.getTempFile(location, file, false);
  }
}

// The transaction's working copies of both files, named in `main` and
// `mirror`. A file that cannot be read (a bad block) is damage, as a failed
// check is: its copy is made from its partner's, so that the save writes
// both files whole from what the partner holds. The refusal to raise when
// there is no partner to take it from, else null.
const char* makeWorkingCopies(TaskTransactionInterface& transaction, const std::string& location, std::string& main,
                              std::string& mirror) {
  bool mainUnreadable = false;
  bool mirrorUnreadable = false;
  main = workingCopy(transaction, location, VSynchSet::MAIN_FILE_NAME, mainUnreadable);
  mirror = workingCopy(transaction, location, VSynchSet::MIRROR_FILE_NAME, mirrorUnreadable);
  if (mainUnreadable && mirrorUnreadable) return kBothCorrupt;
  if (!mainUnreadable && !mirrorUnreadable) return nullptr;
  const std::string from = location + (mainUnreadable ? mirror : main);
  const std::string to = location + (mainUnreadable ? main : mirror);
  if (!FileBase::exists(from)) return mainUnreadable ? kMainCorruptMirrorMissing : kMirrorCorruptMainMissing;
  log_show(kModule, kWarning, "Using data from %s synch file", mainUnreadable ? "MIRROR" : "MAIN");
  if (!FileBase::copyFile(from, to, true)) {
    throw VaultUtilities::Error(kModule, kError, "Could not copy '%s' to '%s'", from.c_str(), to.c_str());
  }
  return nullptr;
}

void logTransactionSubmission(int result) {
  // sys_submit answers 1 when the job was taken, 0 otherwise.
  log_show(nullptr, kModule, result != 0 ? 4267 : 4268, std::string());
}

int submit(const char* program, const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return sys_submit("QO_BATCH", program, nullptr, nullptr, SubmitPriority(3), static_cast<int>(argv.size()),
                    argv.data());
}

bool qualifiesForPreviousNumbers(const VSynchEntry& entry) {
  return (entry.peripheral & VSynchEntry::ONLINE) != 0 && (entry.peripheral & VSynchEntry::OFFLINE) == 0 &&
         (entry.peripheral & VSynchEntry::METADATA) == 0;
}

}  // namespace

VSynchSet::VSynchSet(PartialEntryMode mode, bool raiseReplicationEvent, DataObjects::ReplicationDirection direction)
    : raiseReplicationEvent_(raiseReplicationEvent),
      direction_(direction),
      mode_(mode),
      mainFileName_(MAIN_FILE_NAME),
      mirrorFileName_(MIRROR_FILE_NAME) {}

VSynchSet::~VSynchSet() {
  try {
    clearEntries();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Error in VSynchSet::~VSynchSet: %s", error.what());
  } catch (...) {
    log_show(kModule, kError, "%s", "Unknown error in VSynchSet::~VSynchSet");
  }
}

void VSynchSet::clearEntries() { VSynchStream::clearPtrMap(entries_); }

void VSynchSet::closeStreams() {
  mainStream_.Close();
  mirrorStream_.Close();
  streamsOpen_ = false;
}

void VSynchSet::nameWorkingCopies() {
  // verify wants the stored name to be the file's own.
  for (const std::string* name : {&mainFileName_, &mirrorFileName_}) {
    const std::string path = location_ + *name;
    if (!FileBase::exists(path)) continue;
    try {
      IndexFileBase::changeFileNameInHeader(VFileName(path), VFileName(*name), 0);
    } catch (const std::exception& error) {
      // A copy too short to hold a header is damaged: the loader says so
      // and takes its partner.
      log_show(kModule, kWarning, "%s", error.what());
    }
  }
}

void VSynchSet::setTaskTransaction(TaskTransactionInterface* transaction) { transaction_ = transaction; }

bool VSynchSet::isSetFileName(const std::string& name) {
  return boost::algorithm::iequals(name, MAIN_FILE_NAME) || boost::algorithm::iequals(name, MIRROR_FILE_NAME);
}

bool VSynchSet::isDamaged(const std::string& path) {
  try {
    std::string damage;
    const Head head = headOf(path, damage);
    if (head != Head::Current) return head == Head::Damaged;
    FileState state;
    state.path = path;
    inspect(state);
    return state.corrupt;
  } catch (const std::exception&) {
    return true;  // it cannot be read
  }
}

int VSynchSet::Open(const DataObjects::TaskDataObject& task, bool forUpdate) {
  DataObjects::TaskDataObject copy(task);
  const std::string directory = TaskStorageDescriptor::getSynchFilesStorageLocation(copy);
  return Open(directory, task, forUpdate);
}

int VSynchSet::Open(const std::string& directory, const DataObjects::TaskDataObject& task, bool forUpdate) {
  task_.reset(new DataObjects::TaskDataObject(task));
  return Open(directory, forUpdate);
}

int VSynchSet::Open(const std::string& directory) { return Open(directory, false); }

int VSynchSet::Open(const std::string& directory, bool forUpdate) {
  if (logCheckTraceLevel(kTrace)) {
    log_show(kModule, kTrace, "Open synch set for the location '%s'", directory.c_str());
  }
  location_ = directory;
  AddTrailingSlash(location_);
  taskSet_.reset();
  {
    SyncSetLock lock(location_);
    if (checkUnfinishedTransactions(directory)) {
      needsRecovery_ = true;
      throw std::runtime_error(kUnfinished);
    }
    // A log gone before its renames were done keeps the set out as a
    // damaged one does.
    const std::string gone = Pool::removeLeftWorkingCopies(location_);
    if (!gone.empty()) {
      needsRecovery_ = true;
      refuse(gone.c_str());
    }
    pendingChanges_.clear();
    clearEntries();
    oldFileFormat_ = false;
    unloadedRecords_ = false;
    if (!skipPresenceCheck_) verifyFilePresence(directory);
    if (transaction_) {
      const char* refusal = makeWorkingCopies(*transaction_, location_, mainFileName_, mirrorFileName_);
      if (refusal) refuse(refusal);
      nameWorkingCopies();
    }
    if (olderFormatToLoad(directory)) {
      loadOldFormatEntries(directory, forUpdate);
    } else {
      loadEntries(directory, forUpdate);
    }
  }
  upgradePoolGuids();
  return 1;
}

bool VSynchSet::checkUnfinishedTransactions(const std::string& directory) {
  TransactionLog log(directory, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  // A damaged log is no transaction a playback could finish: it stays, and
  // so do the copies it names, until someone looks at the task. A log that
  // cannot be read now fails the opening as itself and marks nothing; the
  // copies stay for the next opening either way.
  std::string damage;
  try {
    if (!log.exists() || !TransactionLog::stopOnUnFinishedTransactions()) return false;
    log.load();
  } catch (const TransactionLogDamaged& error) {
    damage = error.what();
  }
  if (!damage.empty()) {
    needsRecovery_ = true;
    refuse(damage.c_str());
  }
  std::vector<std::string> poolOperation{"REPLAYTRANSACTION"};
  std::vector<std::string> secondaryOperation{"REPLAYTRANSACTION"};
  if (task_) {
    LocalSettings::markTaskAsSuspect(*task_, kPlaybackPending, false);
    log_show(kModule, kInformation, "Submitting playback request for unfinished transactions in task '%s'",
             task_->toLogString().c_str());
    poolOperation.push_back("TASK");
    poolOperation.push_back(std::to_string(task_->id));
    secondaryOperation.push_back("taskid=" + std::to_string(task_->id));
  } else {
    log_show(kModule, kInformation, "Submitting playback request for unfinished transactions in location '%s'",
             directory.c_str());
    poolOperation.push_back("LOCATION");
    poolOperation.push_back(directory);
    secondaryOperation.push_back("storage_location=" + directory);
  }
  logTransactionSubmission(submit("QOPOOLOP", poolOperation));
  logTransactionSubmission(submit("SECONDARYOP", secondaryOperation));
  return true;
}

void VSynchSet::verifyFilePresence(const std::string& directory) {
  // Neither there nor absent: an empty set made over a file that cannot be
  // looked at would lose every entry.
  std::exception_ptr unknown;
  for (const std::string* name : {&mainFileName_, &mirrorFileName_}) {
    try {
      if (FileBase::isThere(location_ + *name)) return;
    } catch (const std::exception&) {
      if (!unknown) unknown = std::current_exception();
    }
  }
  if (unknown) std::rethrow_exception(unknown);
  if (!task_) throw VaultUtilities::Error(kModule, kError, "Could not find synch file in '%s'", directory.c_str());
  if (!isUsingAnyPool(*task_)) {
    createNew(*task_, directory, true, DataObjects::ReplicationDirection(0));
    return;
  }
  throw VaultUtilities::Error(kModule, kError, "Could not find synch file for task '%s'. Searched in '%s'",
                              getTaskHierarchy(static_cast<int>(task_->id)).c_str(), directory.c_str());
}

bool VSynchSet::isUsingAnyPool(const DataObjects::TaskDataObject& task) {
  DatabaseInterfaces::DbInterfaceManager manager;
  DatabaseInterfaces::AdministratorInterface* database = manager.administratorInterface();
  std::vector<DataObjects::PoolDataObject> pools;
  database->getTaskPools(task.id, pools);
  for (const DataObjects::PoolDataObject& pool : pools) {
    std::int64_t physicalSize = 0;
    std::int64_t usedSize = 0;
    if (database->getTaskShareInPool(task.id, pool.poolGuid, physicalSize, usedSize)) {
      if (physicalSize != 0) return true;
    } else {
      log_show(kModule, kError, "VSynchSet: Failed to get Task %s size for the Pool {%s}", task.toLogString().c_str(),
               pool.poolGuid.c_str());
    }
  }
  return false;
}

void VSynchSet::loadEntries(const std::string& /*directory*/, bool /*forUpdate*/) {
  FileState main;
  FileState mirror;
  main.path = location_ + mainFileName_;
  mirror.path = location_ + mirrorFileName_;
  inspect(main);
  inspect(mirror);

  if (main.corrupt && mirror.corrupt) refuse(kBothCorrupt);
  // A missing partner is no copy to fall back on: read as empty, the set
  // would lose every record at its next save.
  if (main.corrupt && !mirror.present) refuse(kMainCorruptMirrorMissing);
  if (mirror.corrupt && !main.present) refuse(kMirrorCorruptMainMissing);
  FileState* chosen = main.corrupt ? &mirror : &main;
  // A damaged head's journal is unknown: no mismatch to speak of.
  if (main.journal != mirror.journal && !main.headDamaged && !mirror.headDamaged) {
    chosen = mirror.journal > main.journal ? &mirror : &main;
    log_show(
        kModule, kWarning, "%s",
        main.journal == 0 ? "Missing MAIN synch file" : "Main and mirror synch files have mismatching journal numbers");
    if (chosen->corrupt) chosen = chosen == &main ? &mirror : &main;
  }
  if (chosen == &mirror) {
    log_show(kModule, kWarning, "Using data from %s synch file", "MIRROR");
  } else if (main.journal != mirror.journal) {
    log_show(kModule, kWarning, "Using data from %s synch file", "MAIN");
  }

  journal_ = chosen->journal;
  unloadedRecords_ = chosen->versionTooOld && chosen->file && chosen->file->recordCount() > 0;
  if (journal_ == 0) return;

  clearEntries();
  try {
    for (InputRecordContainerIterator<SyncEntryRecord> it(*chosen->file), end; it != end; ++it) {
      const SyncEntryRecord record = *it;
      if (mode_ == ExcludePartialEntries && (record.peripheral() & VSynchEntry::METADATA) != 0) continue;
      std::unique_ptr<VSynchEntry> entry(new VSynchEntry(static_cast<VSynchEntry>(record)));
      // Records are written in ascending order: the end is the place to insert.
      const std::size_t before = entries_.size();
      entries_.emplace_hint(entries_.end(), record.synchnum(), entry.get());
      if (entries_.size() != before) entry.release();
    }
  } catch (const std::length_error& error) {
    clearEntries();
    VaultUtilities::Error refused(kFormatModule, 4355, chosen->path);
    refused.addChildError(error);
    throw refused;
  }
}

void VSynchSet::refuse(const char* reason) {
  if (task_) LocalSettings::markTaskAsSuspect(*task_, reason, false);
  throw std::runtime_error(reason);
}

void VSynchSet::loadOldFormatEntries(const std::string& /*directory*/, bool forUpdate) {
  oldFileFormat_ = true;
  if (streamsOpen_) throw VaultUtilities::Error(kFormatModule, 4352, 0u);
  unsigned int wait = 30;
  unsigned int check = 1;
  sys_getconfignum("WaitForSynchFile", &wait, 30);
  sys_getconfignum("CheckForSynchFile", &check, 1);
  if (check == 0) check = 1;
  if (wait < check) wait = check;

  const VBinaryStream::AccessMode mode = forUpdate ? VBinaryStream::UPDATE : VBinaryStream::READ;
  const auto absent = [forUpdate](const VaultUtilities::Error& error) { return !forUpdate && error.matches(55, 4166); };
  bool mainOpen = false;
  bool mirrorOpen = false;
  try {
    for (unsigned int left = wait;;) {
      try {
        mainStream_.OpenBySafeset(location_, mainFileName_, mode);
        mainOpen = true;
        break;
      } catch (VaultUtilities::Error& error) {
        if (absent(error)) break;
        if (left < check) {
          error.addChildError(VaultUtilities::Error(35, kError, std::string("Timeout when waiting for file access.")));
          throw;
        }
        sys_sleep(static_cast<int>(check));
        left -= check;
      }
    }
    try {
      mirrorStream_.OpenBySafeset(location_, MIRROR_FILE_NAME, mode);
      mirrorOpen = true;
    } catch (const VaultUtilities::Error& error) {
      if (!absent(error)) throw;
    }

    EntryMap mainEntries;
    EntryMap mirrorEntries;
    std::uint32_t mainJournal = 0;
    std::uint32_t mirrorJournal = 0;
    bool mainDamaged = false;
    bool mirrorDamaged = false;
    // An empty file (no header: version 0) says nothing, not that the set
    // is empty: it is damage as a file that cannot be read is.
    const auto load = [](VSynchStream& stream, EntryMap& entries, std::uint32_t& journal, bool& damaged) {
      try {
        stream.Load(entries, journal);
        if (stream.version() == 0) {
          log_show(kModule, kError, "The synch file '%s' is empty", stream.GetName().c_str());
          damaged = true;
        }
      } catch (const VaultUtilities::Error& error) {
        error.logShow(nullptr);
        damaged = true;
      }
    };
    if (mainOpen) load(mainStream_, mainEntries, mainJournal, mainDamaged);
    if (mirrorOpen) load(mirrorStream_, mirrorEntries, mirrorJournal, mirrorDamaged);
    // As in the current format: a damaged file is served by a whole partner
    // only, never read as an empty set that the next save writes.
    if (mainDamaged && mirrorDamaged) refuse(kBothCorrupt);
    if (mainDamaged && !mirrorOpen) refuse(kMainCorruptMirrorMissing);
    if (mirrorDamaged && !mainOpen) refuse(kMirrorCorruptMainMissing);

    const bool useMirror =
        mainDamaged || (!mirrorDamaged && (mainJournal > 0 || mirrorJournal > 0) && mainJournal < mirrorJournal);
    if (mainDamaged) log_show(kModule, kWarning, "Using data from %s synch file", "MIRROR");
    journal_ = useMirror ? mirrorJournal : (mainJournal > 0 || mirrorJournal > 0 ? mainJournal : 0);
    entries_.swap(useMirror ? mirrorEntries : mainEntries);
    VSynchStream::clearPtrMap(mainEntries);
    VSynchStream::clearPtrMap(mirrorEntries);
  } catch (...) {
    closeStreams();
    throw;
  }

  streamsOpen_ = true;
  try {
    adjustPreviousNumbers(forUpdate);
  } catch (...) {
    // A read-only set never keeps the old files open.
    if (!forUpdate) closeStreams();
    throw;
  }
  if (!forUpdate) {
    // A save's reread only needs the entries.
    if (reloading_) {
      closeStreams();
    } else {
      Close(false, nullptr);
    }
  }
}

void VSynchSet::adjustPreviousNumbers(bool verbose) {
  const int id = verbose ? kInformation : kTrace;
  const bool show = verbose || logCheckTraceLevel(kTrace);
  std::uint32_t last = 0;
  bool lastHadPrevious = false;
  for (auto& item : entries_) {
    VSynchEntry& entry = *item.second;
    if (!qualifiesForPreviousNumbers(entry)) continue;
    const std::uint32_t previous = entry.synchcmp;
    if (previous > last) {
      if (show) {
        log_show(kModule, id, "Adjusting previous safeset number for safeset #%08d: #%08d -> %08d",
                 static_cast<int>(item.first), static_cast<int>(previous), static_cast<int>(last));
      }
      entry.synchcmp = last;
    } else if (previous != 0 && previous < last) {
      if (lastHadPrevious) {
        throw std::runtime_error(VaultUtilities::formatMessage(
            "Unexpected: sync entry #%08d has previous sync #%08d, while more recent non-seed online safeset #%08d "
            "exists. Manual adjustment required",
            static_cast<int>(item.first), static_cast<int>(previous), static_cast<int>(last)));
      }
      if (show) {
        log_show(kModule, id,
                 "sync entry #%08d has previous sync #%08d, while more recent seed online safeset #%08d exists.",
                 static_cast<int>(item.first), static_cast<int>(previous), static_cast<int>(last));
      }
    }
    last = item.first;
    lastHadPrevious = entry.synchcmp != 0;
  }
}

const VSynchEntry* VSynchSet::FindEntry(std::uint32_t number) const {
  auto found = entries_.find(number);
  return found != entries_.end() && found->second->active ? found->second : nullptr;
}

const VSynchEntry* VSynchSet::FindHighest() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->second->active && it->first != 0) return it->second;
  }
  return nullptr;
}

const VSynchEntry* VSynchSet::FindLatest(std::uint32_t below, std::uint32_t typeSelector,
                                         std::uint32_t peripheralBits) const {
  const std::uint32_t typeMask = (typeSelector & 0x2) != 0 ? 0x3 : 0x1;
  const VSynchEntry* latest = nullptr;
  for (const auto& item : entries_) {
    const VSynchEntry& entry = *item.second;
    if (!entry.active || (entry.flags & typeMask) == 0) continue;
    if (peripheralBits != 0xFFFFFFFFu && (entry.peripheral & peripheralBits) != peripheralBits) continue;
    if (below != 0 && item.first >= below) continue;
    if (!latest || dat_compare(&entry.backuptime, &latest->backuptime) > 0) latest = &entry;
  }
  return latest;
}

void VSynchSet::getEntries(std::map<std::uint32_t, VSynchEntry>& out) const {
  out.clear();
  for (const auto& item : entries_) out.emplace(item.first, *item.second);
}

bool VSynchSet::olderFileFormat(const std::string& directory) {
  std::string damage;
  const Head head = formatOf(directory, damage);
  if (head == Head::Damaged) throw std::runtime_error(damage);
  return head == Head::Old;
}

bool VSynchSet::olderFormatToLoad(const std::string& directory) {
  std::string damage;
  // Every head damaged: the current-format loader refuses the files as damaged.
  return formatOf(directory, damage) == Head::Old;
}
