#include "formats/transaction_log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string.hpp>

#include "formats/file_flushes.h"
#include "formats/folder_flushes.h"
#include "formats/left_working_copies.h"
#include "formats/mount_files.h"
#include "formats/synch_set.h"
#include "foundation/checked_cast.h"
#include "foundation/crc.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "platform/file_types.h"
#include "platform/last_error.h"
#include "platform/win_types.h"
#include "storage_io/file_base.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_error.h"
#include "storage_io/os_ascii_file.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr std::uint32_t kVersion = 1;
constexpr std::int32_t kLineBufferSize = 1024;
// A line and its CR LF fit the reader's buffer.
constexpr std::size_t kMaxLineLength = kLineBufferSize - 2;
constexpr DWORD kAttributeNormal = 0x80;

const char* const kKeywords[] = {"UNKNOWN", "RENAME", "DELETE"};
const char* const kHeader1 =
    "# Do NOT modify this file or manually execute any of the scripted vault commands below. Doing so";
const char* const kHeader2 = "# can result in pool corruption and data loss.";

// A std::exception carrying a text, as callers catch it.
class TransactionError : public std::runtime_error {
 public:
  explicit TransactionError(const std::string& text) : std::runtime_error(text) {}
};

std::uint64_t readCrcField(const std::string& text) {
  return static_cast<std::uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

bool isControl(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool holdsControl(const std::string& text) { return std::any_of(text.begin(), text.end(), isControl); }

// What the reader would not give back as it was written.
void checkName(const std::string& name) {
  if (name.empty() || name.find(',') != std::string::npos || holdsControl(name) ||
      boost::algorithm::trim_copy_if(name, boost::is_any_of(" \t")) != name) {
    std::string shown = name;
    std::replace_if(shown.begin(), shown.end(), isControl, '?');
    throw TransactionError("Cannot save transaction: file name '" + shown + "' cannot be read back");
  }
}

// A name the writer could not put back: a control character would cut or
// split the line, an empty one would vanish between its commas.
void checkReadName(const std::string& name) {
  if (name.empty()) throw TransactionError("Insufficient number of parameters in transaction record");
  if (holdsControl(name)) throw TransactionError("Control character in transaction record");
}

// Errors of the moment, not of the medium: the log may read whole at the
// next opening (a FUSE or network file system's lost link reads as
// ERROR_NETNAME_DELETED or ERROR_REM_NOT_LIST). Any other (EIO, EBADMSG
// and EUCLEAN read as ERROR_IO_DEVICE; a CRC error; a check of the
// reader's own) is damage.
const DWORD kPassingErrors[] = {
    ERROR_FILE_NOT_FOUND,    ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED,
    ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY,    ERROR_NOT_READY,           ERROR_SHARING_VIOLATION,
    ERROR_LOCK_VIOLATION,    ERROR_BAD_NETPATH,    ERROR_NETNAME_DELETED,     ERROR_BAD_NET_NAME,
    ERROR_REM_NOT_LIST,      ERROR_BUSY,           ERROR_OPERATION_ABORTED,   ERROR_TIMEOUT};

bool passing(DWORD error) {
  return std::find(std::begin(kPassingErrors), std::end(kPassingErrors), error) != std::end(kPassingErrors);
}

std::string causeOf(DWORD error) {
  const char* text = platform::win_error_text(error);
  return VaultUtilities::formatMessage("%s err = %d", text ? text : "Unknown error.", static_cast<int>(error));
}

const char kIdComment[] = "# Transaction ";
// What a log's trace is named with after its id: no pattern of a working
// copy (a name followed by an id) matches it.
const char kTraceSuffix[] = ".named";
constexpr std::size_t kIdLength = 8;
// The most records a log holds (a save refuses more), and so the most
// lines and bytes of the largest log the vault writes: a reader stops
// there and tells where, whatever a damaged disk or another writer made of
// the file (one that never ends among them).
std::atomic<std::size_t> g_mostRecords{TransactionLog::kMostRecords};
std::size_t mostLogLines() { return g_mostRecords + 16; }
std::uint64_t mostLogBytes() { return static_cast<std::uint64_t>(mostLogLines()) * kLineBufferSize; }
// The bytes a damaged log is read by at a time for its way out.
constexpr DWORD kRemnantChunk = 4096;

std::string pastLargest(std::uint64_t at) {
  return "reading it stopped at byte " + std::to_string(at) + ", past the largest log the vault writes";
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of("\\/") + 1); }

// Whether `text` is a transaction's id: eight hexadecimal digits.
bool isId(const std::string& text) {
  return text.size() == kIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// The id that follows `original` in the name of its working copy `copy`,
// or empty.
std::string idAfter(const std::string& original, const std::string& copy) {
  if (copy.size() != original.size() + kIdLength || !boost::algorithm::istarts_with(copy, original)) return "";
  const std::string id = copy.substr(original.size());
  return isId(id) ? id : "";
}

std::string upper(std::string text) {
  boost::algorithm::to_upper(text);
  return text;
}

// The id of the transaction whose damaged log left `remnants`, where its
// witnesses tell it: the comment (outside the CRC) and each rename read
// whose copy is named as its original followed by an id. One changed bit
// in any of them is outvoted by the rest; a lone witness stands where
// nothing contradicts it. `named` gets every id they name.
std::string vouchedId(const TransactionLog::Remnants& remnants, std::set<std::string>& named) {
  std::map<std::string, int> votes;
  if (isId(remnants.id)) ++votes[upper(remnants.id)];
  for (const TransactionRecord& record : remnants.renames) {
    const std::string id = idAfter(record.orgFileName(), record.tmpFileName());
    if (!id.empty()) ++votes[upper(id)];
  }
  std::string id;
  int most = 0;
  int atMost = 0;
  for (const auto& vote : votes) {
    named.insert(vote.first);
    if (vote.second > most) {
      most = vote.second;
      id = vote.first;
      atMost = 1;
    } else if (vote.second == most) {
      ++atMost;
    }
  }
  return atMost > 1 || (most < 2 && votes.size() > 1) ? std::string() : id;
}

// The ids of the set's whole working copies (not a save's stage) in `folder`.
std::set<std::string> setCopyIdsIn(const std::string& folder) {
  std::set<std::string> ids;
  for (const char* file : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    for (const std::string& name : Pool::namesMatching(folder + file + "*")) {
      const std::string id = idAfter(file, name);
      if (!id.empty()) ids.insert(upper(id));
    }
  }
  return ids;
}

// What the way out can vouch for in the folders it looks at.
struct CopiesFound {
  // Each working copy there with the file it stands for.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> unseen;  // folders that could not be listed, each with why
  std::set<std::string> seen;       // the copies' paths in lower case
};

// `folder`, which could not be listed, with the error that stopped it.
std::string unlisted(const std::string& folder, const std::exception& error) {
  const auto* failed = dynamic_cast<const FileServicesError*>(&error);
  return failed ? folder + " (" + causeOf(failed->getLastError()) + ")" : folder;
}

// The files of `folder` named as a file followed by `id`: the working
// copies of the transaction `id` there, each with the file its name says it
// stands for, in that same folder (its start marker is none).
void findCopiesBearing(const std::string& folder, const std::string& id, CopiesFound& found) {
  try {
    for (const std::string& name : Pool::namesMatching(folder + "*" + id)) {
      if (name.size() <= kIdLength || !boost::algorithm::iends_with(name, id) || Pool::startMarkerTransactionId(name)) {
        continue;
      }
      const std::string copy = folder + name;
      if (found.seen.insert(boost::algorithm::to_lower_copy(copy)).second) {
        found.pairs.emplace_back(copy, folder + name.substr(0, name.size() - kIdLength));
      }
    }
  } catch (const std::exception& error) {
    found.unseen.push_back(unlisted(folder, error));
  }
}

// "a, b, c; " of `items`, each list ending so: a name may end with a dot.
std::string listed(const std::vector<std::string>& items) { return boost::algorithm::join(items, ", ") + "; "; }

// Which log the way out is told of: one at its name, read as far as it
// can be; one whose name cannot even be looked at (a damaged inode); or one
// gone from its name while its trace and the set's copies remain.
enum class LogState { kRead, kUnseen, kGone };

// Whether `original` is one of the set's own files in `folder`.
bool isSetFileIn(const std::string& original, const std::string& folder) {
  return VSynchSet::isSetFileName(original.substr(folderOf(original).size())) &&
         boost::algorithm::iequals(folderOf(original), folder);
}

// What of its log the way out could not read, as a person is told it.
std::string unreadPart(const TransactionLog::Remnants& remnants) {
  std::string text =
      remnants.counted
          ? std::to_string(remnants.records) + " of the " + std::to_string(*remnants.counted) +
                " records its count line gives could be read"
          : "its count line cannot be read, and " + std::to_string(remnants.records) + " records could be read";
  if (remnants.unread != 0) text += ", " + std::to_string(remnants.unread) + " of its lines cannot be read";
  if (!remnants.unreadFolders.empty()) {
    text += " (what is left of them names the folders " + boost::algorithm::join(remnants.unreadFolders, ", ") + ")";
  }
  if (remnants.stopped)
    text += ", and " + (remnants.pastLargest ? pastLargest(remnants.stoppedAt)
                                             : "reading it stopped at byte " + std::to_string(remnants.stoppedAt) +
                                                   ", before its end");
  return text;
}

// The way out of the log `log`, which finishes its transaction forward.
// Each working copy was whole on disk before the log was named, and a
// rename moves its copy away, so every copy still there is a rename still
// to do; the commit and the playback rename the set's own files after
// every other, so where the set's copies are gone, so is every other. Done
// in that order, no step serves a set naming what is not there, for a
// transaction that removes (the set stops naming a safeset whose pool file
// is rewritten without it) as for one that adds; the log (or its trace),
// still there, keeps every opening out until the last rename. Only what
// was looked at is named: a copy is one that is there, named as the file
// it stands for followed by the transaction's id in that file's folder, so
// no other transaction's leftover is ever named. Where the log could not
// be read whole, the copies its unread lines name cannot be listed: they
// are told by the id they bear, and the set's own are renamed only once
// none of them is left. `goneId`: the id of a log gone (LogState::kGone).
std::string wayOut(const TransactionLog& log, LogState state, const std::string& goneId = std::string()) {
  const std::string folder = folderOf(log.getPath());
  const TransactionLog::Remnants remnants = state == LogState::kGone ? TransactionLog::Remnants() : log.remnants();
  const bool lines = remnants.records != 0 || isId(remnants.id);
  std::set<std::string> named;
  std::string id = state == LogState::kGone ? upper(goneId) : vouchedId(remnants, named);
  CopiesFound found;
  bool bySet = false;
  if (named.empty() && state != LogState::kGone) {
    // Nothing read names it: the set's copies beside the log do, or none is left.
    try {
      named = setCopyIdsIn(folder);
    } catch (const std::exception& error) {
      found.unseen.push_back(unlisted(folder, error));
    }
    bySet = !named.empty();
    if (named.size() == 1) id = *named.begin();
  }
  const std::string head =
      lines ? std::string("No line of it that can be read names its transaction")
            : std::string("Its lines cannot be read") +
                  (remnants.unread != 0 ? " (" + std::to_string(remnants.unread) + " of them name files)" : "");
  const std::string move =
      state == LogState::kUnseen
          ? std::string(
                "have its file system checked (fsck, the volume unmounted), which may remove the log: a log that "
                "cannot even be looked at has a damaged inode, and can be neither moved nor removed before; then "
                "move the log out of its folder where it is still there")
          : std::string("move the log out of its folder");
  if (id.empty() && !named.empty()) {
    const std::string witnesses = bySet
                                      ? head + ", and the set's working copies beside it bear several ids, "
                                      : std::string("Its transaction's id cannot be told: its comment and lines name ");
    return witnesses + boost::algorithm::join(named, " or ") +
           ": no working copy can be vouched for as its own, so none is named. A person must judge which set and "
           "pool files each copy holds before renaming any or moving the log" +
           (state == LogState::kUnseen
                ? std::string(", which can be moved only once its file system is checked (fsck, the volume "
                              "unmounted) after any rename: a log that cannot even be looked at has a damaged inode, "
                              "which the check may remove.")
                : std::string("."));
  }
  if (id.empty()) {
    // Whether the set's copies lie beside it cannot be told: no step is given.
    if (!found.unseen.empty()) {
      return head + ", and its folder " + found.unseen.front() +
             " cannot be looked at now: the way out is told once it can be (open the set again then).";
    }
    return head +
           ", and no working copy of the set lies beside it: a commit renames the set's own files after every "
           "other, so every rename is done, and nothing is left to rename. A person must act: 1. " +
           move + "; 2. enable the task";
  }
  const bool beside = bySet || state == LogState::kGone;
  findCopiesBearing(folder, id, found);
  for (const std::string& where : beside ? std::vector<std::string>() : remnants.folders) {
    if (!boost::algorithm::iequals(where, folder)) findCopiesBearing(where, id, found);
  }
  // The set's own files last, as the commit renames them.
  std::stable_partition(
      found.pairs.begin(), found.pairs.end(),
      [&folder](const std::pair<std::string, std::string>& copy) { return !isSetFileIn(copy.second, folder); });
  std::vector<std::string> pairs;
  std::size_t setCopies = 0;
  for (const auto& copy : found.pairs) {
    pairs.push_back(copy.first + " over " + copy.second);
    if (isSetFileIn(copy.second, folder)) ++setCopies;
  }
  // A line whose copy is not named as its original followed by the id
  // pairs nothing: one of its names is damaged, or its writer named the
  // copy otherwise. What the copy's name stands for is told beside it.
  std::vector<std::string> unpaired;
  bool setRenamed = false;  // a line read renames one of the set's files
  for (const TransactionRecord& record : remnants.renames) {
    setRenamed = setRenamed || isSetFileIn(record.orgFileName(), folder);
    const std::string copy = record.tmpFileName();
    if (upper(idAfter(record.orgFileName(), copy)) == id) continue;
    const std::string name = copy.substr(folderOf(copy).size());
    const bool bearsId = name.size() > kIdLength && isId(name.substr(name.size() - kIdLength));
    unpaired.push_back(copy + " over " + record.orgFileName() +
                       (bearsId ? " (the copy's name stands for " + copy.substr(0, copy.size() - kIdLength) + ")"
                                : std::string(" (the copy's name bears no id)")));
  }
  // Every copy the log holds is among those looked for.
  const bool whole = state != LogState::kGone && !bySet && remnants.whole;
  std::string text = state == LogState::kGone
                         ? "Its transaction is " + id + ", as its trace and the set's working copies beside it tell"
                     : bySet ? head + "; the set's working copies beside it name its transaction, " + id
                             : "Its transaction is " + id;
  text += "; its working copies still there, each named as the file it stands for followed by " + id +
          (beside ? " beside it" : " in a folder its lines name") +
          ", each over that file: " + (pairs.empty() ? std::string("none; ") : listed(pairs));
  if (!unpaired.empty()) text += "lines that pair no copy with the file its name stands for: " + listed(unpaired);
  if (!whole) {
    if (state == LogState::kRead && !bySet) {
      text += "the log cannot be read whole: " + unreadPart(remnants) + "; ";
    } else if (!remnants.unreadFolders.empty()) {
      text += "the lines that cannot be read name the folders " + listed(remnants.unreadFolders);
    }
    text +=
        "its other working copies, in the folders of the task's pools, are each named as the file it stands "
        "for followed by " +
        id + "; ";
  }
  if (!found.unseen.empty()) {
    return text + "folders that cannot be looked at now: " + listed(found.unseen) +
           "the way out is told once they can be (open the set again then).";
  }
  const std::string finishing =
      "A person must act, finishing the transaction, since every working copy was whole on disk before the log "
      "was named and one no longer there was renamed already: ";
  std::vector<std::string> steps;
  if (whole || (pairs.empty() && setRenamed)) {
    if (pairs.empty()) {
      // The set's own renamed, as the commit does last: so is every other.
      const bool done = whole ? unpaired.empty() : true;
      return text + "no working copy of it is left" +
             (done ? std::string(whole ? ": every rename is done, and nothing is left to rename."
                                       : ", the set's own renamed, which a commit renames after every other: every "
                                         "rename is done, and nothing is left to rename.")
                   : std::string(".")) +
             " A person must act: 1. " + move + "; 2. enable the task";
    }
    steps.push_back(
        "rename each working copy named above over the file it stands for, the set's own files (synch.dat, "
        "synch.mir) after every other");
  } else {
    // The copies its unread lines name are not listed: the set's own wait
    // until none of them is left.
    if (pairs.size() > setCopies) {
      steps.push_back(std::string("rename each working copy named above over the file it stands for") +
                      (setCopies != 0 ? ", but for the set's own (synch.dat, synch.mir)" : ""));
    }
    steps.push_back("rename each file in the folders of the task's pools named as the file it stands for followed by " +
                    id + " over that file: the log does not tell where all of them lie");
    if (setCopies != 0) {
      steps.push_back(
          "only once no such file is left, rename the set's own working copies named above over synch.dat and "
          "synch.mir");
    }
  }
  if (state != LogState::kGone) steps.push_back(move);
  steps.push_back(state == LogState::kGone ? "enable the task: the next opening removes the trace" : "enable the task");
  text += finishing;
  for (std::size_t step = 0; step < steps.size(); ++step) {
    text += (step == 0 ? "" : "; ") + std::to_string(step + 1) + ". " + steps[step];
  }
  return text;
}

// The refusal of the damaged log `log`, with its way out (whole: its list
// of copies may be longer than a formatted message holds).
std::string damagedText(const TransactionLog& log, const std::string& cause, bool unseen = false) {
  return "The transaction log " + log.getPath() + " is damaged (" + cause +
         "): it is kept, with the working copies it names, and nothing is played back. " +
         wayOut(log, unseen ? LogState::kUnseen : LogState::kRead);
}

// A log that cannot be read now for a passing reason (too many open
// files): no damage, and the next opening plays it back.
[[noreturn]] void raisePassing(const std::string& path, const std::string& cause) {
  throw std::runtime_error(VaultUtilities::formatMessage(
      "The transaction log %s cannot be read now (%s): it is kept, nothing is played back or removed, and the next "
      "opening reads it again",
      path.c_str(), cause.c_str()));
}

}  // namespace

// ---- TransactionRecord ----

TransactionRecord::TransactionRecord() : type_(UNKNOWN), orgFileCRC_(0), tmpFileCRC_(0) {}

TransactionRecord::TransactionRecord(Type type, std::uint64_t tmpFileCRC, const std::string& tmpFileName,
                                     std::uint64_t orgFileCRC, const std::string& orgFileName)
    : type_(type),
      orgFileName_(orgFileName),
      tmpFileName_(tmpFileName),
      orgFileCRC_(orgFileCRC),
      tmpFileCRC_(tmpFileCRC) {
  if (type != RENAME) throw TransactionError("Wrong transaction record type or class constructor type");
}

TransactionRecord::TransactionRecord(Type type, std::uint64_t orgFileCRC, const std::string& orgFileName)
    : type_(type), orgFileName_(orgFileName), orgFileCRC_(orgFileCRC), tmpFileCRC_(0) {
  if (type != DELETE) throw TransactionError("Wrong transaction record type or class constructor type");
}

std::string TransactionRecord::toString() const {
  switch (type_) {
    case RENAME:
      return toStringRenameRecord();
    case DELETE:
      return toStringDeleteRecord();
    default:
      throw TransactionError("Unknown transaction record type");
  }
}

std::string TransactionRecord::toStringRenameRecord() const {
  return convertTypeToString(type_) + "," + std::to_string(tmpFileCRC_) + "," + tmpFileName_ + "," +
         std::to_string(orgFileCRC_) + "," + orgFileName_;
}

std::string TransactionRecord::toStringDeleteRecord() const {
  return convertTypeToString(type_) + "," + std::to_string(orgFileCRC_) + "," + orgFileName_;
}

void TransactionRecord::fromString(std::string text) {
  std::vector<std::string> fields;
  boost::algorithm::split(fields, text, boost::is_any_of(","), boost::algorithm::token_compress_on);
  // A leading or trailing comma leaves an empty piece, which is no field.
  fields.erase(std::remove(fields.begin(), fields.end(), std::string()), fields.end());
  int expected = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string field = boost::algorithm::trim_copy(fields[i]);
    if (holdsControl(field)) throw TransactionError("Control character in transaction record");
    if (i == 0) {
      type_ = convertStringToType(field);
      expected = type_ == RENAME ? 5 : type_ == DELETE ? 3 : 0;
    } else if (type_ == RENAME) {
      fromStringRenameRecord(field, static_cast<int>(i));
    } else if (type_ == DELETE) {
      fromStringDeleteRecord(field, static_cast<int>(i));
    } else {
      throw TransactionError("Unknown transaction record type");
    }
  }
  // No field at all (an empty line, the end of the file) is no record either.
  if (static_cast<int>(fields.size()) != expected || type_ == UNKNOWN) {
    throw TransactionError("Insufficient number of parameters in transaction record");
  }
}

void TransactionRecord::fromStringRenameRecord(const std::string& text, int index) {
  switch (index) {
    case 1:
      tmpFileCRC_ = readCrcField(text);
      break;
    case 2:
      checkReadName(text);
      tmpFileName_ = text;
      break;
    case 3:
      orgFileCRC_ = readCrcField(text);
      break;
    case 4:
      checkReadName(text);
      orgFileName_ = text;
      break;
    default:
      throw TransactionError("Unexpected number of parameters while parsing transaction record");
  }
}

void TransactionRecord::fromStringDeleteRecord(const std::string& text, int index) {
  switch (index) {
    case 1:
      orgFileCRC_ = readCrcField(text);
      break;
    case 2:
      checkReadName(text);
      orgFileName_ = text;
      break;
    default:
      throw TransactionError("Unexpected number of parameters while parsing transaction record");
  }
}

std::string TransactionRecord::convertTypeToString(Type type) {
  return (type == RENAME || type == DELETE) ? kKeywords[type] : kKeywords[UNKNOWN];
}

TransactionRecord::Type TransactionRecord::convertStringToType(const std::string& text) {
  for (int type = UNKNOWN; type <= DELETE; ++type) {
    if (boost::algorithm::iequals(text, kKeywords[type])) return static_cast<Type>(type);
  }
  return UNKNOWN;
}

// ---- TransactionLog ----

const char* const TransactionLog::DEFAULT_TRANSACTION_LOG_NAME = "Crellow.exe.config";
const char* const TransactionLog::LOG_FILE_SIGNATURE = "EFF557BE-4659-45ef-BD39-25503F8D9AF0";
const char* const TransactionLog::UNSAVED_SUFFIX = ".new";
boost::thread_specific_ptr<bool> TransactionLog::stopOnUnFinishedTransactions_;

TransactionLog::TransactionLog(const std::string& directory, const std::string& fileName)
    : path_(directory), version_(kVersion), savedStop_(true), lineBufferSize_(kLineBufferSize) {
  AddTrailingSlash(path_);
  path_ += fileName;
  init();
}

TransactionLog::TransactionLog(DataObjects::TaskDataObject task, const std::string& fileName)
    : path_(TaskStorageDescriptor::getSynchFilesStorageLocation(task)),
      version_(kVersion),
      savedStop_(true),
      lineBufferSize_(kLineBufferSize) {
  AddTrailingSlash(path_);
  path_ += fileName;
  init();
}

void TransactionLog::init() {
  savedStop_ = stopOnUnFinishedTransactions();
  lineBuffer_.reset(new char[static_cast<std::size_t>(lineBufferSize_) + 1]);
  lineBuffer_[0] = '\0';
}

TransactionLog::~TransactionLog() {
  try {
    stopOnUnFinishedTransactions(savedStop_);
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Error in TransactionLog::~TransactionLog: %s", error.what());
  } catch (...) {
    log_show(kModule, kError, "%s", "Unknown error in TransactionLog::~TransactionLog");
  }
}

bool TransactionLog::exists() const {
  try {
    return FileBase::isThere(path_);
  } catch (const FileServicesError& error) {
    // There, but not to be looked at: no log for a sweep to pass over.
    const std::string cause = "it cannot be looked at: " + causeOf(error.getLastError());
    if (passing(error.getLastError())) {
      // Where its folder cannot be looked at either, whether there is a
      // log at all cannot be told.
      const std::string folder = path_.substr(0, path_.find_last_of("\\/"));
      try {
        FileBase::isThere(folder);
      } catch (const FileServicesError& unseen) {
        throw std::runtime_error(VaultUtilities::formatMessage(
            "The folder %s, which holds the task's transaction log if it has one, cannot be looked at now (%s): "
            "whether a log is there cannot be told; nothing is played back or removed, and the next opening looks "
            "again",
            folder.c_str(), causeOf(unseen.getLastError()).c_str()));
      }
      raisePassing(path_, cause);
    }
    throw TransactionLogDamaged(damagedText(*this, cause, true));
  }
}

void TransactionLog::addRecord(TransactionRecord record) { records_.push_back(record); }

void TransactionLog::addRecords(std::vector<TransactionRecord> records) {
  records_.insert(records_.end(), records.begin(), records.end());
}

void TransactionLog::getRecords(std::vector<TransactionRecord>& records) const { records = records_; }

bool TransactionLog::stopOnUnFinishedTransactions() {
  const bool* stop = stopOnUnFinishedTransactions_.get();
  return stop == nullptr || *stop;
}

void TransactionLog::stopOnUnFinishedTransactions(bool stop) { stopOnUnFinishedTransactions_.reset(new bool(stop)); }

bool TransactionLog::save() {
  if (exists()) throw TransactionError("Cannot save transaction: another transaction is already in progress");
  if (records_.empty()) return false;
  // Refused before the file is made: the reader could not take these back.
  if (records_.size() > g_mostRecords) {
    throw TransactionError("Cannot save transaction: more than " + std::to_string(g_mostRecords) + " records");
  }
  for (const TransactionRecord& record : records_) {
    checkName(record.orgFileName());
    if (record.type() == TransactionRecord::RENAME) checkName(record.tmpFileName());
    if (record.toString().size() > kMaxLineLength) {
      throw TransactionError("Cannot save transaction: record line longer than 1022 characters");
    }
  }
  const std::string unsaved = path_ + UNSAVED_SUFFIX;
  {
    OsAsciiFile file(unsaved, GENERIC_WRITE, 0, CREATE_ALWAYS, kAttributeNormal, true);
    try {
      writeHeader(file);
      writeRecords(file);
      writeSignature(file);
      writeCRC(file);
      // The renames that follow rely on the log: a failed close must fail the save.
      file.close();
    } catch (...) {
      // Nothing was renamed yet: a partial log would only block the task
      // (refused by the next save, played back as corrupted).
      removeUnsaved(&file, unsaved);
      throw;
    }
  }
  std::string from;
  std::string to;
  sys_trans(from, unsaved);
  sys_trans(to, path_);
  // Never over another log.
  if (!FileServices().__MoveFileEx(from.c_str(), to.c_str(), 0)) {
    const DWORD error = GetLastError();
    removeUnsaved(nullptr, unsaved);
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      throw TransactionError("Cannot save transaction: another transaction is already in progress");
    }
    throw TransactionError(VaultUtilities::formatMessage("Cannot save transaction: could not name the log %s. err = %d",
                                                         path_.c_str(), static_cast<int>(error)));
  }
  // Its trace, once it is named, so that a log removed before its renames
  // are done is told from a commit cut before its log. Where a folder's
  // flush keeps nothing (FUSE, network), only the log's own flush carries
  // its new name to the disk, and the trace's its own; elsewhere the
  // caller's flush of the folder carries both.
  const bool traced = isId(transactionId_);
  try {
    FileFlushes named;
    named.addNamed(path_);
    if (traced) {
      // Empty: its name is all it holds, flushed with its folder's.
      std::string trace;
      sys_trans(trace, tracePath(transactionId_));
      FileServices services;
      FileServicesHandle made = services.__CreateFile(trace.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                      kAttributeNormal, FileServicesHandle());
      if (static_cast<HANDLE>(made) == INVALID_HANDLE_VALUE || !services.__CloseHandle(made)) {
        throw TransactionError(VaultUtilities::formatMessage("could not make the log's trace %s. err = %d",
                                                             trace.c_str(), static_cast<int>(GetLastError())));
      }
      named.addNamed(tracePath(transactionId_));
    }
    named.flush();
  } catch (const std::exception& error) {
    // Not played back, so not left: the save fails whole, the trace first.
    if (traced) removeTrace(transactionId_);
    removeUnsaved(nullptr, path_);
    throw TransactionError(std::string("Cannot save transaction: ") + error.what());
  }
  loggedId_ = transactionId_;
  return true;
}

void TransactionLog::removeUnsaved(OsAsciiFile* file, const std::string& unsaved) {
  try {
    if (file) file->discard();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Could not close the unsaved transaction log %s: %s", unsaved.c_str(), error.what());
  }
  try {
    if (!FileBase::deleteFile(unsaved.c_str())) {
      log_show(kModule, kError, "Could not remove the unsaved transaction log %s", unsaved.c_str());
      return;
    }
    // Else a power cut could bring the partial log back.
    FolderFlushes folder;
    folder.add(unsaved);
    folder.flush();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Could not remove the unsaved transaction log %s: %s", unsaved.c_str(), error.what());
  }
}

void TransactionLog::writeHeader(OsAsciiFile& file) {
  writeLine(file, kHeader1);
  writeLine(file, kHeader2);
  if (!transactionId_.empty()) writeLine(file, kIdComment + transactionId_);
  writeLine(file, std::to_string(version_));
  writeLine(file, std::to_string(CHECKED_CAST(std::int32_t, records_.size())));
}

void TransactionLog::writeRecords(OsAsciiFile& file) {
  for (const TransactionRecord& record : records_) writeLine(file, record.toString());
}

void TransactionLog::writeSignature(OsAsciiFile& file) { writeLine(file, LOG_FILE_SIGNATURE); }

void TransactionLog::writeCRC(OsAsciiFile& file) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", calculateCRC());
  writeLine(file, text);
}

void TransactionLog::writeLine(OsAsciiFile& file, const std::string& line) { file.writeLine((line + "\n").c_str()); }

bool TransactionLog::load() {
  if (!exists()) throw TransactionError("Cannot load transaction: transaction log is missing");
  records_.clear();
  loggedId_.clear();
  linesRead_ = 0;
  std::unique_ptr<OsAsciiFile> file;
  try {
    SetLastError(ERROR_SUCCESS);
    file.reset(new OsAsciiFile(path_, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, kAttributeNormal, true));
    std::int32_t count = 0;
    readHeader(*file, count);
    readRecords(*file, count);
    readSignature(*file);
    if (readCRC(*file) != calculateCRC()) {
      log_show(kModule, kWarning, "%s", "Transaction log file has been tampered with!");
      // A replay of records the CRC does not vouch for could rename or
      // delete pool files the transaction never named.
      throw TransactionError("Transaction file is corrupted: invalid CRC");
    }
  } catch (const TransactionError& error) {
    // A log is named only once whole: one that fails its checks is
    // damaged, and stays where it is, as do the files it names.
    file.reset();
    records_.clear();
    throw TransactionLogDamaged(damagedText(*this, error.what()));
  } catch (const std::exception& error) {
    // Not opened or not read: a passing error leaves the log to the next
    // opening; the medium's, or the reader's own check, is damage.
    const DWORD code = GetLastError();
    file.reset();
    records_.clear();
    if (passing(code)) raisePassing(path_, std::string(error.what()) + " " + causeOf(code));
    throw TransactionLogDamaged(damagedText(*this, error.what()));
  }
  file.reset();
  return !records_.empty();
}

TransactionLog::Remnants TransactionLog::remnants() const {
  Remnants found;
  std::set<std::string> folders;  // in lower case
  std::set<std::string> unreadFolders;
  const auto noteFolder = [&found, &folders](const std::string& path) {
    const std::string folder = folderOf(path);
    if (!folder.empty() && folders.insert(boost::algorithm::to_lower_copy(folder)).second) {
      found.folders.push_back(folder);
    }
  };
  // A line that cannot be read: the folders its paths still name are
  // looked in, and told.
  const auto noteUnread = [&](std::string line) {
    ++found.unread;
    std::replace_if(line.begin(), line.end(), isControl, ',');
    std::vector<std::string> fields;
    boost::algorithm::split(fields, line, boost::is_any_of(","));
    for (const std::string& field : fields) {
      // From its drive or its share: a damaged separator may have joined
      // it to the field before.
      const std::size_t drive = field.find(":\\");
      const std::size_t start = drive != std::string::npos && drive > 0 ? drive - 1 : field.find("\\\\");
      if (start == std::string::npos) continue;
      const std::string folder = folderOf(boost::algorithm::trim_copy(field.substr(start)));
      if (folder.empty()) continue;
      noteFolder(folder);
      if (unreadFolders.insert(boost::algorithm::to_lower_copy(folder)).second) found.unreadFolders.push_back(folder);
    }
  };
  // The version and the count come first, numbers, the signature after
  // the records: as load reads them, so that a whole log gives its records.
  int numbers = 0;
  std::size_t strays = 0;  // lines among the records that are none
  // Takes one line; false at the signature, which ends the records.
  const auto take = [&](const std::string& raw, bool tooLong) {
    const std::string line = boost::algorithm::trim_copy(raw);
    const bool amongRecords = numbers == 2;
    // Zero bytes (a block the medium lost) or a line longer than any
    // written may hide records.
    if (tooLong || line.find('\0') != std::string::npos) {
      noteUnread(line);
      return true;
    }
    if (boost::algorithm::istarts_with(line, kIdComment)) {
      const std::string id = boost::algorithm::trim_copy(line.substr(std::strlen(kIdComment)));
      if (id.size() == kIdLength && !holdsControl(id)) found.id = id;
      return true;
    }
    if (line.empty() || isComment(line)) {
      if (amongRecords) ++strays;
      return true;
    }
    if (boost::algorithm::iequals(line, LOG_FILE_SIGNATURE)) return false;
    if (found.records == 0 && found.unread == 0 && numbers < 2 &&
        std::all_of(line.begin(), line.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      if (++numbers == 2) found.counted = line.size() <= 18 ? std::stoull(line) : UINT64_MAX;
      return true;
    }
    // Only a line with a field's end or a path can have been a record.
    if (line.find_first_of(",\\/") == std::string::npos) {
      if (amongRecords) ++strays;
      return true;
    }
    try {
      TransactionRecord record;
      record.fromString(line);
      ++found.records;
      noteFolder(record.orgFileName());
      if (record.type() == TransactionRecord::RENAME) {
        noteFolder(record.tmpFileName());
        found.renames.push_back(record);
      }
    } catch (const std::exception&) {
      noteUnread(line);
    }
    return true;
  };
  try {
    OsAsciiFile file(path_, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, kAttributeNormal, true);
    std::unique_ptr<char[]> chunk(new char[kRemnantChunk]);
    std::string line;
    bool tooLong = false;
    std::size_t lines = 0;
    bool reading = true;
    while (reading) {
      if (found.stoppedAt >= mostLogBytes()) {
        found.stopped = found.pastLargest = true;
        reading = false;
        break;
      }
      const DWORD got = file.read(chunk.get(), kRemnantChunk);
      if (got == 0) break;
      const char* at = chunk.get();
      const char* const end = at + got;
      while (at < end && reading) {
        const char* const lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const std::size_t span = static_cast<std::size_t>((lineEnd ? lineEnd : end) - at);
        // A line is kept up to one byte past the longest written: longer is told.
        const std::size_t room = kMaxLineLength + 1 - std::min(line.size(), kMaxLineLength + 1);
        line.append(at, std::min(span, room));
        tooLong = tooLong || span > room;
        at += span;
        found.stoppedAt += span;
        if (!lineEnd) break;
        ++at;
        ++found.stoppedAt;
        if (++lines > mostLogLines()) {
          found.stopped = found.pastLargest = true;
          reading = false;
        } else {
          reading = take(line, tooLong);
        }
        line.clear();
        tooLong = false;
      }
    }
    // The last line, which may have no end.
    if (reading && (!line.empty() || tooLong)) take(line, tooLong);
  } catch (const std::exception&) {
    // What was read before stands, and the reading is told as cut.
    found.stopped = true;
  }
  found.whole = !found.stopped && numbers == 2 && found.counted == found.records && found.unread == 0 && strays == 0;
  return found;
}

void TransactionLog::mostRecordsForTests(std::size_t records) {
  g_mostRecords = records == 0 ? kMostRecords : records;
}

std::string TransactionLog::traceName(const std::string& logName, const std::string& id) {
  return logName + "." + id + kTraceSuffix;
}

std::string TransactionLog::tracePath(const std::string& id) const { return path_ + "." + id + kTraceSuffix; }

void TransactionLog::removeTrace(const std::string& id) {
  if (!isId(id)) return;
  const std::string trace = tracePath(id);
  try {
    if (FileBase::isThere(trace) && !FileBase::deleteFile(trace.c_str())) {
      log_show(kModule, kError, "Could not remove the transaction log's trace %s", trace.c_str());
    }
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Could not remove the transaction log's trace %s: %s", trace.c_str(), error.what());
  }
}

std::string TransactionLog::goneText(const std::string& id) const {
  return "The transaction log " + path_ + " is gone, but the trace " + tracePath(id) +
         " of its transaction and the set's working copies bearing its id are still there: the log was removed "
         "before its renames were done (a check of its file system removes a log whose inode is damaged), and "
         "nothing is swept or served until they are. " +
         wayOut(*this, LogState::kGone, id);
}

std::string TransactionLog::readLine(OsAsciiFile& file) {
  for (;;) {
    lineBuffer_[0] = '\0';
    if (file.readLine(lineBuffer_.get(), static_cast<DWORD>(lineBufferSize_)) == nullptr) {
      lineBuffer_[0] = '\0';
      return std::string();
    }
    const std::string line(lineBuffer_.get());
    if (++linesRead_ > mostLogLines()) {
      throw TransactionError("Transaction file is corrupted: " + pastLargest(static_cast<std::uint64_t>(file.tell64())));
    }
    const std::string trimmed = boost::algorithm::trim_copy(line);
    if (boost::algorithm::istarts_with(trimmed, kIdComment)) {
      const std::string id = boost::algorithm::trim_copy(trimmed.substr(std::strlen(kIdComment)));
      if (isId(id)) loggedId_ = id;
    }
    if (trimmed.empty() || isComment(trimmed)) continue;
    return line;
  }
}

void TransactionLog::readHeader(OsAsciiFile& file, std::int32_t& count) {
  if (std::atoi(readLine(file).c_str()) != static_cast<int>(kVersion)) {
    throw TransactionError("Transaction file is corrupted: invalid file version");
  }
  count = std::atoi(readLine(file).c_str());
  if (count < 0 || static_cast<std::size_t>(count) > g_mostRecords) {
    throw TransactionError("Transaction file is corrupted: invalid record count");
  }
}

void TransactionLog::readRecords(OsAsciiFile& file, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    // A read that fails is the file's error, not the record's.
    const std::string line = readLine(file);
    try {
      TransactionRecord record;
      record.fromString(line);
      records_.push_back(record);
    } catch (const std::exception& error) {
      throw TransactionError(error.what());
    } catch (...) {
      throw TransactionError("Unknown error while reading transaction records");
    }
  }
}

void TransactionLog::readSignature(OsAsciiFile& file) {
  std::string line = readLine(file);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!boost::algorithm::iequals(line, LOG_FILE_SIGNATURE)) {
    throw TransactionError("Transaction file is corrupted: invalid file signature");
  }
}

std::uint32_t TransactionLog::readCRC(OsAsciiFile& file) {
  return static_cast<std::uint32_t>(std::strtoul(readLine(file).c_str(), nullptr, 16));
}

bool TransactionLog::isComment(const std::string& line) { return !line.empty() && (line[0] == ';' || line[0] == '#'); }

std::uint32_t TransactionLog::calculateCRC() const {
  std::unique_ptr<crc, std::uint32_t (*)(crc*)> record(crc_create(CRC_TRANSACTION_LOG), crc_destroy);
  if (!record) throw std::bad_alloc();
  std::uint32_t value = 0;
  for (const TransactionRecord& entry : records_) {
    const std::string text = entry.toString();
    value ^= crc_calculate(record.get(), text.data(), static_cast<std::uint32_t>(text.size()), value);
  }
  return value;
}

void TransactionLog::clear() {
  records_.clear();
  if (!exists()) return;
  // Its trace first: one left behind its log would tell of a log gone.
  removeTrace(loggedId_);
  FileBase::deleteFile(path_.c_str());
  // Gone for good before the caller reports the transaction done.
  FolderFlushes folder;
  folder.add(path_);
  folder.flush();
}

void TransactionLog::remove(const std::string& newName) {
  records_.clear();
  if (!exists()) return;
  if (newName.empty()) {
    clear();
  } else {
    removeTrace(loggedId_);
    FileBase::renameFile(path_.c_str(), newName.c_str());
  }
}

bool isPassingFileError(unsigned long error) { return passing(static_cast<DWORD>(error)); }

std::string fileErrorCause(unsigned long error) { return causeOf(static_cast<DWORD>(error)); }
