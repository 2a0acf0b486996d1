#include "formats/left_working_copies.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "formats/folder_claim.h"
#include "formats/mount_files.h"
#include "formats/synch_set.h"
#include "formats/transaction_log.h"
#include "foundation/log_call.h"
#include "foundation/printable_text.h"
#include "platform/folder_mark.h"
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

}  // namespace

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

void removeLeftWorkingCopies(const std::string& directory, const std::vector<std::string>& named) {
  std::string location = directory;
  AddTrailingSlash(location);
  try {
    // A log names its copies: its playback or cleanup decides what becomes
    // of them. One that cannot be looked at raises, and nothing is swept.
    const TransactionLog log(location, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
    if (log.exists()) return;
    const auto isNamed = [&named](const std::string& name) {
      return std::any_of(named.begin(), named.end(),
                         [&name](const std::string& one) { return boost::algorithm::iequals(one, name); });
    };
    const std::string cutLog =
        std::string(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + TransactionLog::UNSAVED_SUFFIX;
    // Only the names that can be such files are listed: the folder may
    // hold an engine's thousands, each a look.
    std::vector<std::string> candidates;
    for (const std::string& stem : {std::string(VSynchSet::MAIN_FILE_NAME), std::string(VSynchSet::MIRROR_FILE_NAME),
                                    cutLog, std::string(kStartMarker)}) {
      for (std::string& name : filesMatching(location + stem + "*", false)) candidates.push_back(std::move(name));
    }
    std::vector<std::string> left;
    for (const std::string& name : candidates) {
      const std::optional<std::uint32_t> marker = startMarkerTransactionId(name);
      if (marker && !platform::FolderMark::held(location, *marker)) left.push_back(name);
      if (!isTransactionFileName(name) || isNamed(name)) continue;
      const std::optional<std::uint32_t> id = synchCopyTransactionId(name);
      if ((id && !platform::FolderMark::held(location, *id)) || boost::algorithm::iequals(name, cutLog)) {
        left.push_back(name);
      }
    }
    if (left.empty()) return;
    for (const std::string& name : left) {
      log_show(kModule, kWarning, "Removing %s left in '%s' by a task transaction that ended before its log",
               VaultUtilities::printableText(name).c_str(), location.c_str());
    }
    removeFolderFiles(location, left);
  } catch (const std::exception& error) {
    log_show(kModule, kWarning, "%s", error.what());
  }
}

}  // namespace Pool
