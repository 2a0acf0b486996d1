/*
 * Keeps the list of steps in memory and the journal on disk in agreement while an install runs. A
 * change is preceded by add() and, for a folder or file, followed by made(). An install ends in
 * keep(), or else the destructor hands the steps to takeBack().
 */
#include "installer/install_undo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

#include "installer/database_engine.h"
#include "installer/database_removal.h"
#include "installer/database_servers.h"
#include "installer/loggable.h"

namespace Corvell {
namespace engine {

InstallUndo::InstallUndo(const std::string& journalPath)
    : path_(journalPath),
      journal_(journalCall([] { return InstallJournal::begin(kVaultInstance, clusterConfigDirectory()); })) {}

void InstallUndo::add(InstallStep::Kind kind, const std::string& path) {
  InstallStep step;
  step.kind = kind;
  step.path = path;
  journal_.steps.push_back(step);
  try {
    journalCall([this] { journal_.save(path_); });
  } catch (...) {
    journal_.steps.pop_back();  // never made
    throw;
  }
  // Set only after a save has succeeded, so keep() and the destructor leave the journal file alone
  // when nothing was recorded.
  saved_ = true;
}

void InstallUndo::dropLast() {
  // Needs an earlier add(): pop_back() on an empty vector is undefined.
  journal_.steps.pop_back();
  try {
    journal_.save(path_);
  } catch (const std::exception&) {
    // The journal goes with the failed install in any case.
  }
}

void InstallUndo::made(int fd, const std::string& path) {
  struct stat seen;
  if (::fstat(fd, &seen) != 0) failFromErrno("Could not check '" + path + "'", errno);
  // Searched from the back, as two steps may share a path: after Folder /a and Tree /a, the Tree
  // gets the identity. An unrecorded path changes nothing.
  auto newest = std::find_if(journal_.steps.rbegin(), journal_.steps.rend(),
                             [&](const InstallStep& step) { return step.path == path; });
  if (newest == journal_.steps.rend()) return;
  InstallStep& step = *newest;
  step.made = true;
  step.device = static_cast<std::uint64_t>(seen.st_dev);
  step.inode = static_cast<std::uint64_t>(seen.st_ino);
  journalCall([this] { journal_.save(path_); });
}

void InstallUndo::keep() {
  if (saved_) {
    // Record first, journal second: if either call throws, kept_ stays false and the destructor
    // takes the install back.
    journalCall([this] { journal_.save(recordPath()); });
    journalCall([this] { InstallJournal::remove(path_); });
  }
  kept_ = true;
}

InstallUndo::~InstallUndo() {
  if (kept_) return;
  takeBack(journal_.steps, journal_.configuration, false);
  try {
    forgetRecord(journal_);
    if (saved_) InstallJournal::remove(path_);
  } catch (const std::exception& error) {
    // An exception leaving a destructor would terminate the process, so a failing logger is
    // silenced too.
    try {
      logger().printMessage("%s", error.what());
    } catch (...) {
    }
  }
}

}  // namespace engine
}  // namespace Corvell
