#pragma once
// Tests of the task mounter over the vault database and the stand-in pool
// engine: the task of TaskFilesTest with a secondary area, its pools and
// synchronisation files made, and "mount.dat" written and read by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "database/db_interface_manager.h"
#include "formats/record_container.h"
#include "formats/synch_set.h"
#include "platform/coding.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_info_record.h"
#include "storage_io/index_file_base.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/pool/task_files_fixture.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/file_contents.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

using Pool::PoolInfoRecord;

inline std::string contentOf(const std::string& windowsPath) { return file_contents(posixOf(windowsPath)); }

// A GUID text of its own for each number.
inline std::string guidOf(unsigned number) {
  char text[40];
  std::snprintf(text, sizeof text, "5b0c2b4e-0000-4000-8000-%012x", number);
  return text;
}

inline std::string secondaryName(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "%08d.sec", number);
  return name;
}

// "mount.dat" read by hand: the signature, the task GUID of the header and
// each record's text, version and location word.
struct MountIndex {
  bool signature = false;
  std::string taskGuid;
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> records;
};
inline MountIndex decodeMountIndex(const std::string& posixPath) {
  const std::string bytes = file_contents(posixPath);
  MountIndex index;
  if (bytes.size() < 512) return index;
  index.signature = coding::get_le32(bytes.data()) == 0xADDEDBEEu;
  index.taskGuid = std::string(bytes.c_str() + 55);
  for (std::size_t at = 512; at + 60 <= bytes.size(); at += 60) {
    index.records.emplace_back(std::string(bytes.c_str() + at), coding::get_le32(bytes.data() + at + 52),
                               coding::get_le32(bytes.data() + at + 56));
  }
  return index;
}

// A "mount.dat" made by hand in `windowsDirectory`; a record given as raw
// bytes when its text is to stay without its end.
inline void writeMountIndex(const std::string& windowsDirectory, const std::string& taskGuid,
                            const std::vector<PoolInfoRecord>& records) {
  madeDirectory(windowsDirectory);
  RecordContainer<PoolInfoRecord> file;
  file.open((windowsDirectory + "mount.dat").c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
  OutputRecordContainerIterator<PoolInfoRecord> out(file);
  for (const PoolInfoRecord& record : records) *out++ = record;
  file.header().setTaskIdentification(taskGuid);
  file.commit(true, "mount.dat");
  file.close(true);
}

inline std::string computerRow(PgConnection& sql, const std::string& host) {
  return sql
      .exec(
          "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
          "OSVersion, AgentVersion, GUID) SELECT CustomerLocationID, $1, $1, 'corp', '', 'Linux', '6', '8', "
          "gen_random_uuid() FROM customerlocation RETURNING CustomerComputerID",
          {host})
      .value();
}

// One online location, C:\P1\: every task whose name and computer lead to
// one folder is given that folder.
inline void oneOnlineLocation() {
  std::vector<StorageGroupsLocations::PoolStorageGroup> online(1, StorageGroupsLocations::PoolStorageGroup("Online"));
  online[0].locations.push_back(plainLocation("C:\\P1\\"));
  StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
}

class TaskMounterTest : public TaskFilesTest {
 protected:
  void SetUp() override {
    TaskFilesTest::SetUp();
    if (IsSkipped()) return;
    std::vector<StorageGroupsLocations::PoolStorageGroup> secondary(1,
                                                                    StorageGroupsLocations::PoolStorageGroup("Sec1"));
    secondary[0].locations = {plainLocation("C:\\Secondary\\")};
    StorageGroupsLocations::StorageLocations::saveSecondaryArea(secondary);
    sql->exec("UPDATE task SET SecondaryGroupID = (SELECT StorageGroupID FROM storagegroups WHERE Type = 'S')");
    task = reread(task.id);
  }
  void taskPool(const DataObjects::TaskDataObject& owner, const std::string& guid) {
    sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1) ON CONFLICT DO NOTHING", {guid});
    sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ($1, $2)", {guid, std::to_string(owner.id)});
  }
  // Drumlet files of a pool in `windowsDirectory`: one block per safeset,
  // and in a pool of several files, a block more in each further file.
  static void poolFiles(const std::string& windowsDirectory, const std::string& taskGuid,
                        const std::vector<std::uint32_t>& safesets, int files = 1) {
    const std::string directory = madeDirectory(windowsDirectory);
    std::vector<drumlet::Block> blocks;
    for (std::uint32_t safeset : safesets) blocks.push_back(drumlet::makeBlock(safeset, "data"));
    drumlet::PoolIndex index{taskGuid, {}, {}};
    for (int n = 1; n <= files; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "%08d.PF", n);
      if (n > 1) blocks = {drumlet::makeBlock(safesets.back(), "data of file " + std::to_string(n))};
      drumlet::writePoolFile(directory + "/" + name, blocks);
      index.files.push_back(name);
    }
    drumlet::writeIndex(directory, index);
  }
  std::string onlinePoolDirectory(const std::string& guid, const DataObjects::TaskDataObject& owner) {
    DataObjects::PoolDataObject pool;
    pool.poolGuid = guid;
    std::string directory = Pool::OnlinePoolStorageDescriptor(pool, owner).getPoolIndexLocation(0, 0);
    if (directory.back() != '\\') directory += '\\';
    return directory;
  }
  // Synchronisation files in `windowsDirectory`: (number, peripheral,
  // location), of the task `taskGuid` ("nullptr": of none).
  static void synchFiles(const std::string& windowsDirectory,
                         const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>& entries,
                         const std::string& taskGuid = "nullptr") {
    madeDirectory(windowsDirectory);
    std::vector<VSynchEntry> made;
    for (const auto& entry : entries) {
      std::unique_ptr<VSynchEntry> one(
          newSynchEntry(std::get<0>(entry), 0, std::get<1>(entry), std::get<2>(entry).c_str()));
      one->SetReplicated(true);
      made.push_back(*one);
    }
    std::string directory = windowsDirectory;
    directory.pop_back();
    writeSynchFiles(directory, made);
    for (const char* name : {"synch.dat", "synch.mir"}) {
      IndexFileBase::changeCommitedFileTaskGuid(VFileName(windowsDirectory + name), taskGuid);
    }
  }
  // A mount directory as export leaves it: task `name` of `guid` with the
  // online pools `pools` (of `poolFileCount` pool files each), its
  // synchronisation files and `secondary` ".sec" files.
  void exportedDirectory(const std::string& directory, const std::string& guid, const std::string& name,
                         const std::vector<std::string>& pools, int secondary, int poolFileCount = 1) {
    std::vector<PoolInfoRecord> records(1, PoolInfoRecord(name, 50, 0));
    for (const std::string& pool : pools) {
      records.push_back(PoolInfoRecord(pool, 50, PoolInfoRecord::ONLINE_LOCATION));
      poolFiles(directory + pool + "\\", guid, {1, 2, 3}, poolFileCount);
    }
    synchFiles(directory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("x"))}, guid);
    for (int n = 1; n <= secondary; ++n) {
      write_file(madeDirectory(directory) + "/" + secondaryName(n), std::string(2048, 'a' + n % 26));
    }
    writeMountIndex(directory, guid, records);
  }
  std::string count(const std::string& query, const std::vector<PgParam>& values = {}) {
    return sql->exec(query, values).value();
  }
  // The task of the GUID `guid`.
  static DataObjects::TaskDataObject taskOf(const std::string& guid) {
    DataObjects::TaskDataObject found;
    DatabaseInterfaces::DbInterfaceManager manager;
    EXPECT_TRUE(manager.administratorInterface()->selectTaskByGUID(guid, found)) << guid;
    return found;
  }
  // The synchronisation folder of the task `guid`, with its trailing
  // backslash.
  static std::string synchFolderOf(const std::string& guid) {
    DataObjects::TaskDataObject found = taskOf(guid);
    std::string folder = TaskStorageDescriptor::getSynchFilesStorageLocation(found);
    if (folder.back() != '\\') folder += '\\';
    return folder;
  }
};

}  // namespace vault_test
