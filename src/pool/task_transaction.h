#pragma once
// Pool::TaskTransaction: all-or-nothing changes to a task's files across
// crashes. Writers put new contents under temporary names beside the live
// files and record renames and deletes; commit makes the working copies
// durable, writes every step with the files' CRCs to the task's transaction
// log (durable before any rename), renames (the set's own files after every
// other file, whatever the order recorded), deletes, then removes the log.
// A log left by a crash is finished by playback, which checks every CRC
// first, or thrown away by cleanup.
//
// Pool::SecondaryPoolTaskTransaction is a copyable handle sharing one
// transaction; the last holder destroys it.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "database/task_data_object.h"
#include "formats/change_stamp.h"
#include "formats/task_transaction_interface.h"
#include "formats/transaction_log.h"
#include "platform/clock_watch.h"
#include "platform/folder_mark.h"

namespace Pool {

class TaskTransaction : public TaskTransactionInterface {
 public:
  enum TaskTransactionStatus { NOT_STARTED = 0, IN_PROGRESS = 1, COMMITTED = 2 };

  // With an empty directory the log lies with the task's synchronisation
  // files. Nothing is written on disk (but the vault's lock file of marks,
  // made on first use, and the start's marker, made and removed at once in
  // the log's folder: see commit); the log's folder is marked where it
  // exists (see getTempFile), before the marker is made.
  // The transaction's id is drawn (see drawIdsFrom) again while anything in
  // the log's folder bears it: a working copy or start marker named with
  // it, a live transaction's mark under it, or a pending log naming a copy
  // of that id wherever it lies.
  TaskTransaction(const DataObjects::TaskDataObject& task, const std::string& directory);
  TaskTransaction(const TaskTransaction& other);
  TaskTransaction& operator=(const TaskTransaction& other);
  // A transaction left in progress marks its task suspect (unless in place);
  // its log stays for playback.
  ~TaskTransaction() override;

  // The name (without directory) to write the new contents of
  // directory + fileName under: the whole name followed by the id, whether
  // or not the folder exists. The disk is touched only to copy: with
  // `copyExisting` the file is copied there (unless this transaction made
  // or handed out that copy already), raising UnreadableOriginal, with no
  // copy left, when reading the file failed, and another error when
  // writing the copy did (a full disk). Copied or not, a copy there that
  // this transaction did not make or hand out (another's, under an id come
  // round again, or another set's in a shared folder) raises: it is kept,
  // and never taken or written over for this one's; so does a name that
  // cannot be looked at.
  // The transaction marks the folder under its id (where the folder exists:
  // first, before any copy) and keeps the mark while it (or a copy of it)
  // lives, so that a sweep of copies left by gone transactions
  // (removeLeftWorkingCopies) passes over its own; the log's folder is
  // marked from the transaction's start where it exists, and by the commit.
  std::string getTempFile(const std::string& directory, const std::string& fileName, bool copyExisting) override;
  // Before the log is written, every working copy it will rename is on
  // disk, contents and name: each copy its writer left unflushed is flushed
  // (its data), and so is each other regular file directly in the folders
  // of the copies that may have changed since the transaction began (what
  // an engine appended to or wrote beside the index it commits; each entry
  // looked at once), then each folder holding their names, once each;
  // copies recorded by recordDurableRename are not flushed. The start is
  // read in the stamps of the log folder's file system (a marker made and
  // removed at once: see ChangeStamp), and compared there with each file's
  // own; on other file systems see FileFlushes::addFilesChangedIn. Where
  // the wall clock was set since the start (platform::ClockWatch), every
  // file of those folders counts. Many files on one file system whose
  // whole flush reaches its disk are flushed by one flush of it
  // (FileFlushes::flushMany). Where a folder's flush reaches no disk
  // (FUSE, network: see FlushReach), each file is flushed whole instead,
  // those copies too, the log again once it has its name, and each renamed
  // file before the deletes and the log's removal. The
  // sweep of a cut's leftovers in the log's folder runs first, under the
  // transaction's mark there (no mark, no sweep) and passing over every
  // file its records name, however its writer named it; so does, in each
  // folder of a file it renames over and where it holds its mark, the sweep
  // of earlier transactions' copies of those files (removeLeftCopiesOf). A commit that
  // fails before its first rename (that flush failing too), with no log
  // left on disk, leaves the task as it was: its temporaries are deleted,
  // its records dropped and its status back to NOT_STARTED. So does a
  // commit refused because the log lies in the task's own synchronisation
  // folder (isTaskSynchFolder) and the vault no longer holds the task:
  // checked under the folder's SyncSetLock before the log is written. So
  // does one into a folder whose log went before its renames were done
  // (its trace and the set's copies left: see removeLeftWorkingCopies),
  // whose way out would rename over this one's files. A
  // commit that fails once its log is durable (a rename, a folder's flush)
  // keeps the log, which the set's next opening plays back, and says so in
  // its error.
  void commit() override;
  void recordRename(std::uint64_t temporaryCrc, const std::string& temporaryPath, std::uint64_t originalCrc,
                    const std::string& originalPath) override;
  void recordRename(const std::string& temporaryPath, const std::string& originalPath) override;
  void recordDelete(const std::string& path, std::uint64_t crc) override;
  void recordDelete(const std::string& path) override;
  void recordDurableRename(std::uint64_t temporaryCrc, const std::string& temporaryPath, std::uint64_t originalCrc,
                           const std::string& originalPath) override;
  // Under the folder's SyncSetLock; refused as a commit is, before any
  // change: the log and the files stay as they are. A log that fails its
  // checks or cannot be read is damaged: it stays, with every file it
  // names, the error names it and the task is marked suspect; one that
  // cannot be read for a passing reason raises that, and stays for the next
  // playback. Every record is checked first: a file it names that cannot
  // be looked at or read for a passing reason (too many open files, access
  // refused) refuses the playback as one that cannot be read now, nothing
  // changed and nothing marked. A rename of one of the set's
  // two files whose original is damaged (VSynchSet::isDamaged) and whose
  // working copy is as the log records it is carried out, for either file
  // or both. When the only other record that fails its check is the
  // rename of one of the set's two files in the log's folder (damaged, or
  // a working copy gone) and the other passes, that rename is carried out
  // where the working copy is as the log records it (it holds what its
  // partner's copy holds: both files are whole then), else left undone
  // (the copy removed where it was read and is other than recorded, kept
  // where it could not be read; the set's opening serves the set from the
  // partner), and the rest is carried out. Otherwise nothing changes and
  // the error names each file that fails its check (the working copy, or
  // its original where the copy is as recorded); when both of the
  // set's files fail, the task is marked suspect.
  void playback() override;
  // Abandons a transaction left on disk: its temporary files and log go,
  // the originals stay.
  void cleanup();

  TaskTransactionStatus getStatus() const { return status_; }
  // Eight hexadecimal digits, in capitals.
  const std::string& getId() const { return id_; }
  // Where ids are drawn from: 32 bits each time `source` is called (empty:
  // the kernel's random numbers, which repeat across no boot or wrap).
  // For tests; set while no transaction is being made.
  static void drawIdsFrom(std::function<std::uint32_t()> source);
  // Checks one record of a loaded log against the files; a rename still to
  // be done is appended to `renames`. Raises on a mismatch. A rename whose
  // both files exist is still to do when the temporary has its recorded CRC
  // and the original its recorded one (0: the original is not checked).
  void verifyRecords(const TransactionRecord& record, std::vector<TransactionRecord>& renames);

 protected:
  virtual void takeAction(const TransactionRecord& record, TransactionRecord::Type type);
  virtual void saveLog();
  virtual bool fileExist(const std::string& path);
  virtual std::uint64_t calcFileCRC(const std::string& path);
  virtual void loadLog();

  void begin();
  // An id that nothing in the log's folder bears: see the constructor.
  std::uint32_t drawId() const;
  // `pending`: what the log at its name, if any, still tells (read once for every draw).
  bool idInUse(const std::string& location, std::uint32_t id, const TransactionLog::Remnants& pending) const;
  void renameFile(const std::string& source, const std::string& destination);
  void deleteFile(const std::string& path);
  void verifyRenameRecord(const TransactionRecord& record, std::vector<TransactionRecord>& renames);
  void verifyDeleteRecord(const TransactionRecord& record);
  // Holds the transaction's mark on `folder` once (see getTempFile): false
  // where it cannot, raising instead when `required`.
  bool markFolder(const std::string& folder, bool required);
  // Whether `path` names one of the set's two files in the log's folder;
  // a folder that cannot be looked at raises FileServicesError.
  bool isSetFile(const std::string& path) const;
  // Carries out the renames of `records`: every other file's first, made
  // durable, then the set's own files, so that a log lost or removed at any
  // point leaves a set naming only what is there.
  void renameDataThenSet(const std::vector<TransactionRecord>& records);
  // Whether the rename `record`'s working copy is there as the log records
  // it; false also when it cannot be looked at or read for a reason of the
  // medium (`unread` then set), and raising when for one of the moment.
  bool copyAsRecorded(const TransactionRecord& record, bool* unread = nullptr);
  // The playback's checks of `records` (see playback): the renames to carry
  // out, or the refusal raised. A file that cannot be looked at or read
  // for a reason of the moment raises that, nothing changed.
  std::vector<TransactionRecord> verifyForPlayback(const std::vector<TransactionRecord>& records);
  // Whether the failed rename `record` is the set's file whose partner
  // serves the set: see playback.
  bool servedByPartner(const TransactionRecord& record, const std::vector<TransactionRecord>& records) const;
  // After a commit failed before its first rename: see commit.
  void dropUnsaved();
  // Raises, saying what is `refused`, when the log lies in the task's own
  // synchronisation folder and the vault no longer holds the task.
  void requireTaskInVault(const char* refused) const;

 private:
  std::string id_;
  boost::shared_ptr<TransactionLog> log_;
  DataObjects::TaskDataObject task_;
  TaskTransactionStatus status_ = NOT_STARTED;
  std::string logDirectory_;
  bool verbose_ = false;
  // Working copies their writers made durable (recordDurableRename).
  std::set<std::string> durable_;
  // The folders marked, shared by the copies of the transaction.
  boost::shared_ptr<std::map<std::string, platform::FolderMark>> marks_;
  // The working copies' paths (in lower case) getTempFile gave out, shared
  // by the copies of the transaction: the only copies it may find there.
  boost::shared_ptr<std::set<std::string>> handedOut_;
  // Whether the wall clock was set since the transaction began, shared by
  // its copies.
  boost::shared_ptr<platform::ClockWatch> clock_;
  // When the transaction began, on the clock files are stamped with.
  timespec begun_{};
  // The same moment in the stamps of the log folder's file system, where
  // it could be read there.
  std::vector<ChangeStamp> stamps_;
};

class SecondaryPoolTaskTransaction {
 public:
  explicit SecondaryPoolTaskTransaction(const boost::shared_ptr<TaskTransaction>& transaction);
  SecondaryPoolTaskTransaction(const SecondaryPoolTaskTransaction&) = default;
  SecondaryPoolTaskTransaction& operator=(const SecondaryPoolTaskTransaction&) = default;
  ~SecondaryPoolTaskTransaction() = default;

  boost::shared_ptr<TaskTransaction> getTransaction() const { return transaction_; }

 private:
  boost::shared_ptr<TaskTransaction> transaction_;
};

}  // namespace Pool
