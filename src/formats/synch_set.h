#pragma once
// VSynchSet: the synchronisation entries of one task, keyed by safeset
// number, kept in the task's "synch.dat" and its mirror "synch.mir". A set
// is opened on the task's synchronisation-file directory under the
// directory's SyncSetLock and loaded from whichever of the two files is
// newer and intact; an unfinished file transaction of the task stops the
// opening and asks for a replay. The lock is held only while opening, so
// other processes may save the same task in between.
//
// A set is used by one thread at a time; it takes no lock of its own. It
// owns its entries and its copy of the task, not the task transaction.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "database/task_data_object.h"
#include "formats/synch_entry.h"
#include "formats/synch_stream.h"
#include "foundation/big_int.h"

namespace DataObjects {
enum ReplicationDirection : std::int32_t;
}

class TaskTransactionInterface;

class VSynchSet {
 public:
  static const char* const MAIN_FILE_NAME;    // "synch.dat"
  static const char* const MIRROR_FILE_NAME;  // "synch.mir"

  // Whether records with the metadata bit (partial entries) are loaded from
  // the current format.
  enum PartialEntryMode { ExcludePartialEntries = 0, IncludePartialEntries = 1 };
  // 0 logs the relinking; any other value is silent.
  enum LoggingOption { LogRelinking = 0, SilentRelinking = 1 };

  typedef std::map<std::uint32_t, VSynchEntry*> EntryMap;
  typedef EntryMap::const_iterator const_iterator;
  typedef EntryMap::const_reverse_iterator const_reverse_iterator;

  explicit VSynchSet(PartialEntryMode mode = ExcludePartialEntries, bool raiseReplicationEvent = true,
                     DataObjects::ReplicationDirection direction = DataObjects::ReplicationDirection(0));
  // Deletes the entries; logs instead of raising.
  virtual ~VSynchSet();
  VSynchSet(const VSynchSet&) = delete;
  VSynchSet& operator=(const VSynchSet&) = delete;

  // Attached before Open: the set then reads and writes the transaction's
  // working copies of its two files.
  void setTaskTransaction(TaskTransactionInterface* transaction);

  // Each returns 1 and raises on every failure. The first opens the task's
  // synchronisation-file directory; the second takes a copy of `task`
  // first; the third keeps the set's task and reads only.
  int Open(const DataObjects::TaskDataObject& task, bool forUpdate);
  int Open(const std::string& directory, const DataObjects::TaskDataObject& task, bool forUpdate);
  int Open(const std::string& directory);

  // Changes, made in memory and carried into the files by Close with save.
  // AddEntry takes `entry` (allocated by the caller) and answers
  // NumEntries() - 1; a null entry or an active one of the same number
  // raises. An inactive entry of that number stays in the map.
  int AddEntry(VSynchEntry* entry);
  // 1 when an active entry of that number was overwritten, else -1; the
  // change is recorded in both cases.
  int update(const VSynchEntry& entry);
  // The safesets built on `number` (same storage class) are made to build
  // on the nearest earlier safeset of that class, or on none.
  void relink(std::uint32_t number, LoggingOption option);
  // relink, then the entry is marked inactive (already inactive: done).
  void deleteSyncAndRelink(std::uint32_t number, LoggingOption option);
  // With `save`, reconciles the changes with the files under the lock and
  // writes both files; `dropPartialEntries` (may be null) decides for the
  // task whether metadata-only safesets stay out of the files.
  void Close(bool save, bool (*dropPartialEntries)(const DataObjects::TaskDataObject&));
  // Close without save, then the entries go too.
  void Purge();

  // Creates or rewrites the task's files (journal one higher, or 1 for new
  // files), at the task's directory or the given one, under the folder's
  // lock from its checks to its save. Refused in a folder that holds another
  // task's synch files or a snapshot's copies of them, or the marker of a
  // mount of another task that is under way or that the vault holds; what
  // the marker of a mount that ended without its task proves its own goes
  // first, and so does, with a warning, a set that a failed making left
  // (another task's that the vault does not hold, asked by its GUID's one
  // spelling; no entry, its first journal, no marker naming it), and a task
  // transaction's log and working copies of a task the vault does not hold
  // (Pool::LeftTransaction); one of another task that it holds refuses the
  // making. Every file is judged before the first is removed. A making that
  // fails takes away the files it made (those that name the task and were
  // not there before) before its error goes up.
  static void createNew(const DataObjects::TaskDataObject& task, bool raiseReplicationEvent,
                        DataObjects::ReplicationDirection direction);
  static void createNew(const DataObjects::TaskDataObject& task, const std::string& directory,
                        bool raiseReplicationEvent, DataObjects::ReplicationDirection direction);
  static void createNew(const DataObjects::TaskDataObject& task, const char* directory, bool raiseReplicationEvent,
                        DataObjects::ReplicationDirection direction);
  // createNew at the task's directory for a task whose row was just added
  // (DatabaseInterfaces::addTaskWithSynch): a task transaction there that
  // names the task's own GUID was left by an earlier row of that GUID that
  // the vault deleted, since the new row has written nothing yet, and goes
  // with a warning as a gone task's does; createNew keeps it for the
  // playback that an opening of the task's set submits.
  static void createNewOfAddedTask(const DataObjects::TaskDataObject& task, bool raiseReplicationEvent,
                                   DataObjects::ReplicationDirection direction);
  // Adds to the task's record of the secondary pool `poolGuid`; serialised
  // per task across processes. No such record raises.
  static void incrementTaskSecondaryPoolSizes(const DataObjects::TaskDataObject& task, const std::string& poolGuid,
                                              VBigInt total, VBigInt used);

  // Entries, inactive ones included.
  std::uint32_t NumEntries() const { return static_cast<std::uint32_t>(entries_.size()); }
  // The entry when it exists and is active, else null.
  const VSynchEntry* FindEntry(std::uint32_t number) const;
  // The entry's place, active or not; end() when absent.
  const_iterator FindEntryIterator(std::uint32_t number) const { return entries_.find(number); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_reverse_iterator rbegin() const { return entries_.rbegin(); }
  const_reverse_iterator rend() const { return entries_.rend(); }
  // The active entry of the highest non-zero number, or null.
  const VSynchEntry* FindHighest() const;
  // The lowest-numbered of the active entries with the latest backup time
  // among those of the type (bit 1 of typeSelector: full and incremental,
  // else full only) carrying all of peripheralBits (0xFFFFFFFF: any) and
  // numbered below `below` (0: any); null when none qualifies.
  const VSynchEntry* FindLatest(std::uint32_t below, std::uint32_t typeSelector, std::uint32_t peripheralBits) const;
  // Copies of all entries, inactive ones included.
  void getEntries(std::map<std::uint32_t, VSynchEntry>& out) const;

  const DataObjects::TaskDataObject* getTask() const { return task_.get(); }
  bool isOldFileFormat() const { return oldFileFormat_; }
  bool needsRecovery() const { return needsRecovery_; }
  std::string getMainFileName() const { return mainFileName_; }
  std::string getMirrorFileName() const { return mirrorFileName_; }
  std::uint32_t getJournalNumber() const { return journal_; }
  // The file chosen by the last current-format load held records that were
  // not read because its header version is below 2.
  bool hasUnloadedRecords() const { return unloadedRecords_; }

  // Whether the directory's synchronisation files are in the old stream
  // format, decided by the first of main and mirror whose signature is
  // known (false when neither exists). A file whose signature is unknown or
  // cannot be read is damaged and passed over with a warning; when every
  // file there is, the first one's "Unexpected file signature ..." or
  // "Could not read signature ..." is raised as std::runtime_error.
  static bool olderFileFormat(const std::string& directory);
  // Whether the set file at `path` is damaged: its head is no set's, or it
  // is of the current format and fails its checks, or it cannot be read.
  // False for a file that is absent or of the old stream format.
  static bool isDamaged(const std::string& path);
  // Whether `name` (no folder) is one of the set's two files, in any case.
  static bool isSetFileName(const std::string& name);
  // Whether the task has data in any of its pools, by the vault database;
  // a failed size query is logged and the next pool tried.
  static bool isUsingAnyPool(const DataObjects::TaskDataObject& task);

 protected:
  // Where no log is there, a log gone before its renames were done (its
  // trace and the set's copies left: Pool::removeLeftWorkingCopies) is
  // refused as a damaged one is, and the task marked suspect.
  int Open(const std::string& directory, bool forUpdate);
  // True (after submitting the replay jobs) when the directory has an
  // unfinished transaction this thread is to stop on. A log there that is
  // damaged (TransactionLogDamaged) is refused, naming it, and the task
  // marked suspect: no replay is submitted. A log that cannot be read now
  // for a passing reason fails the opening as itself and marks nothing.
  // Nothing is swept either way.
  bool checkUnfinishedTransactions(const std::string& directory);
  void verifyFilePresence(const std::string& directory);
  void loadEntries(const std::string& directory, bool forUpdate);
  // olderFileFormat for a loader: every head damaged reads as the current
  // format, whose loader refuses the files as damaged and marks the task.
  static bool olderFormatToLoad(const std::string& directory);
  void loadOldFormatEntries(const std::string& directory, bool forUpdate);
  // Marks the task suspect for `reason` and raises it: the files are kept.
  [[noreturn]] void refuse(const char* reason);
  // Makes each online, not archived, non-metadata entry build on the one
  // before it; raises when that cannot be done without a person's look.
  void adjustPreviousNumbers(bool verbose);
  // used := total when it is greater, with a warning.
  static void normalizeTaskSizes(const DataObjects::TaskDataObject& task, VBigInt& total, VBigInt& used);

  // What a save tells replication.
  bool raiseReplicationEvent_;
  DataObjects::ReplicationDirection direction_;

 private:
  // For createNew: every entry loaded, no presence check.
  VSynchSet(bool raiseReplicationEvent, DataObjects::ReplicationDirection direction);
  // createNew; `newRow` as createNewOfAddedTask.
  static void make(const DataObjects::TaskDataObject& task, const std::string& directory, bool raiseReplicationEvent,
                   DataObjects::ReplicationDirection direction, bool newRow);

  struct PendingChange {
    int kind;  // 1 create, 0 modify
    VSynchEntry entry;
  };

  void clearEntries();
  void closeStreams();
  // Working copies carry the names of the files they stand for once saved;
  // reading them wants their own names back.
  void nameWorkingCopies();
  // Rereads the files, applies the pending changes, drops inactive entries
  // and folds backup times into zone 0.
  void generateFinalSyncList(bool dropPartial, bool verbose);
  void writeFile(const std::string& name, std::string& backup);
  void updateOriginalSize(bool force);
  // Whether the set is the one the vault keeps for its task, in the task's
  // own synchronisation folder (isTaskSynchFolder), asked once per opening.
  bool isTaskSet() const;
  // Raises when the vault no longer holds the set's task: a save never
  // lands in a folder whose task is gone, where nothing would find it.
  void requireTaskInVault() const;
  // Entries still naming a pool file or a secondary path get the GUID of
  // the pool that holds them now.
  void upgradePoolGuids();
  std::string poolGuidOfLocation();

  PartialEntryMode mode_;
  VSynchStream mainStream_;
  VSynchStream mirrorStream_;
  std::map<std::uint32_t, PendingChange> pendingChanges_;
  bool streamsOpen_ = false;
  EntryMap entries_;
  std::uint32_t journal_ = 0;
  std::unique_ptr<DataObjects::TaskDataObject> task_;
  std::string location_;
  bool needsRecovery_ = false;
  bool oldFileFormat_ = false;
  bool skipPresenceCheck_ = false;
  std::string mainFileName_;
  std::string mirrorFileName_;
  TaskTransactionInterface* transaction_ = nullptr;
  bool unloadedRecords_ = false;
  // Set while a save rereads the files: an old-format read then only
  // closes its streams.
  bool reloading_ = false;
  // isTaskSet's answer for the folder opened.
  mutable std::optional<bool> taskSet_;
};
