#pragma once
// The transaction log: a small text file listing the renames and deletes of
// a multi-file change to a task's pool files, with the CRCs of the files
// involved, written before the change starts and removed when it is done. A
// log still present later means an unfinished transaction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/tss.hpp>

#include "database/task_data_object.h"

class OsAsciiFile;

class TransactionRecord {
 public:
  enum Type { UNKNOWN = 0, RENAME = 1, DELETE = 2 };

  TransactionRecord();
  // A rename record; any other type raises.
  TransactionRecord(Type type, std::uint64_t tmpFileCRC, const std::string& tmpFileName, std::uint64_t orgFileCRC,
                    const std::string& orgFileName);
  // A delete record; any other type raises.
  TransactionRecord(Type type, std::uint64_t orgFileCRC, const std::string& orgFileName);
  TransactionRecord(const TransactionRecord&) = default;
  TransactionRecord& operator=(const TransactionRecord&) = default;
  virtual ~TransactionRecord() = default;

  Type type() const { return type_; }
  void type(Type value) { type_ = value; }
  std::string orgFileName() const { return orgFileName_; }
  void orgFileName(const std::string& value) { orgFileName_ = value; }
  std::string tmpFileName() const { return tmpFileName_; }
  void tmpFileName(const std::string& value) { tmpFileName_ = value; }
  std::uint64_t orgFileCRC() const { return orgFileCRC_; }
  void orgFileCRC(std::uint64_t value) { orgFileCRC_ = value; }
  std::uint64_t tmpFileCRC() const { return tmpFileCRC_; }
  void tmpFileCRC(std::uint64_t value) { tmpFileCRC_ = value; }

  // The record line, without its end.
  std::string toString() const;
  // Fills the record from a record line; keyword case and blanks around
  // fields do not matter, a run of commas is one separator. A line without
  // fields, an empty name or a control character inside a field raises: a
  // record read is always one that save writes back as it was.
  void fromString(std::string text);

 protected:
  std::string toStringRenameRecord() const;
  std::string toStringDeleteRecord() const;
  void fromStringRenameRecord(const std::string& text, int index);
  void fromStringDeleteRecord(const std::string& text, int index);
  static std::string convertTypeToString(Type type);
  static Type convertStringToType(const std::string& text);

 private:
  Type type_;
  std::string orgFileName_;
  std::string tmpFileName_;
  std::uint64_t orgFileCRC_;
  std::uint64_t tmpFileCRC_;
};

// A log at its name that was read and failed its checks, or that cannot be
// read or looked at for a reason of the medium (EIO, EBADMSG, EUCLEAN): a
// person must act, since a log is named only once whole. Other failures to
// read it (too many open files, no memory) pass, and are raised as
// std::runtime_error naming the log and the cause.
class TransactionLogDamaged : public std::runtime_error {
 public:
  explicit TransactionLogDamaged(const std::string& text) : std::runtime_error(text) {}
};

// Whether the Win32 error `error` of a look at or a read of a file is one of
// the moment (too many open files, access refused, a link gone), after
// which the file may read whole later, rather than damage.
bool isPassingFileError(unsigned long error);
// The Win32 error `error` as the log's refusals give a cause:
// "<its text> err = <its number>".
std::string fileErrorCause(unsigned long error);

class TransactionLog : private boost::noncopyable {
 public:
  static const char* const DEFAULT_TRANSACTION_LOG_NAME;  // "Crellow.exe.config"
  static const char* const LOG_FILE_SIGNATURE;
  // What the log's name is followed by while save writes it (".new").
  static const char* const UNSAVED_SUFFIX;
  // Each thread's stop flag; a thread that never set one stops (true).
  static boost::thread_specific_ptr<bool> stopOnUnFinishedTransactions_;

  TransactionLog(const std::string& directory, const std::string& fileName);
  // In the directory of the task's synchronisation files, which is chosen
  // and connected first when need be.
  TransactionLog(DataObjects::TaskDataObject task, const std::string& fileName);
  // Puts back the thread's stop flag as it was at construction.
  virtual ~TransactionLog();

  // What a log still tells of its transaction however damaged it is, for
  // the way out of its damage: the transaction's id as its comment gives
  // it (eight hexadecimal digits; empty where no line names it), each
  // rename among the lines that can be read, how many records were read,
  // how many lines that may be records were not (a stretch of zero bytes
  // or a line too long is one), the folders (each with its trailing
  // backslash) that any of those lines names, and those that the lines
  // which cannot be read name. `counted` is the number its count line
  // gives, where that line was read in its place; `stopped`, whether the
  // reading ended before the log's end (a read that failed, or more lines
  // than a log holds). `whole`: every record the log holds was read, as
  // its count line says, and no other line lies among them.
  struct Remnants {
    std::string id;
    std::vector<TransactionRecord> renames;
    std::size_t records = 0;
    std::size_t unread = 0;
    std::vector<std::string> folders;
    std::vector<std::string> unreadFolders;
    std::optional<std::uint64_t> counted;
    bool stopped = false;
    // Where the reading ended (its byte), and whether it was stopped past
    // the largest log the vault writes.
    std::uint64_t stoppedAt = 0;
    bool pastLargest = false;
    bool whole = false;
  };

  // The id of the transaction whose log this is, written by save as a
  // comment ahead of the records (which the log's CRC does not cover), so
  // that the refusal of a damaged log can name it; empty writes none.
  void transactionId(const std::string& id) { transactionId_ = id; }
  // The log at its name read line by line, each line that fails passed
  // over; nothing where it cannot be read at all. Never raises.
  Remnants remnants() const;
  // The most records a log holds: a save refuses more, and a reader stops
  // past the lines and bytes of the largest log that many make.
  static constexpr std::size_t kMostRecords = 1 << 20;
  // Tests: a smaller bound; 0 restores kMostRecords.
  static void mostRecordsForTests(std::size_t records);
  // The name of the trace that a log of transaction `id` saved as
  // `logName` leaves beside itself while it is at its name (made once the
  // log is named, removed just before it): the log's name followed by ".",
  // the id and ".named". A trace whose log is gone while the set's working copies
  // bearing its id remain tells of a log removed before its renames were
  // done (a check of its file system removes one whose inode is damaged).
  static std::string traceName(const std::string& logName, const std::string& id);
  // The refusal where that befell transaction `id`'s log: its copies
  // beside it, and the way out, which finishes the transaction forward.
  std::string goneText(const std::string& id) const;

  // Whether the log is at its name: false only when the name is absent. A
  // name that cannot be looked at raises: TransactionLogDamaged for a
  // reason of the medium, else a passing error naming the log and its
  // cause, or its folder where that cannot be looked at either; no sweep or
  // overwrite may follow either.
  bool exists() const;
  void addRecord(TransactionRecord record);
  void addRecords(std::vector<TransactionRecord> records);
  void getRecords(std::vector<TransactionRecord>& records) const;
  // Writes a new log, and its trace (traceName) where it has an id; false,
  // and no file, when there are no records. Raises
  // when a log exists, a name (empty, with a comma, a control character or
  // blanks at either end) or line cannot be read back, or any write,
  // flush or close fails; the partial file it made is then removed (and
  // its removal flushed) first, so the next save is not refused. The log
  // appears whole or not at all: written and flushed under its name
  // followed by UNSAVED_SUFFIX, then given its name (the caller flushes the
  // folder; where a folder's flush reaches no disk, as on FUSE, the log is
  // flushed whole again under its name, and removed should that fail), so
  // that a writer killed while writing leaves no log to play back. Its
  // writers hold the folder's SyncSetLock: an unsaved log found there is a
  // cut writer's, and is written over.
  bool save();
  // Reads the log; true when it held a record. A log that fails its checks
  // or cannot be read for a reason of the medium is damaged, since it is
  // named only once whole: it stays where it is, and TransactionLogDamaged
  // names it with the way out, which finishes its transaction forward.
  // The refusal names the transaction's id, where the log's comment and
  // lines (or, where none can be read, the set's working copies beside it)
  // tell it, and each working copy still there bearing that id in the
  // folders the log names (named as the file it stands for followed by the
  // id), the lines that pair no such copy, and what could not be looked
  // at; where no copy is left, it says every rename is done. A passing
  // error (too many open files) is raised as itself with the log's path
  // (with its folder's where that cannot be looked at either): the next
  // opening plays it back.
  bool load();
  // Empties the records and deletes the file, its trace first (that of
  // the id it was saved or loaded with), flushing its folder; raises when
  // that flush fails.
  void clear();
  // Empties the records and renames the file, its trace removed first (or
  // clears when `newName` is empty).
  void remove(const std::string& newName);

  static bool stopOnUnFinishedTransactions();
  static void stopOnUnFinishedTransactions(bool stop);

  std::string getPath() const { return path_; }

 protected:
  void init();
  void writeHeader(OsAsciiFile& file);
  void writeRecords(OsAsciiFile& file);
  void writeSignature(OsAsciiFile& file);
  void writeCRC(OsAsciiFile& file);
  void writeLine(OsAsciiFile& file, const std::string& line);
  // After a failed save: closes and deletes the partial file `unsaved`;
  // failures are logged, the save's own error is the one raised.
  void removeUnsaved(OsAsciiFile* file, const std::string& unsaved);
  // The next line that is neither blank nor a comment, as read (its end
  // included); empty at the end of the file. The id comment it passes
  // over is kept as the log's id.
  std::string readLine(OsAsciiFile& file);
  // The trace of the log for `id` (traceName), a path.
  std::string tracePath(const std::string& id) const;
  // Removes that trace where it is there; a failure is logged: a trace
  // whose set copies are gone is swept.
  void removeTrace(const std::string& id);
  void readHeader(OsAsciiFile& file, std::int32_t& count);
  void readRecords(OsAsciiFile& file, std::int32_t count);
  void readSignature(OsAsciiFile& file);
  std::uint32_t readCRC(OsAsciiFile& file);
  static bool isComment(const std::string& line);
  std::uint32_t calculateCRC() const;

 private:
  std::string path_;
  std::string transactionId_;
  // The id of the log at its name, as this object saved or loaded it.
  std::string loggedId_;
  std::vector<TransactionRecord> records_;
  std::uint32_t version_;
  bool savedStop_;
  std::int32_t lineBufferSize_;
  // The lines load has read so far, which the largest log bounds.
  std::size_t linesRead_ = 0;
  std::unique_ptr<char[]> lineBuffer_;
};
