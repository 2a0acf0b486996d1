#include "formats/left_working_copies.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "formats/folder_claim.h"
#include "formats/mount_files.h"
#include "formats/synch_set.h"
#include "formats/transaction_log.h"
#include "foundation/log_call.h"
#include "foundation/printable_text.h"
#include "platform/folder_mark.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/win_types.h"
#include "storage_io/file_base.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_error.h"
#include "storage_io/path_helpers.h"

namespace Pool {

namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;
constexpr std::size_t kIdLength = 8;
constexpr const char* kStartMarker = ".transaction-start.";

// The id that `text` spells in eight hexadecimal digits.
std::optional<std::uint32_t> idIn(const std::string& text) {
  if (text.size() != kIdLength) return std::nullopt;
  std::uint32_t id = 0;
  for (const char at : text) {
    const unsigned char digit = static_cast<unsigned char>(at);
    if (!std::isxdigit(digit)) return std::nullopt;
    id = id * 16 + static_cast<std::uint32_t>(std::isdigit(digit) ? digit - '0' : std::tolower(digit) - 'a' + 10);
  }
  return id;
}

// Whether `named` names `name`, letter case aside.
bool isNamed(const std::vector<std::string>& named, const std::string& name) {
  return std::any_of(named.begin(), named.end(),
                     [&name](const std::string& one) { return boost::algorithm::iequals(one, name); });
}

// Whether `location` (with its trailing slash) holds a transaction log: one
// that cannot be looked at raises, and nothing is swept.
bool holdsLog(const std::string& location) {
  return TransactionLog(location, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).exists();
}

void removeWithWarnings(const std::string& location, const std::vector<std::string>& left) {
  if (left.empty()) return;
  for (const std::string& name : left) {
    log_show(kModule, kWarning, "Removing %s left in '%s' by a task transaction that ended before its log",
             VaultUtilities::printableText(name).c_str(), location.c_str());
  }
  removeFolderFiles(location, left);
}

// What a log's trace begins with: the log's name and a dot.
std::string traceStem() { return std::string(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + "."; }

// The transaction id of `name` when it is a log's trace, as its text.
std::optional<std::string> traceId(const std::string& name) {
  const std::size_t stem = traceStem().size();
  if (name.size() <= stem + kIdLength) return std::nullopt;
  const std::string id = name.substr(stem, kIdLength);
  if (!idIn(id) ||
      !boost::algorithm::iequals(name, TransactionLog::traceName(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, id))) {
    return std::nullopt;
  }
  return id;
}

// Whether `location` holds the trace of a log of the transaction whose id
// is spelt `id`; one that cannot be looked at raises.
bool holdsTrace(const std::string& location, const std::string& id) {
  return FileBase::isThere(location + TransactionLog::traceName(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, id));
}

// A pattern that every copy of `originals` (names in one folder, each
// followed by an id) matches: their common beginning, letter case aside,
// up to a character a pattern reads otherwise, then anything.
std::string copiesPattern(const std::set<std::string>& originals) {
  std::string common = *originals.begin();
  for (const std::string& original : originals) {
    std::size_t same = 0;
    while (same < common.size() && same < original.size() &&
           std::tolower(static_cast<unsigned char>(common[same])) ==
               std::tolower(static_cast<unsigned char>(original[same]))) {
      ++same;
    }
    common.resize(same);
  }
  return common.substr(0, common.find_first_of("<>\"|:*?")) + "*";
}

}  // namespace

std::vector<std::string> namesMatching(const std::string& pattern) {
  std::vector<std::string> names;
  forEachMatch(pattern, FindExInfoNames, [&names](const WIN32_FIND_DATAA& found) {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(found.cFileName);
    return true;
  });
  return names;
}

std::string startMarkerName(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
  return kStartMarker + std::string(text);
}

std::optional<std::uint32_t> startMarkerTransactionId(const std::string& name) {
  const std::size_t prefix = std::strlen(kStartMarker);
  if (!boost::algorithm::istarts_with(name, kStartMarker)) return std::nullopt;
  return idIn(name.substr(prefix));
}

std::optional<std::uint32_t> synchCopyTransactionId(const std::string& name) {
  for (const char* file : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
    const std::string synch(file);
    if (!boost::algorithm::istarts_with(name, synch) || !isTransactionFileName(name)) continue;
    const std::string rest = name.substr(synch.size());
    if (rest.size() < kIdLength) return std::nullopt;
    const std::string stage = rest.substr(kIdLength);
    if (!stage.empty() && !boost::algorithm::iequals(stage, ".new") && !boost::algorithm::iequals(stage, ".old")) {
      return std::nullopt;
    }
    return idIn(rest.substr(0, kIdLength));
  }
  return std::nullopt;
}

std::string removeLeftWorkingCopies(const std::string& directory, const std::vector<std::string>& named) {
  std::string location = directory;
  AddTrailingSlash(location);
  try {
    // A log names its copies: its playback or cleanup decides what becomes
    // of them. One that cannot be looked at raises, and nothing is swept.
    if (holdsLog(location)) return std::string();
    const std::string cutLog =
        std::string(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + TransactionLog::UNSAVED_SUFFIX;
    // Only the names that can be such files are listed: the folder may
    // hold an engine's thousands, each a look. A cut log and the traces
    // share the log's name and a dot.
    std::vector<std::string> candidates;
    for (const std::string& stem : {std::string(VSynchSet::MAIN_FILE_NAME), std::string(VSynchSet::MIRROR_FILE_NAME),
                                    traceStem(), std::string(kStartMarker)}) {
      for (std::string& name : filesMatching(location + stem + "*", false)) candidates.push_back(std::move(name));
    }
    // The set's whole copies of each transaction (a log is named only once
    // they are whole), and the traces of logs gone.
    std::set<std::uint32_t> setCopies;
    for (const std::string& name : candidates) {
      const std::optional<std::uint32_t> id = synchCopyTransactionId(name);
      if (id && idIn(name.substr(name.size() - kIdLength))) setCopies.insert(*id);
    }
    std::vector<std::string> stale;  // traces whose set copies are renamed
    for (const std::string& name : candidates) {
      const std::optional<std::string> trace = traceId(name);
      if (!trace || platform::FolderMark::held(location, *idIn(*trace))) continue;
      // Its log went before the set's copies were renamed: they and the
      // pools' copies finish the transaction, and nothing goes.
      if (setCopies.count(*idIn(*trace)) != 0) {
        return TransactionLog(location, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).goneText(*trace);
      }
      stale.push_back(name);
    }
    std::vector<std::string> left;
    for (const std::string& name : candidates) {
      const std::optional<std::uint32_t> marker = startMarkerTransactionId(name);
      if (marker && !platform::FolderMark::held(location, *marker)) left.push_back(name);
      if (!isTransactionFileName(name) || isNamed(named, name)) continue;
      const std::optional<std::uint32_t> id = synchCopyTransactionId(name);
      if ((id && !platform::FolderMark::held(location, *id)) || boost::algorithm::iequals(name, cutLog)) {
        left.push_back(name);
      }
    }
    removeWithWarnings(location, left);
    // Not flushed: one that a power cut brings back is as stale then.
    for (const std::string& name : stale) {
      log_show(kModule, kWarning, "Removing %s left in '%s' by a task transaction whose log went after its renames",
               VaultUtilities::printableText(name).c_str(), location.c_str());
      if (!FileBase::deleteFile((location + name).c_str())) {
        log_show(kModule, kWarning, "Could not remove %s: err = %d", (location + name).c_str(),
                 static_cast<int>(GetLastError()));
      }
    }
  } catch (const std::exception& error) {
    log_show(kModule, kWarning, "%s", error.what());
  }
  return std::string();
}

void removeLeftCopiesOf(const std::string& logDirectory, const std::string& folder,
                        const std::set<std::string>& originals, const std::vector<std::string>& named) {
  std::string location = folder;
  AddTrailingSlash(location);
  std::string logLocation = logDirectory;
  AddTrailingSlash(logLocation);
  try {
    if (originals.empty() || holdsLog(logLocation)) return;
    // Another set's log beside its pool files may name any copy here.
    if (!boost::algorithm::iequals(location, logLocation) && holdsLog(location)) return;
    std::set<std::string> stems;
    for (const std::string& original : originals) stems.insert(boost::algorithm::to_lower_copy(original));
    std::vector<std::string> left;
    // Only the names that begin as the originals do, names alone: the
    // folder may hold an engine's thousands of files.
    for (const std::string& name : namesMatching(location + copiesPattern(originals))) {
      if (name.size() <= kIdLength || isNamed(named, name)) continue;
      const std::string id = name.substr(name.size() - kIdLength);
      const std::optional<std::uint32_t> number = idIn(id);
      if (!number || stems.count(boost::algorithm::to_lower_copy(name.substr(0, name.size() - kIdLength))) == 0) {
        continue;
      }
      // A live transaction's, or one whose log went before its renames
      // were done: its way out renames it.
      if (platform::FolderMark::held(location, *number) || holdsTrace(logLocation, id) || holdsTrace(location, id)) {
        continue;
      }
      left.push_back(name);
    }
    removeWithWarnings(location, left);
  } catch (const std::exception& error) {
    log_show(kModule, kWarning, "%s", error.what());
  }
}

}  // namespace Pool
