#include "installer/database_removal.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "installer/database_engine.h"
#include "installer/database_instance.h"
#include "installer/database_servers.h"
#include "installer/db_configurator.h"
#include "installer/held_configuration.h"
#include "installer/loggable.h"
#include "installer/process_runner.h"
#include "installer/service_handle.h"
#include "platform/command_line.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/owned_file.h"
#include "platform/process_facts.h"
#include "platform/registry.h"
#include "platform/remove_tree.h"
#include "platform/services.h"
#include "platform/unique_fd.h"
namespace Corvell {
namespace engine {

namespace {

constexpr unsigned kStopPolls = 300, kPollInterval = 200;  // the service exports' own wait
// A server's postmaster.pid: some 100 bytes, its data folder's path and
// socket folder's among them.
constexpr std::size_t kLargestPidFile = 64 * 1024;
// ERROR_REPARSE_POINT_ENCOUNTERED: what a mount point is on Windows; the
// failure gives its own text.
constexpr DWORD kMountPointInside = 4395;

// A walk's failure with its own cause: a mount point inside the tree, a
// folder moved under the walk, and a walk held past its limit, are neither
// "in use" nor "another drive".
[[noreturn]] void failRemoval(const std::string& path, int error) {
  if (error == EREMOTE) {
    fail("Could not remove '" + path + "': a folder in it is a mount point, which stays with what holds it",
         kMountPointInside);
  }
  // The walk's own answer for a folder that is not the one it set out to
  // remove, or that moved under it: no passing link error of a file system.
  if (error == ESTALE) {
    fail("Could not remove '" + path + "': a folder in it was moved or replaced while it was removed",
         ERROR_IO_DEVICE);
  }
  if (error == ETIMEDOUT) {
    fail("Could not remove '" + path + "': entries kept coming in it until the walk's time limit", ERROR_TIMEOUT);
  }
  failFromErrno("Could not remove '" + path + "'", error);
}

// The folder that holds a step's path, reached as the install reached it
// (see walkSafely): the cluster's account may own folders on the way to
// the folder the install was given, so the path alone could lead root to
// a file or folder of its own of the same name.
struct HeldParent {
  HeldWay way;
  std::string name;
  bool there() const { return way.why.empty() && way.at.get() >= 0 && way.reached == way.names.size(); }
};

void holdParent(const std::string& path, HeldParent& held) {
  const std::size_t slash = path.rfind('/');
  held.name = path.substr(slash + 1);
  walkSafely(path.substr(0, std::max<std::size_t>(slash, 1)), held.way);
}

// Removes a folder the install made (the one recorded, where the step
// records it) and what the cluster put in it. The cluster's account may
// change what lies inside while it goes: the walk goes by descriptors and
// never follows a link, so that a link swapped in redirects nothing.
void removeTree(const InstallStep& step, const HeldParent& held) {
  const platform::FileId made{step.device, step.inode};
  if (const int error = platform::remove_tree(held.way.at.get(), held.name, step.made ? &made : nullptr)) {
    failRemoval(step.path, error);
  }
}

// A removal is durable before the failed install answers or its journal
// goes: a folder that came back after a power loss would block the next
// install. A parent that is gone has nothing to flush.
void syncParent(const InstallStep& step, const HeldParent& held) {
  if (held.there() && platform::io::fsync(held.way.at.get()) != 0) {
    failFromErrno("Could not flush the folder of '" + step.path + "'", errno);
  }
}

// The engine's service stopped and removed after a failed install, through
// the service calls themselves: the service exports would empty the error
// list that holds the install's failure.
void removeEngineService() {
  std::string directory;
  sys_getconfigstr("ServiceUnitDirectory", directory, "/etc/systemd/system");
  platform::set_service_unit_directory(directory);
  const std::string failure = "Could not remove the service " + std::string(kEngineServiceName);
  CServiceHandle manager(::OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS));
  if (!manager) failService(failure, static_cast<int>(GetLastError()));
  CServiceHandle service(::OpenServiceA(manager.get(), kEngineServiceName, SERVICE_ALL_ACCESS));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return;
    failService(failure, static_cast<int>(GetLastError()));
  }
  if (!service.StopSingleService(kStopPolls, kPollInterval) || !service.DeleteService()) {
    failService(failure, static_cast<int>(GetLastError()));
  }
}

// Whether the folder open at `fd` is the one `step` recorded; any folder
// where the step has no identity.
bool isRecorded(int fd, const InstallStep& step) {
  struct stat seen;
  if (::fstat(fd, &seen) != 0) failFromErrno("Could not check '" + step.path + "'", errno);
  return !step.made || (static_cast<std::uint64_t>(seen.st_dev) == step.device &&
                        static_cast<std::uint64_t>(seen.st_ino) == step.inode);
}

// Removes everything the registry holds of the instance: its place in the
// instance lists, its key and its connection record.
void forgetInstance() {
  const std::vector<std::string> listed = installedInstances();
  std::vector<std::string> names;
  for (const std::string& each : listed) {
    if (::strcasecmp(each.c_str(), kVaultInstance) != 0) names.push_back(each);
  }
  if (names.size() != listed.size()) writeInstanceList(names);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kSqlServerKey) + "\\Instance Names\\SQL").c_str(), 0,
                    KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, kVaultInstance);
    RegCloseKey(key);
  }
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSqlServerKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteTreeA(key, kVaultInstance);
    RegCloseKey(key);
  }
  forgetDatabaseInstance(kVaultInstance);
}

// What a step's path holds now.
enum class Found { Nothing, Made, Other };

// Whether the folder or file at the step's path is the one the install
// made: the one recorded or, where the install was cut before it could
// record it, one as its creation alone leaves it (the installer's own,
// closed to others, and empty: such a folder is only ever removed empty).
// Anything else is someone else's, and so is whatever lies on a way that
// cannot be taken safely.
Found lookUp(const InstallStep& step, const HeldParent& held) {
  if (!held.way.why.empty()) return Found::Other;
  if (!held.there()) return Found::Nothing;
  struct stat seen;
  if (::fstatat(held.way.at.get(), held.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Found::Nothing;
    failFromErrno("Could not check '" + step.path + "'", errno);
  }
  const bool file = step.kind == InstallStep::Kind::File;
  if (file ? !S_ISREG(seen.st_mode) : !S_ISDIR(seen.st_mode)) return Found::Other;
  if (step.made) {
    return static_cast<std::uint64_t>(seen.st_dev) == step.device &&
                   static_cast<std::uint64_t>(seen.st_ino) == step.inode
               ? Found::Made
               : Found::Other;
  }
  const bool fresh = seen.st_uid == ::geteuid() && (seen.st_mode & 077) == 0 && (!file || seen.st_size == 0);
  return fresh ? Found::Made : Found::Other;
}

// The data folder that the cluster's settings name; empty where they name
// none (its tools were cut before they wrote them), or where there are no
// settings (`present` tells which). They are read through the descriptor of
// their folder (none where it is gone), as reachConfiguration holds it.
// Their folder is the cluster account's, so they are read as anything that
// account may have put there: never through a link, never blocking on a
// FIFO, of bounded size; none, with the reason in `why`, for anything but a
// regular file.
std::optional<std::string> clusterDataFolder(int configuration, std::string& why, bool* present = nullptr) {
  std::optional<std::string> settings;
  try {
    if (configuration >= 0)
      settings = platform::read_regular_file_at(configuration, "postgresql.conf", kLargestSettings);
  } catch (const std::runtime_error& error) {
    why = "its settings file is not the cluster tools' own: " + std::string(error.what());
    return std::nullopt;
  }
  if (present) *present = settings.has_value();
  std::istringstream in(settings.value_or(std::string()));
  const std::string name = "data_directory";
  std::string named;
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, name.size(), name) != 0) continue;
    at = line.find_first_not_of(" \t", at + name.size());
    if (at == std::string::npos || line[at] != '=') continue;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line[at] != '\'') continue;
    std::string value;
    for (++at; at < line.size(); ++at) {
      if (line[at] == '\'' && (at + 1 >= line.size() || line[++at] != '\'')) break;
      value += line[at];
    }
    named = value;
  }
  return named;
}

// Whether the cluster whose settings name `named` is the one the install
// made: its data folder is the install's own, the one recorded where the
// step has its identity (another folder put at its path is not), or gone.
bool namesOwnData(const std::string& named, const InstallStep* data) {
  if (!data) return false;
  struct stat seen;
  if (!data->made || ::stat(named.c_str(), &seen) != 0) return named == data->path;
  return static_cast<std::uint64_t>(seen.st_dev) == data->device &&
         static_cast<std::uint64_t>(seen.st_ino) == data->inode;
}

// The cluster's data folder: the first tree the install made.
const InstallStep* dataStep(const std::vector<InstallStep>& steps) {
  for (const InstallStep& step : steps) {
    if (step.kind == InstallStep::Kind::Tree) return &step;
  }
  return nullptr;
}

std::string describe(const InstallStep& step) {
  switch (step.kind) {
    case InstallStep::Kind::File:
      return "the file '" + step.path + "'";
    case InstallStep::Kind::Cluster:
      return "the database cluster";
    case InstallStep::Kind::Registry:
      return "the registry entries of the instance";
    case InstallStep::Kind::Service:
      return "the service " + std::string(kEngineServiceName);
    default:
      return "the folder '" + step.path + "'";
  }
}

void leave(const InstallStep& step, const std::string& why) {
  logger().printMessage("Left %s: %s", describe(step).c_str(), why.c_str());
}

// The cluster as a failure names it: its configuration folder and, where
// known, its data folder.
std::string describeCluster(const std::string& configuration, const InstallStep* data) {
  std::string text =
      "the database cluster " + std::string(kClusterVersion) + "/" + kClusterName + " ('" + configuration + "'";
  if (data) text += ", data '" + data->path + "'";
  return text + ")";
}

// Whether a server may run from the install's data folder: its
// postmaster.pid is there, a plain file. pg_ctl opens it by path, and would
// wait for ever on a FIFO the account put there; so it is looked at first,
// as the settings are: in the folder the install recorded, reached as the
// removal reaches it, through its descriptor, no link followed, without
// waiting, of bounded size. Anything else there is no server's.
bool serverMayRun(const InstallStep& data) {
  HeldParent held;
  holdParent(data.path, held);
  const platform::UniqueFd folder(held.there() ? ::openat(held.way.at.get(), held.name.c_str(),
                                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                               : -1);
  std::string why = "it is not the data folder the installation made";
  if (!held.way.why.empty()) {
    why = "its folder cannot be reached safely: " + held.way.why;
  } else if (!held.there() || (folder.get() < 0 && errno == ENOENT)) {
    why = "it is gone";
  } else if (folder.get() < 0 && errno != ELOOP && errno != ENOTDIR) {
    failFromErrno("Could not open '" + data.path + "'", errno, platform::ErrnoContext::Directory);
  } else if (folder.get() >= 0 && isRecorded(folder.get(), data)) {
    try {
      if (platform::read_regular_file_at(folder.get(), "postmaster.pid", kLargestPidFile)) return true;
      why = "it holds no postmaster.pid";
    } catch (const std::runtime_error& error) {
      why = "its postmaster.pid is not a server's: " + std::string(error.what());
    }
  }
  logger().printMessage("No server runs from the data folder '%s': %s", data.path.c_str(), why.c_str());
  return false;
}

// Stops the cluster's server, if it runs, as the cluster's account: pg_ctl
// reads only the server's pid file in the data folder. The cluster's
// pg_dropcluster is not run: as root it would work by path in the
// account's folders (its log link, its pg_wal, the folder above the
// configuration), and the removal's own steps take the data, socket
// folder, log and configuration folder by descriptors. A pg_ctl that
// outlasts its time limit fails the step, as a stop that fails does.
void stopCluster(const InstallStep* data) {
  if (!data || !serverMayRun(*data)) return;
  const std::string program = engineProgramDirectory() + "/pg_ctl";
  const std::string status = platform::join_command_line({program, "status", "-D", data->path});
  // 3: no server runs; 4: no data folder it can read.
  if (ProcessRunner::RunProcessAs(kClusterOwner, status, status) != 0) return;
  const std::string stop =
      platform::join_command_line({program, "stop", "-D", data->path, "-m", "fast", "-w", "-t", "60"});
  if (const int code = ProcessRunner::RunProcessAs(kClusterOwner, stop, stop)) {
    fail(describeCluster(clusterConfigDirectory(), data) + " did not stop: pg_ctl returned error code " +
             std::to_string(code),
         ERROR_SERVICE_REQUEST_TIMEOUT);
  }
}

// What a take-back goes by: the journal's cluster configuration, the data
// and configuration folders it records, whether it is a removal, and what
// it left that the installation made.
struct TakeBack {
  std::string configuration;
  const InstallStep* data = nullptr;
  const InstallStep* configurationStep = nullptr;
  bool removal = false;
  std::vector<std::string> left;
};

// A cluster that a removal cannot take stays, and the removal says so: it
// fails, naming what is left and why, with its journal kept for the
// uninstall that finishes it once the cause is mended. A failed install's
// take-back logs it and goes on.
void leaveCluster(const InstallStep& step, const std::string& why, const TakeBack& run) {
  if (!run.removal) {
    leave(step, why);
    return;
  }
  const std::string what =
      step.kind == InstallStep::Kind::Cluster ? describeCluster(run.configuration, run.data) : describe(step);
  fail("Left " + what + ": " + why + "; uninstall again once that is mended", ERROR_INVALID_DATA);
}

// The configuration folder held for its step or the cluster's, or the
// reason it cannot be: reached through a link or another's folder, or not
// the one the installation made.
void holdConfiguration(const TakeBack& run, HeldConfiguration& held) {
  reachConfiguration(run.configuration, held);
  const std::string folder = "its configuration folder '" + run.configuration + "'";
  if (!held.why.empty()) {
    held.why = folder + " cannot be reached safely: " + held.why;
  } else if (held.folder.get() >= 0 && run.configurationStep &&
             !isRecorded(held.folder.get(), *run.configurationStep)) {
    held.why = folder + " is not the one the installation made";
  }
}

// A removal's flush of the folder that held what it removed.
void syncHeld(const platform::UniqueFd& folder, const std::string& path) {
  if (folder.get() >= 0 && platform::io::fsync(folder.get()) != 0) {
    failFromErrno("Could not flush the folder of '" + path + "'", errno);
  }
}

// Takes back one step. What is gone needs nothing; what is not the
// install's own stays.
void takeBackStep(const InstallStep& step, TakeBack& run) {
  switch (step.kind) {
    case InstallStep::Kind::Folder:
    case InstallStep::Kind::Tree:
    case InstallStep::Kind::File: {
      HeldParent held;
      holdParent(step.path, held);
      const Found found = lookUp(step, held);
      if (found == Found::Other) {
        leave(step, held.way.why.empty() ? "it is not what the installation made"
                                         : "its folder cannot be reached safely: " + held.way.why);
        run.left.push_back(describe(step));
      }
      if (found == Found::Nothing) syncParent(step, held);  // the cluster's tools may have removed it
      if (found != Found::Made) return;
      const int at = held.way.at.get();
      if (step.kind == InstallStep::Kind::Tree && step.made) {
        removeTree(step, held);
      } else if (step.kind == InstallStep::Kind::File) {
        if (::unlinkat(at, held.name.c_str(), 0) != 0 && errno != ENOENT)
          failFromErrno("Could not remove '" + step.path + "'", errno);
      } else if (::unlinkat(at, held.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (!step.made && (errno == ENOTEMPTY || errno == EEXIST)) {
          leave(step, "it is not what the installation made");
          return;
        }
        failFromErrno("Could not remove '" + step.path + "'", errno, platform::ErrnoContext::Directory);
      }
      syncParent(step, held);
      return;
    }
    case InstallStep::Kind::Configuration: {
      // The journal's own is the only folder its cluster's tools make.
      if (step.path != run.configuration) {
        leaveCluster(step, "it is not the cluster configuration folder the journal names", run);
        return;
      }
      HeldConfiguration held;
      holdConfiguration(run, held);
      if (!held.why.empty()) {
        leaveCluster(step, held.why, run);
        return;
      }
      if (held.folder.get() < 0) {
        syncHeld(held.parent, step.path);  // removed with the cluster
        return;
      }
      std::string why = "it is not what the installation made";
      const std::optional<std::string> named = clusterDataFolder(held.folder.get(), why);
      if (!named || (!named->empty() && !namesOwnData(*named, run.data))) {
        leaveCluster(step, why, run);
        return;
      }
      const platform::FileId made{step.device, step.inode};
      if (const int error = platform::remove_tree(held.parent.get(), held.name, step.made ? &made : nullptr)) {
        failRemoval(step.path, error);
      }
      syncHeld(held.parent, step.path);
      return;
    }
    case InstallStep::Kind::Cluster: {
      // A cluster whose tools were cut before its settings name its data
      // is no cluster to them; its folders go with their own steps.
      HeldConfiguration held;
      holdConfiguration(run, held);
      if (!held.why.empty()) {
        leaveCluster(step, held.why, run);
        return;
      }
      std::string why;
      bool present = false;
      const std::optional<std::string> named = clusterDataFolder(held.folder.get(), why, &present);
      if (!named) {
        leaveCluster(step, why, run);
        return;
      }
      if (named->empty()) {
        // A removal began with settings that named its data folder.
        if (present && run.removal) leaveCluster(step, "its settings name no data folder", run);
        return;
      }
      if (!namesOwnData(*named, run.data)) {
        leaveCluster(step, "its data folder '" + *named + "' is not the one the installation made", run);
        return;
      }
      stopCluster(run.data);
      return;
    }
    case InstallStep::Kind::Registry:
      forgetInstance();
      return;
    case InstallStep::Kind::Service:
      removeEngineService();
      return;
  }
}

// The step of the journal's own configuration folder, where it has one.
const InstallStep* configurationStep(const std::vector<InstallStep>& steps, const std::string& configuration) {
  for (const InstallStep& step : steps) {
    if (step.kind == InstallStep::Kind::Configuration && step.path == configuration) return &step;
  }
  return nullptr;
}

}  // namespace

// Takes back the steps, newest first. A failed install's take-back goes on
// past a step that fails; a removal stops at it and raises its failure, so
// that its journal stays for the next run to finish. A removal that left
// anything at the places the installation made fails too, naming it: the
// installation's own is no longer where it was.
void takeBack(const std::vector<InstallStep>& steps, const std::string& configuration, bool removal) {
  TakeBack run;
  run.configuration = configuration;
  run.data = dataStep(steps);
  run.configurationStep = configurationStep(steps, configuration);
  run.removal = removal;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    try {
      if (removal) {
        logger().printMessage("Removing %s", describe(*step).c_str());
      } else {
        logger().printMessage("Removing what the failed installation made: %s", describe(*step).c_str());
      }
      takeBackStep(*step, run);
    } catch (const std::exception& error) {
      try {
        logger().printMessage("Could not remove %s: %s", describe(*step).c_str(), error.what());
      } catch (...) {
      }
      if (removal) throw;
    } catch (...) {
      if (removal) throw;
    }
  }
  if (removal && !run.left.empty()) {
    std::string what;
    for (const std::string& each : run.left) what += (what.empty() ? "" : ", ") + each;
    fail("Left " + what + ": it is not what the installation made; uninstall again once that is mended",
         ERROR_INVALID_DATA);
  }
}

// Where the installation's record is kept while the instance is installed.
std::string recordPath() {
  return journalCall([] { return InstallJournal::folder(); }) + "/database-instance.installed";
}

// The record goes with what it records: a removal's, or the record of the
// install taken back (the one of the same id).
void forgetRecord(const InstallJournal& journal) {
  const std::string path = recordPath();
  if (!journal.removedEngineType) {
    std::optional<InstallJournal> record;
    try {
      record = InstallJournal::load(path);
    } catch (const std::runtime_error&) {
      return;  // not this install's to judge
    }
    if (!record || record->id != journal.id) return;
  }
  journalCall([&] { InstallJournal::remove(path); });
}

namespace {

// Runs what the journal at `path` records, then removes the journal.
void obey(const InstallJournal& journal, const std::string& path) {
  takeBack(journal.steps, journal.configuration, journal.removedEngineType != 0);
  forgetRecord(journal);
  journalCall([&] { InstallJournal::remove(path); });
}

// A cluster tool that an install cut short had started and that still
// works on its data folder: pg_createcluster and its initdb outlive a
// killed installer, and would make the cluster again behind a take-back.
// Only root's processes and the cluster account's count: any account may
// call its own program "initdb" and name the folder.
DWORD toolAtWork(const std::string& data) {
  const passwd* owner = ::getpwnam(kClusterOwner);
  const uid_t cluster = owner ? owner->pw_uid : 0;
  std::vector<DWORD> ids;
  if (!platform::process_ids(ids)) failFromErrno("Could not list the running processes", errno);
  for (const DWORD id : ids) {
    uid_t real = 0, effective = 0;
    if (!platform::process_user_ids(id, real, effective) || (real != 0 && real != cluster) ||
        (effective != 0 && effective != cluster)) {
      continue;
    }
    std::vector<std::string> arguments;
    if (id == static_cast<DWORD>(::getpid()) || !platform::process_arguments(id, arguments)) continue;
    bool tool = false, onData = false;
    for (const std::string& argument : arguments) {
      const std::string name = argument.substr(argument.rfind('/') + 1);
      tool = tool || name == "pg_createcluster" || name == "initdb";
      onData = onData || argument == data;
    }
    if (tool && onData) return id;
  }
  return 0;
}

// Records in `step` the identity of the folder (or file, for a file step)
// at its path when it is the cluster account's, as the install and the
// cluster's tools leave it; never a link.
bool identifyClusterOwn(InstallStep& step, const passwd* owner) {
  struct stat seen;
  if (!owner || ::lstat(step.path.c_str(), &seen) != 0 || seen.st_uid != owner->pw_uid) return false;
  if (step.kind == InstallStep::Kind::File ? !S_ISREG(seen.st_mode) : !S_ISDIR(seen.st_mode)) return false;
  step.made = true;
  step.device = static_cast<std::uint64_t>(seen.st_dev);
  step.inode = static_cast<std::uint64_t>(seen.st_ino);
  return true;
}

// A removal refused before its first change: the cluster stays whole.
[[noreturn]] void refuseRemoval(const std::string& configuration, const std::string& why) {
  fail("Left " + describeCluster(configuration, nullptr) + " as it is: " + why + "; nothing was removed",
       ERROR_INVALID_DATA);
}

// The installation's record, as the install kept it: none for an
// install made before records were kept. One that cannot be trusted, or is
// for another cluster, refuses the removal.
std::optional<InstallJournal> installationRecord(const std::string& configuration) {
  std::optional<InstallJournal> record;
  try {
    record = InstallJournal::load(recordPath());
  } catch (const std::runtime_error& error) {
    refuseRemoval(configuration, "its installation record cannot be used: " + std::string(error.what()));
  }
  if (record && (record->instance != kVaultInstance || record->configuration != configuration ||
                 record->removedEngineType != 0)) {
    refuseRemoval(configuration, "its installation record '" + recordPath() + "' is for another cluster");
  }
  return record;
}

// What a removal of the instance takes away, in the order of an install's
// journal, so that it goes newest first: the service, the cluster, its
// configuration folder, what the install made for it, the registry
// entries. The install's own folders and log go whatever the settings say:
// as the installation's record names them, with the identities it
// recorded, or for an install without a record, beside the socket folder
// that the instance's record names, as the cluster account's. The settings
// are read through the configuration folder held by descriptors, which
// must be the one the install recorded. Settings that cannot be read, or
// that name no data folder or another than the install's, and a
// configuration folder reached through a link or not the recorded one,
// refuse the removal before its first change. Settings that are gone leave
// nothing for the cluster's tools to drop: the install's own folders still
// go, and what is found in their place is named in the removal's failure.
InstallJournal removalJournal(int engineType) {
  const std::string configuration = clusterConfigDirectory();
  InstallJournal journal = journalCall([&] { return InstallJournal::begin(kVaultInstance, configuration); });
  journal.removedEngineType = engineType;
  const auto step = [](InstallStep::Kind kind, const std::string& path) {
    InstallStep made;
    made.kind = kind;
    made.path = path;
    return made;
  };
  journal.steps.push_back(step(InstallStep::Kind::Registry, ""));
  const std::optional<InstallJournal> record = installationRecord(configuration);
  std::vector<InstallStep> own;  // data, sockets, log
  InstallStep folder = step(InstallStep::Kind::Configuration, configuration);
  if (record) {
    for (const InstallStep& made : record->steps) {
      if (made.kind == InstallStep::Kind::Tree || made.kind == InstallStep::Kind::File) own.push_back(made);
      if (made.kind == InstallStep::Kind::Configuration && made.path == configuration) folder = made;
    }
  } else {
    const passwd* owner = ::getpwnam(kClusterOwner);
    const std::optional<DatabaseInstanceRecord> instance = findDatabaseInstance(kVaultInstance);
    const std::string sockets = instance ? instance->socketDirectory : std::string();
    const std::size_t base = sockets.size() - std::min<std::size_t>(sockets.size(), 4);
    if (InstallJournal::canName(sockets) && sockets.compare(base, std::string::npos, "/run") == 0) {
      for (InstallStep made :
           {step(InstallStep::Kind::Tree, sockets.substr(0, base) + "/data"), step(InstallStep::Kind::Tree, sockets),
            step(InstallStep::Kind::File, sockets.substr(0, base) + "/vuvade_de.log")}) {
        if (identifyClusterOwn(made, owner)) own.push_back(made);
      }
    }
  }
  const InstallStep* data = dataStep(own);

  // A cluster whose data folder cannot be told is left whole, before the
  // first change: removing the rest would answer for a cluster that stays.
  TakeBack run;
  run.configuration = configuration;
  run.configurationStep = &folder;
  HeldConfiguration held;
  holdConfiguration(run, held);
  if (!held.why.empty()) refuseRemoval(configuration, held.why);
  if (held.folder.get() >= 0 && !folder.made) {
    struct stat seen;
    if (::fstat(held.folder.get(), &seen) != 0) failFromErrno("Could not check '" + configuration + "'", errno);
    folder.made = true;
    folder.device = static_cast<std::uint64_t>(seen.st_dev);
    folder.inode = static_cast<std::uint64_t>(seen.st_ino);
  }
  std::string why;
  bool present = false;
  const std::optional<std::string> named = clusterDataFolder(held.folder.get(), why, &present);
  if (!named || (named->empty() && present)) {
    refuseRemoval(configuration, named ? "its settings name no data folder" : why);
  }
  if (!named->empty() && !namesOwnData(*named, data)) {
    InstallStep other = step(InstallStep::Kind::Tree, *named);
    struct stat seen;
    const bool accounts = InstallJournal::canName(*named) && identifyClusterOwn(other, ::getpwnam(kClusterOwner));
    if (!accounts && ::lstat(named->c_str(), &seen) == 0) {
      refuseRemoval(configuration, "its settings name '" + *named + "' as its data folder, which is not a folder of " +
                                       "the account '" + kClusterOwner + "'");
    }
    refuseRemoval(configuration, "its settings name '" + *named + "' as its data folder, which is not the one the " +
                                     "installation made" + (data ? " ('" + data->path + "')" : std::string()));
  }
  for (const InstallStep& made : own) journal.steps.push_back(made);
  journal.steps.push_back(folder);
  journal.steps.push_back(step(InstallStep::Kind::Cluster, ""));
  journal.steps.push_back(step(InstallStep::Kind::Service, ""));
  return journal;
}

// Whether a server answers at the instance's socket, whatever it then says.
bool engineAnswers() {
  const std::optional<DatabaseInstanceRecord> record = findDatabaseInstance(kVaultInstance);
  if (!record) return false;
  const PGPing ping = PQping(pingTarget(*record).c_str());
  return ping == PQPING_OK || ping == PQPING_REJECT;
}

// The engine type that the install recorded ("DatabaseEngineType"): 1 for
// MSDE, 2 for SQL Express (whose editions are removed alike); -1 for none.
int recordedEngineType() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
  char value[32] = {};
  DWORD size = sizeof value - 1, type = 0;
  const LONG status =
      RegQueryValueExA(key, "DatabaseEngineType", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return -1;
  const std::string name(value, strnlen(value, size));
  return name == "MSDE" ? 1 : name == "SQLEXPRESS" ? 2 : -1;
}

}  // namespace

int finishInterruptedWork(const std::string& path) {
  std::optional<InstallJournal> journal;
  try {
    journal = InstallJournal::load(path);
  } catch (const std::runtime_error& error) {
    fail(std::string(error.what()) + "; nothing was taken back", ERROR_INVALID_DATA);
  }
  if (!journal) return 0;
  if (journal->instance != kVaultInstance || journal->configuration != clusterConfigDirectory()) {
    fail("The installation journal '" + path +
             "' cannot be used: it is for another instance or cluster configuration (" + journal->configuration +
             "); nothing was taken back",
         ERROR_INVALID_DATA);
  }
  if (const InstallStep* data = dataStep(journal->steps)) {
    if (const DWORD tool = toolAtWork(data->path)) {
      fail("The database cluster tool of an installation that did not finish still runs (process " +
               std::to_string(tool) + "); try again when it has ended",
           ERROR_BUSY);
    }
  }
  if (journal->removedEngineType) {
    logger().printMessage("The removal %s of the database instance did not finish; finishing it", journal->id.c_str());
  } else {
    logger().printMessage("The installation %s of the database instance did not finish; taking it back",
                          journal->id.c_str());
  }
  obey(*journal, path);
  return journal->removedEngineType;
}

}  // namespace engine

using namespace engine;

void DBConfigurator::UninstallDatabaseInstanceImpl() {
  const InstanceLock lock;
  const std::string journal = journalPath();
  // A removal cut short is this one, asked again: finished, it answers as
  // a whole one.
  if (const int finished = finishInterruptedWork(journal)) {
    purgeInstallationMedia(finished);
    return;
  }
  char name[] = "VUVADE_DE";
  if (dispatchSqlDatabaseCall(-12, name, sizeof name) != 1) {
    fail(std::string("Instance ") + kVaultInstance + " is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
  }
  int type = TellDatabaseTypeWithConnection();
  // A stopped engine tells nothing; the install recorded what it made.
  if (type < 0 && !engineAnswers()) {
    type = recordedEngineType();
    logger().printMessage("The database instance does not answer; its engine type as installed: %d", type);
  }
  if (type == 0) fail(std::string("Instance ") + kVaultInstance + " cannot be uninstalled.", ERROR_NOT_SUPPORTED);
  if (type < 1 || type > 4) {
    fail(std::string("Instance ") + kVaultInstance + " engine type is not supported", ERROR_NOT_SUPPORTED);
  }
  // On disk before the first change, so that a removal cut short is
  // finished by the next install or uninstall.
  const InstallJournal removal = removalJournal(type);
  journalCall([&] { removal.save(journal); });
  obey(removal, journal);
  purgeInstallationMedia(type);
}

}  // namespace Corvell
