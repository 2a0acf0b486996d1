// The stand-in pool engine: its factory, executors and counters (see
// drumlet_engine.h).

#include "tests/standins/drumlet/drumlet_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "foundation/error.h"
#include "platform/path_map.h"
#include "pool/job_interrupted_exception.h"
#include "pool/pool_engine_objects.h"
#include "pool/pool_error.h"
#include "pool/pool_factory.h"
#include "pool/pool_path_formatter.h"
#include "pool/task_transaction.h"
#include "storage_io/media_calls.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"

#define DRUMLET_EXPORT extern "C" __attribute__((visibility("default")))

namespace drumlet {
namespace {

using Pool::PoolOperationCommand;
typedef std::vector<PoolOperationCommand> FollowUps;

std::atomic<int> loads{0};
std::atomic<int> made{0};
std::atomic<int> live{0};
std::atomic<int> entering{0};
std::atomic<int> mostEntering{0};

__attribute__((constructor)) void countLoad() { ++loads; }

std::string poolGuidOf(const PoolOperationCommand& command) {
  return command.poolDescriptor ? command.poolDescriptor->getPoolGuid() : std::string();
}

std::string taskGuidOf(const PoolOperationCommand& command) { return command.task ? command.task->guid : ""; }

void actOnParameter(const PoolOperationCommand& command, std::string parameter, FollowUps& followUps) {
  // The command text carries no '=' in a parameter: "raise:crc" is "raise=crc".
  const std::string::size_type colon = parameter.find(':');
  if (parameter.find('=') == std::string::npos && colon != std::string::npos) parameter[colon] = '=';
  const std::string pool = poolGuidOf(command);
  const std::string task = taskGuidOf(command);
  if (parameter.compare(0, 7, "follow=") == 0) {
    PoolOperationCommand next = command;
    next.command = std::stoi(parameter.substr(7));
    next.parameters.clear();
    followUps.push_back(next);
  } else if (parameter.compare(0, 11, "follow-tag=") == 0) {
    PoolOperationCommand next = command;
    next.command = std::stoi(parameter.substr(11));
    next.parameters.assign(1, command.tag);
    followUps.push_back(next);
  } else if (parameter == "raise=interrupt") {
    throw Pool::JobInterruptedException(*command.task);
  } else if (parameter == "raise=crc") {
    throw Pool::CheckCrcError(pool, task, "Drumlet: CRC check asked to fail for task %s", task.c_str());
  } else if (parameter == "raise=disable") {
    throw Pool::DisableTaskError(task, "Drumlet: task %s asked to be disabled", task.c_str());
  } else if (parameter == "raise=writers") {
    throw Pool::DisableTaskWritersError(task, "Drumlet: writers of task %s asked to stop", task.c_str());
  } else if (parameter.compare(0, 11, "raise=pool:") == 0) {
    throw Pool::PoolError(pool, task, static_cast<std::uint16_t>(std::stoul(parameter.substr(11))),
                          "Drumlet: pool error asked for pool %s", pool.c_str());
  } else if (parameter == "raise=error") {
    throw VaultUtilities::Error(54, 4099, "Drumlet: failure asked for command %d", command.command);
  }
}

// The POSIX directory of the command's pool, empty when it has no index there.
std::string poolDirectory(const PoolOperationCommand& command, PoolIndex& index) {
  if (!command.poolDescriptor) return std::string();
  std::string directory;
  if (!platform::to_posix_path(command.poolDescriptor->getPoolIndexLocation(0, 0), directory)) return std::string();
  return readIndex(directory, index) ? directory : std::string();
}

void verify(const PoolOperationCommand& command, const std::string& directory, const PoolIndex& index) {
  for (const std::string& file : index.files) {
    const std::vector<Block> blocks = readPoolFile(poolFilePath(directory, index, file));
    for (std::size_t n = 0; n < blocks.size(); ++n) {
      if (!digestMatches(blocks[n])) {
        throw Pool::CheckCrcError(poolGuidOf(command), taskGuidOf(command), "Drumlet: block %u of %s fails its MD5",
                                  static_cast<unsigned>(n), file.c_str());
      }
    }
  }
}

void deleteSafesets(const PoolOperationCommand& command, const std::string& directory, const PoolIndex& index) {
  for (const std::string& file : index.files) {
    std::vector<Block> kept;
    const std::string path = poolFilePath(directory, index, file);
    for (const Block& block : readPoolFile(path)) {
      bool named = false;
      for (std::uint32_t safeset : command.safesets) named = named || safeset == block.safeset;
      if (!named) kept.push_back(block);
    }
    writePoolFile(path, kept);
  }
}

// The Windows folder of the pool file `name`: where the index places it,
// else the index's own folder `indexFolder`.
std::string folderOf(const std::string& indexFolder, const PoolIndex& index, const std::string& name) {
  const auto placed = index.placed.find(name);
  return placed == index.placed.end() ? indexFolder : placed->second;
}

// The pool compacted, as the engine frees a pool file: the blocks of its
// first file moved into its last, the index naming the others, the first
// file deleted. One task transaction of the command's task (its log with
// the task's synchronisation files) puts the new contents in place and
// deletes the file. A pool of one file stays as it is.
void compact(const PoolOperationCommand& command, const std::string& directory, const PoolIndex& index) {
  if (index.files.size() < 2 || !command.task) return;
  std::string indexFolder = command.poolDescriptor->getPoolIndexLocation(0, 0);
  AddTrailingSlash(indexFolder);
  const std::string freed = index.files.front(), into = index.files.back();
  std::vector<Block> blocks = readPoolFile(poolFilePath(directory, index, into));
  for (Block& block : readPoolFile(poolFilePath(directory, index, freed))) blocks.push_back(std::move(block));
  PoolIndex compacted = index;
  compacted.files.erase(compacted.files.begin());
  compacted.placed.erase(freed);
  Pool::TaskTransaction transaction(*command.task, "");
  // A new content under the transaction's working name, put in place by its commit.
  const auto stage = [&transaction](const std::string& folder, const std::string& name,
                                    const std::function<void(const std::string& posixPath)>& write) {
    const std::string working = folder + transaction.getTempFile(folder, name, false);
    std::string posix;
    if (!platform::to_posix_path_of_new(working, posix)) throw std::runtime_error("Drumlet: no such folder: " + folder);
    write(posix);
    transaction.recordRename(working, folder + name);
  };
  stage(folderOf(indexFolder, index, into), into, [&blocks](const std::string& path) { writePoolFile(path, blocks); });
  stage(indexFolder, kIndexFileName, [&compacted](const std::string& path) { writeIndexFile(path, compacted); });
  transaction.recordDelete(folderOf(indexFolder, index, freed) + freed);
  transaction.commit();
}

void checkIndex(const PoolOperationCommand& command, const std::string&, const PoolIndex& index) {
  if (index.taskGuid != taskGuidOf(command)) {
    throw Pool::DisableTaskError(taskGuidOf(command), "Drumlet: pool index names task %s", index.taskGuid.c_str());
  }
}

typedef void (*PoolWork)(const PoolOperationCommand&, const std::string&, const PoolIndex&);

Pool::PoolOperationExecutor::Handler handlerOf(PoolWork work) {
  return [work](const PoolOperationCommand& command, FollowUps& followUps) {
    for (const std::string& parameter : command.parameters) actOnParameter(command, parameter, followUps);
    PoolIndex index;
    const std::string directory = poolDirectory(command, index);
    if (work && !directory.empty()) work(command, directory, index);
  };
}

const Pool::PoolOperationExecutor::HandlerTable& handlers() {
  static const Pool::PoolOperationExecutor::HandlerTable table = {
      {PoolOperationCommand::Verify, handlerOf(verify)},
      {PoolOperationCommand::Optimize, handlerOf(compact)},
      {PoolOperationCommand::Deduplicate, handlerOf(nullptr)},
      {PoolOperationCommand::DeleteSafesets, handlerOf(deleteSafesets)},
      {kCheckIndexCode, handlerOf(checkIndex)},
  };
  return table;
}

class Executor : public Pool::PoolOperationExecutor {
 public:
  explicit Executor(const PoolOperationCommand& command) : PoolOperationExecutor(handlers(), command) {}
};

// Pool files and index files of a pool lie in one directory: the task's
// directory under the location, then the pool GUID.
class PathFormatter : public Pool::PoolPathFormatter {
 public:
  PathFormatter(const DataObjects::TaskDataObject& task, const DataObjects::PoolDataObject& pool)
      : task_(task), poolGuid_(pool.poolGuid) {}
  void formatPoolFilePath(std::string& path, bool create, unsigned policy) override { format(path, create, policy); }
  void formatPoolIndexFilePath(std::string& path, bool create, unsigned policy) override {
    format(path, create, policy);
  }

 private:
  void format(std::string& path, bool create, unsigned policy) {
    AddTrailingSlash(path);
    TaskStorageDescriptor::formatTaskLocation(task_, path, create, policy);
    AddTrailingSlash(path);
    path += poolGuid_ + "\\";
    if (create && dsk_credir(nullptr, path.c_str(), 0, nullptr, nullptr, 0) < 0) {
      throw VaultUtilities::Error(54, 4099, "Drumlet: cannot make %s", path.c_str());
    }
  }

  DataObjects::TaskDataObject task_;
  std::string poolGuid_;
};

// The calls of the engine objects below, and the pools whose objects fail.
std::mutex callsMutex;
std::string callLog;
std::set<std::string> failingPools;
std::set<std::string> endingPools;  // a mount of one ends the process, as a kill
std::string placedBelow;            // a subfolder of the folder given that takes each pool file copied

// Records "<object>:<operation>:<pool GUID>;" and fails when asked to.
void record(const char* object, int operation, const std::string& pool) {
  std::lock_guard<std::mutex> lock(callsMutex);
  callLog += std::string(object) + ":" + std::to_string(operation) + ":" + pool + ";";
  if (failingPools.count(pool) != 0) {
    throw VaultUtilities::Error(54, 4099, "Drumlet: %s of pool %s asked to fail", object, pool.c_str());
  }
}

// The blocks of the pool in the descriptor's index location 0, and the
// bytes of its files; none when it has no index.
struct PoolContents {
  std::vector<Block> blocks;
  std::uint64_t fileBytes = 0;
};
PoolContents contentsOf(const boost::shared_ptr<Pool::PoolStorageDescriptor>& pool) {
  PoolContents contents;
  std::string directory;
  PoolIndex index;
  if (!platform::to_posix_path(pool->getPoolIndexLocation(0, 0), directory) || !readIndex(directory, index)) {
    return contents;
  }
  for (const std::string& file : index.files) {
    const std::string path = poolFilePath(directory, index, file);
    for (Block& block : readPoolFile(path)) contents.blocks.push_back(std::move(block));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) contents.fileBytes += static_cast<std::uint64_t>(st.st_size);
  }
  return contents;
}

// Used: the bytes of the blocks' data; physical: the bytes of the files.
class SizeCalculator : public Pool::PoolSizeCalculator {
 public:
  explicit SizeCalculator(boost::shared_ptr<Pool::PoolStorageDescriptor> pool) : pool_(std::move(pool)) {}
  void getSizes(VBigInt* used, VBigInt* physical, bool) override {
    record("size", 0, pool_->getPoolGuid());
    const PoolContents contents = contentsOf(pool_);
    std::uint64_t data = 0;
    for (const Block& block : contents.blocks) data += block.data.size();
    if (used) *used = VBigInt(static_cast<unsigned long long>(data));
    if (physical) *physical = VBigInt(static_cast<unsigned long long>(contents.fileBytes));
  }
  void beginCount() override { record("size", 6, pool_->getPoolGuid()); }
  void endCount(VBigInt*) override { record("size", 7, pool_->getPoolGuid()); }

 private:
  boost::shared_ptr<Pool::PoolStorageDescriptor> pool_;
};

// The safeset numbers of the pool's blocks, ascending.
class SafesetList : public Pool::SafesetEnumerator {
 public:
  explicit SafesetList(boost::shared_ptr<Pool::PoolStorageDescriptor> pool) : pool_(std::move(pool)) {}
  bool next(std::uint32_t& safeset) override {
    record("safesets", 0, pool_->getPoolGuid());
    if (!read_) {
      for (const Block& block : contentsOf(pool_).blocks) numbers_.insert(block.safeset);
      at_ = numbers_.begin();
      read_ = true;
    }
    if (at_ == numbers_.end()) return false;
    safeset = *at_++;
    return true;
  }

 private:
  boost::shared_ptr<Pool::PoolStorageDescriptor> pool_;
  std::set<std::uint32_t> numbers_;
  std::set<std::uint32_t>::const_iterator at_;
  bool read_ = false;
};

class SyncFixer : public Pool::SyncInfoFixer {
 public:
  explicit SyncFixer(boost::shared_ptr<Pool::PoolStorageDescriptor> pool) : pool_(std::move(pool)) {}
  void fix() override { record("fixer", 1, pool_->getPoolGuid()); }

 private:
  boost::shared_ptr<Pool::PoolStorageDescriptor> pool_;
};

bool sameFolder(const std::string& one, const std::string& other) {
  struct stat first, second;
  return ::stat(one.c_str(), &first) == 0 && ::stat(other.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The pool of one descriptor copied into another, as an engine places a
// pool: its index into the target's index location 0 (made when missing),
// last, and each pool file where the target's getNextPoolFileLocation puts
// it. False when the source holds no pool.
bool copyPool(Pool::PoolStorageDescriptor& from, Pool::PoolStorageDescriptor& to) {
  std::string source, target;
  PoolIndex index;
  if (!platform::to_posix_path(from.getPoolIndexLocation(0, 0), source) || !readIndex(source, index)) return false;
  if (!platform::to_posix_path_of_new(to.getPoolIndexLocation(0, 0), target)) return false;
  ::mkdir(target.c_str(), 0770);
  PoolIndex copied;
  copied.taskGuid = index.taskGuid;
  for (const std::string& file : index.files) {
    const std::string path = poolFilePath(source, index, file);
    struct stat st;
    const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::string folder = to.getNextPoolFileLocation(file, size);
    AddTrailingSlash(folder);
    {
      std::lock_guard<std::mutex> lock(callsMutex);
      if (!placedBelow.empty()) {
        folder += placedBelow + "\\";
        std::string made;
        if (!platform::to_posix_path_of_new(folder, made)) return false;
        ::mkdir(made.c_str(), 0770);
      }
    }
    std::string placed;
    if (!platform::to_posix_path_of_new(folder + file, placed)) return false;
    writePoolFile(placed, readPoolFile(path));
    copied.files.push_back(file);
    if (!sameFolder(placed.substr(0, placed.rfind('/')), target)) copied.placed[file] = folder;
  }
  writeIndex(target, copied);
  return true;
}

// Export and mount copy the pool's files from the source to the target.
class Exporter : public Pool::PoolExporter {
 public:
  Exporter(boost::shared_ptr<Pool::PoolStorageDescriptor> source, boost::shared_ptr<Pool::PoolStorageDescriptor> target)
      : source_(std::move(source)), target_(std::move(target)) {}
  bool mount() override {
    record("exporter", 0, target_->getPoolGuid());
    {
      std::lock_guard<std::mutex> lock(callsMutex);
      if (endingPools.count(target_->getPoolGuid()) != 0) ::_exit(137);
    }
    return copyPool(*source_, *target_);
  }
  bool exportPool() override {
    record("exporter", 1, source_->getPoolGuid());
    return copyPool(*source_, *target_);
  }

 private:
  boost::shared_ptr<Pool::PoolStorageDescriptor> source_, target_;
};

// The pool's index is made to name the task; mounting checks it does.
class Mounter : public Pool::PoolMounter {
 public:
  Mounter(std::string taskGuid, boost::shared_ptr<Pool::PoolStorageDescriptor> pool)
      : taskGuid_(std::move(taskGuid)), pool_(std::move(pool)) {}
  bool mount() override {
    record("mounter", 0, pool_->getPoolGuid());
    PoolIndex index;
    return readIndex(directory(), index) && index.taskGuid == taskGuid_;
  }
  void updateTaskGuid(bool secondary) override {
    record(secondary ? "mounter-secondary" : "mounter", 2, pool_->getPoolGuid());
    PoolIndex index;
    if (!readIndex(directory(), index)) throw std::runtime_error("Drumlet: no pool index to update");
    index.taskGuid = taskGuid_;
    writeIndex(directory(), index);
  }

 private:
  std::string directory() const {
    std::string posix;
    platform::to_posix_path(pool_->getPoolIndexLocation(0, 0), posix);
    return posix;
  }
  std::string taskGuid_;
  boost::shared_ptr<Pool::PoolStorageDescriptor> pool_;
};

// The pool's index file and its pool files, as they are when it is made.
class Snapshot : public Pool::PoolSnapshot {
 public:
  explicit Snapshot(boost::shared_ptr<Pool::PoolStorageDescriptor> pool) : pool_(std::move(pool)) {
    record("snapshot", 0, pool_->getPoolGuid());
    std::string directory = pool_->getPoolIndexLocation(0, 0);
    AddTrailingSlash(directory);
    std::string posix;
    PoolIndex index;
    if (!platform::to_posix_path(directory, posix) || !readIndex(posix, index)) return;
    files_.push_back(directory + kIndexFileName);
    for (const std::string& file : index.files) files_.push_back(folderOf(directory, index, file) + file);
  }
  ~Snapshot() override {
    std::lock_guard<std::mutex> lock(callsMutex);
    callLog += "snapshot:released:" + pool_->getPoolGuid() + ";";
  }
  const_iterator begin() const override { return files_.begin(); }
  const_iterator end() const override { return files_.end(); }

 private:
  boost::shared_ptr<Pool::PoolStorageDescriptor> pool_;
  std::vector<std::string> files_;
};

class Factory : public Pool::PoolFactory {
 public:
  Factory() {
    ++made;
    ++live;
  }
  ~Factory() override { --live; }

  boost::shared_ptr<Pool::PoolOperationExecutor> createOperationExecutor(const PoolOperationCommand& command) override {
    return boost::make_shared<Executor>(command);
  }
  boost::shared_ptr<Pool::PoolSizeCalculator> createPoolSizeCalculator(
      const std::string&, boost::shared_ptr<Pool::PoolStorageDescriptor> pool, bool) override {
    return boost::make_shared<SizeCalculator>(pool);
  }
  boost::shared_ptr<Pool::SafesetEnumerator> createSafesetEnumerator(
      const std::string&, boost::shared_ptr<Pool::PoolStorageDescriptor> pool, bool) override {
    return boost::make_shared<SafesetList>(pool);
  }
  boost::shared_ptr<Pool::PoolExporter> createPoolExporter(
      const std::string&, boost::shared_ptr<Pool::PoolStorageDescriptor> source,
      boost::shared_ptr<Pool::PoolStorageDescriptor> target) override {
    return boost::make_shared<Exporter>(source, target);
  }
  boost::shared_ptr<Pool::PoolPathFormatter> createPoolPathFormatter(const DataObjects::TaskDataObject& task,
                                                                     const DataObjects::PoolDataObject& pool) override {
    return boost::make_shared<PathFormatter>(task, pool);
  }
  boost::shared_ptr<Pool::PoolSnapshot> createPoolSnapshot(
      const std::string&, boost::shared_ptr<Pool::PoolStorageDescriptor> pool) override {
    return boost::make_shared<Snapshot>(pool);
  }
  boost::shared_ptr<Pool::PoolMounter> createPoolMounter(const std::string& taskGuid,
                                                         boost::shared_ptr<Pool::PoolStorageDescriptor> pool) override {
    return boost::make_shared<Mounter>(taskGuid, pool);
  }
  boost::shared_ptr<Pool::SyncInfoFixer> createSyncInfoFixer(
      const std::string&, boost::shared_ptr<Pool::PoolStorageDescriptor> pool) override {
    return boost::make_shared<SyncFixer>(pool);
  }
};

}  // namespace
}  // namespace drumlet

DRUMLET_EXPORT Pool::PoolFactory* FactoryMethod() {
  using namespace drumlet;
  const int now = ++entering;
  int most = mostEntering.load();
  while (now > most && !mostEntering.compare_exchange_weak(most, now)) {
  }
  // Long enough for racing callers to meet here unless the caller serialises them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Pool::PoolFactory* factory = new Factory();
  --entering;
  return factory;
}

DRUMLET_EXPORT int DrumletLoads() { return drumlet::loads; }
DRUMLET_EXPORT int DrumletFactoriesMade() { return drumlet::made; }
DRUMLET_EXPORT int DrumletLiveFactories() { return drumlet::live; }
DRUMLET_EXPORT int DrumletMostConcurrentEntries() { return drumlet::mostEntering; }

// The calls of the size calculators, safeset enumerators and fixers so far,
// as "<object>:<operation>:<pool GUID>;"; the text lives until the next call.
DRUMLET_EXPORT const char* DrumletCalls() {
  static std::string copy;
  std::lock_guard<std::mutex> lock(drumlet::callsMutex);
  copy = drumlet::callLog;
  return copy.c_str();
}
DRUMLET_EXPORT void DrumletClearCalls() {
  std::lock_guard<std::mutex> lock(drumlet::callsMutex);
  drumlet::callLog.clear();
  drumlet::failingPools.clear();
  drumlet::endingPools.clear();
  drumlet::placedBelow.clear();
}
// The objects of pool `poolGuid` raise at each operation from now on.
DRUMLET_EXPORT void DrumletFailPool(const char* poolGuid) {
  std::lock_guard<std::mutex> lock(drumlet::callsMutex);
  drumlet::failingPools.insert(poolGuid);
}
// A mount of pool `poolGuid` ends the process from now on, before it copies
// anything, as a kill there would.
DRUMLET_EXPORT void DrumletEndAtPool(const char* poolGuid) {
  std::lock_guard<std::mutex> lock(drumlet::callsMutex);
  drumlet::endingPools.insert(poolGuid);
}
// From now on, export and mount place each pool file in the subfolder
// `name` of the folder the target gives for it (made when missing), as an
// engine that spreads its files does; "" places them in that folder.
DRUMLET_EXPORT void DrumletPlaceBelow(const char* name) {
  std::lock_guard<std::mutex> lock(drumlet::callsMutex);
  drumlet::placedBelow = name;
}
