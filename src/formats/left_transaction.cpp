#include "formats/left_transaction.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/algorithm/string/predicate.hpp>

#include "formats/folder_claim.h"
#include "formats/mount_text.h"
#include "formats/synch_set.h"
#include "formats/task_folder.h"
#include "formats/transaction_log.h"
#include "foundation/log_call.h"
#include "foundation/printable_text.h"
#include "storage_io/file_base.h"
#include "storage_io/path_helpers.h"

namespace Pool {
namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;

bool isLog(const std::string& name) {
  return boost::algorithm::istarts_with(name, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
}

// Whether a transaction file of that name is a working copy of a synch
// file, which names its task in its header.
bool copiesSynchFile(const std::string& name) {
  return !isLog(name) && (boost::algorithm::istarts_with(name, VSynchSet::MAIN_FILE_NAME) ||
                          boost::algorithm::istarts_with(name, VSynchSet::MIRROR_FILE_NAME));
}

// The task GUID in the header of `path`, when it can be read and is one.
std::optional<std::string> taskNamedBy(const std::string& path) {
  try {
    const std::string guid = taskGuidInHeader(path);
    if (MountText::isGuidText(guid)) return guid;
  } catch (const std::exception&) {
    // A copy cut while it was written names no task.
  }
  return std::nullopt;
}

void addTask(std::vector<std::string>& tasks, const std::optional<std::string>& guid) {
  if (!guid) return;
  const auto same = [&guid](const std::string& named) { return sameTaskGuid(named, *guid); };
  if (std::none_of(tasks.begin(), tasks.end(), same)) tasks.push_back(*guid);
}

}  // namespace

LeftTransaction::LeftTransaction(const std::string& directory,
                                 DatabaseInterfaces::AdministratorInterface& administrator, const std::string& madeGuid)
    : directory_(directory) {
  AddTrailingSlash(directory_);
  files_ = transactionFilesIn(directory_);
  if (files_.empty()) return;
  for (const std::string& name : files_) {
    if (copiesSynchFile(name)) addTask(named_, taskNamedBy(directory_ + name));
  }
  // Renamed already: the synch files carry the transaction's contents.
  if (named_.empty()) {
    for (const char* name : {VSynchSet::MAIN_FILE_NAME, VSynchSet::MIRROR_FILE_NAME}) {
      if (FileBase::exists(directory_ + name)) addTask(named_, taskNamedBy(directory_ + name));
    }
  }
  for (const std::string& guid : named_) {
    if (!madeGuid.empty() && sameTaskGuid(guid, madeGuid)) {
      remade_ = true;
    } else if (vaultHoldsTaskGuid(administrator, guid)) {
      held_.push_back(guid);
    }
  }
}

void LeftTransaction::clear(const std::string& before) const {
  if (!left()) return;
  std::string owner = "a task it does not name";
  if (!named_.empty()) {
    owner = "task";
    for (const std::string& guid : named_) owner += (owner == "task" ? " " : ", ") + guid;
    owner += remade_ ? ", whose earlier row the vault deleted," : ", which the vault does not hold,";
  }
  std::vector<std::string> logs;
  std::vector<std::string> copies;
  for (const std::string& name : files_) {
    log_show(kModule, kWarning, "Removing %s left in '%s' by a transaction of %s %s",
             VaultUtilities::printableText(name).c_str(), directory_.c_str(),
             VaultUtilities::printableText(owner).c_str(), before.c_str());
    (isLog(name) ? logs : copies).push_back(name);
  }
  // The log itself after its trace: a trace left without its log would
  // tell of a log gone before its renames were done.
  std::stable_partition(logs.begin(), logs.end(), [](const std::string& name) {
    return !boost::algorithm::iequals(name, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  });
  removeFolderFiles(directory_, logs);
  removeFolderFiles(directory_, copies);
}

}  // namespace Pool
