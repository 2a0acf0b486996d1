/*
 * Exercises the shared memory and file forms of the lock table: their object and path names, size
 * limits, stored layout and refusal of damaged data. The fixture's task is synchronised to
 * C:\sync, which the test environment keeps under drives/c of its root. Tests follow the order
 * open, change records, update, and check the result through another open or by looking at the
 * stored bytes. Records carry the ids of the running thread, because an update drops those of
 * ended threads.
 */
#include "pool/lock_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "foundation/settings.h"
#include "platform/file_mapping.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "pool/file_lock_storage.h"
#include "pool/shared_memory_lock_storage.h"
#include "tests/support/file_contents.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace Pool::Locking;

// Already in upper case, so expected names can use it unchanged; its letters give the test of two
// spellings something to turn into lower case.
constexpr char kGuid[] = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

class LockTables : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/sync");
    task.guid = kGuid;
    task.synchLocation = "C:\\sync";
    task.standalone = true;
  }

  // A record of this thread with `safesets` safeset locks and `systems`
  // pool system locks: 12 + 12 * safesets + 8 * systems bytes.
  static std::unique_ptr<LockRecord> record(std::size_t safesets, std::size_t systems) {
    auto made = std::make_unique<LockRecord>(GetCurrentProcessId(), GetCurrentThreadId());
    for (std::size_t i = 0; i < safesets; ++i) {
      made->locks.push_back(std::make_unique<SafesetLock>(static_cast<std::uint32_t>(i + 1), READ_LOCK));
    }
    for (std::size_t i = 0; i < systems; ++i) made->locks.push_back(std::make_unique<PoolSystemLock>(READ_LOCK));
    return made;
  }

  // The first four bytes of the mapping hold the view size. A table object must still keep the
  // mapping open, or its name cannot be found.
  static std::uint32_t storedViewSize(const std::string& name) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    EXPECT_NE(nullptr, mapping);
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 8);
    const std::uint32_t size = coding::get_le32(view);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return size;
  }

  DataObjects::TaskDataObject task;
};

TEST_F(LockTables, ReservedPathSymbols) {
  EXPECT_EQ("\\/:*?\"<>|", LockStorage::RESERVED_PATH_SYMBOLS);
  for (char c : std::string("\\/:*?\"<>|")) EXPECT_TRUE(LockStorage::isInvalidChar(c)) << c;
  for (char c : std::string("@a. _-{}\x80")) EXPECT_FALSE(LockStorage::isInvalidChar(c)) << c;
  // Asked separately, because a string built from a literal stops before its zero and the loops
  // above do not reach it.
  EXPECT_FALSE(LockStorage::isInvalidChar('\0'));
  EXPECT_EQ("@@@@@@@@@", LockStorage::locationNamePart("\\/:*?\"<>|"));
}

TEST_F(LockTables, ALocationIsSpelledWithAtSignsInEveryName) {
  SharedMemoryLockStorage table(task, "C:\\");
  const std::string suffix = std::string(kGuid) + "C@@";
  EXPECT_EQ("Global\\SharedMem:" + suffix, table.getMappingName());
  table.open();
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, ("Global\\StorageLock_" + suffix).c_str());
  EXPECT_NE(nullptr, mutex);
  CloseHandle(mutex);
  // The event is created on the first request, so this call has to come before the attempt to open
  // it by name.
  table.getChangedEvent();
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, ("Global\\StorageEvent_" + suffix).c_str());
  EXPECT_NE(nullptr, event);
  CloseHandle(event);
  table.update();

  FileLockStorage file(task, "C:\\");
  EXPECT_EQ("C:\\sync\\Locks\\C@@\\data.locks", file.getFilePath());
  struct stat st;
  EXPECT_EQ(0, ::stat((vault_test::root() + "/drives/c/sync/Locks/C@@").c_str(), &st));
  file.open();
  file.update();
  EXPECT_EQ(0, ::stat((vault_test::root() + "/drives/c/sync/Locks/C@@/data.locks").c_str(), &st));

  FileLockStorage online(task, "");
  EXPECT_EQ("C:\\sync\\Locks\\data.locks", online.getFilePath());
}

TEST_F(LockTables, NamesTooLongForThePlatformFailWithTheirOwnTexts) {
  // Object names of up to 260 characters; "Global\\StorageLock_" and the GUID take 57.
  SharedMemoryLockStorage fits(task, std::string(260 - 57, 'x'));
  fits.open();
  // The event's name is one character longer than the mutex's, 261 here. setLockChangedEvent only
  // logs a failure to create the event, so that would not fail an update.
  fits.update();
  // 204 characters make a mutex name of 261, one above the limit; the 203 used before fill it
  // exactly.
  SharedMemoryLockStorage longer(task, std::string(260 - 56, 'x'));
  EXPECT_EQ("Failed to create mutex. OS error: 206", vault_test::raisedText([&] { longer.open(); }));

  // Path components of up to 255 characters.
  FileLockStorage component(task, std::string(256, 'y'));
  EXPECT_EQ("Could not open lock storage on filesystem (OS error 206), file name: 'C:\\sync\\Locks\\" +
                std::string(256, 'y') + "\\data.locks'",
            vault_test::raisedText([&] { component.open(); }));
}

// Both locations become E@@DATA once replaced and put in upper case, and the lower-case GUID is
// raised the same way, so the reader finds the writer's record.
TEST_F(LockTables, TwoSpellingsOfOneLocationMeetInOneTable) {
  SharedMemoryLockStorage writer(task, "E:\\Data");
  writer.open();
  writer.records.push_back(record(1, 0));
  writer.update();
  DataObjects::TaskDataObject lower = task;
  for (char& c : lower.guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SharedMemoryLockStorage reader(lower, "e:\\data");
  reader.open();
  EXPECT_EQ(1u, reader.records.size());
  reader.update();
}

// Unset gives 0x20000, 4096 is raised to 65536, 0x7FFFFFFF is lowered to 0x40000000, and 200000
// lies between the bounds and stands. The unset case must come first, as the loop does not take
// back a value it has set.
TEST_F(LockTables, TheMappingSizeSettingIsKeptInBounds) {
  struct Case {
    bool set;
    unsigned value;
    std::uint32_t size;
  } cases[] = {
      {false, 0, 0x20000},
      {true, 4096, 65536},
      {true, 0x7FFFFFFF, 0x40000000},
      {true, 200000, 200000},
  };
  for (const Case& c : cases) {
    if (c.set) sys_setconfignum("LockStorageSharedMemoryFileSize", c.value);
    std::uint32_t size = 0;
    // A new thread: each thread keeps the settings it read.
    std::thread([&] { size = SharedMemoryLockStorage(task, "").getMappingSize(); }).join();
    EXPECT_EQ(c.size, size) << c.value;
  }
}

TEST_F(LockTables, ALargeTableIsReadBackThroughALargerView) {
  SharedMemoryLockStorage writer(task, "");
  writer.open();
  writer.records.push_back(record(5831, 2));  // 70000 bytes
  ASSERT_EQ(70000u, writer.records.front()->size());
  writer.update();
  // The record takes 12 + 12 * 5831 + 8 * 2 = 70000 bytes, and the view size and record count
  // ahead of it take 8 more. That is beyond the minimum view of 65536.
  EXPECT_EQ(70008u, storedViewSize(writer.getMappingName()));

  SharedMemoryLockStorage reader(task, "");
  reader.open();
  ASSERT_EQ(1u, reader.records.size());
  const LockRecord& back = *reader.records.front();
  EXPECT_EQ(GetCurrentThreadId(), back.threadId);
  ASSERT_EQ(5833u, back.locks.size());
  EXPECT_TRUE(*back.locks.back() == PoolSystemLock(READ_LOCK));
  // Safeset numbers start at 1, so position 5830 holds number 5831, the last one before the two
  // system locks.
  EXPECT_TRUE(**std::next(back.locks.begin(), 5830) == SafesetLock(5831, READ_LOCK));

  // A smaller table leaves zeros after its last record and the minimum view.
  reader.records.clear();
  reader.records.push_back(record(1, 0));
  reader.update();
  EXPECT_EQ(65536u, storedViewSize(reader.getMappingName()));
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, reader.getMappingName().c_str());
  const auto* view = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 70008));
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(1u, coding::get_le32(view + 4));
  // The 8 leading bytes and one record of 12 + 12 end at offset 32; from there on nothing of the
  // larger table may remain.
  for (std::size_t i = 8 + 24; i < 65536; ++i) ASSERT_EQ(0, view[i]) << i;
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

TEST_F(LockTables, ATableLargerThanTheMappingIsRefused) {
  SharedMemoryLockStorage table(task, "");
  table.open();
  table.records.push_back(record(10921, 0));  // 131064 bytes: fills the mapping
  table.update();
  table.open();
  table.records.clear();
  // With the 8 leading bytes this needs 131076, four more than the mapping has; the table stored
  // before came to exactly 131072.
  table.records.push_back(record(10920, 2));  // 131068 bytes
  EXPECT_EQ("Lock storage create: Not enough memory. (Required 131076 bytes, available 131072 bytes)",
            vault_test::raisedText([&] { table.update(); }));
  // Gives up the access in case the refused update still holds it; when it does not, nothing
  // happens.
  table.unlockStorageAccess();
  table.open();
  ASSERT_EQ(1u, table.records.size());
  EXPECT_EQ(10921u, table.records.front()->locks.size());  // the old table stands
  table.update();
}

TEST_F(LockTables, ANewMappingAndANewFileAreEmptyTables) {
  SharedMemoryLockStorage table(task, "");
  table.open();
  EXPECT_TRUE(table.records.empty());
  table.update();
  FileLockStorage file(task, "");
  file.open();
  EXPECT_TRUE(file.records.empty());
  file.update();
  // An empty file table is its record count alone, four bytes, with no view size ahead of it as in
  // the mapping.
  EXPECT_EQ(std::string(4, '\0'), vault_test::file_contents(vault_test::root() + "/drives/c/sync/Locks/data.locks"));
}

TEST_F(LockTables, TheFileTableIsLaidOutFieldByField) {
  FileLockStorage file(task, "");
  file.open();
  auto first = std::make_unique<LockRecord>(GetCurrentProcessId(), GetCurrentThreadId());
  first->locks.push_back(std::make_unique<SafesetLock>(3, APPEND_LOCK));
  first->locks.push_back(std::make_unique<PoolSystemLock>(READ_LOCK));
  file.records.push_back(std::move(first));
  file.update();
  std::string expected;
  // One record, its two ids and two locks, then 2, 1, 3 for the safeset lock, ending in its
  // number, and 0, 0 for the system lock: nine fields, 36 bytes.
  for (std::uint32_t value : {1u, GetCurrentProcessId(), GetCurrentThreadId(), 2u, 2u, 1u, 3u, 0u, 0u}) {
    coding::append_le32(expected, value);
  }
  EXPECT_EQ(expected, vault_test::file_contents(vault_test::root() + "/drives/c/sync/Locks/data.locks"));

  // A shorter table leaves the rest of the file as it was.
  file.open();
  HANDLE first_handle = static_cast<HANDLE>(file.getFileHandle());
  ASSERT_EQ(1u, file.records.size());
  file.records.front()->locks.pop_back();
  file.update();
  std::string shorter = expected;
  // Offset 12, after the record count and the two ids, holds the number of locks. The removed
  // lock's 8 bytes stay at the end of the file, and the next open passes over them because it goes
  // by the count.
  coding::put_le32(&shorter[12], 1);
  EXPECT_EQ(shorter, vault_test::file_contents(vault_test::root() + "/drives/c/sync/Locks/data.locks"));
  file.open();
  EXPECT_EQ(first_handle, static_cast<HANDLE>(file.getFileHandle()));  // open reuses its file
  EXPECT_EQ(1u, file.records.front()->locks.size());
  file.update();
}

TEST_F(LockTables, ADamagedFileIsRefusedNotReadAsEmpty) {
  FileLockStorage holder(task, "");
  holder.open();  // keeps the file from being discarded
  holder.update();
  const std::string path = vault_test::root() + "/drives/c/sync/Locks/data.locks";
  // The first four cases end within or just before one field after another: record count, process
  // id, thread id, number of locks. The last is long enough but carries an invalid lock type.
  // Lengths are given because a literal alone would end at its first zero byte.
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {std::string("\x01\x00", 2),
       "Could not read value for number of records from file based lock storage (OS error 38), file "
       "'C:\\sync\\Locks\\data.locks'"},
      {std::string("\x01\x00\x00\x00\x01", 5), "Failed to read process id of the record. Invalid pool lock file."},
      {std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x02", 9),
       "Failed to read thread id of the record. Invalid pool lock file."},
      {std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00", 12),
       "Failed to read the numbers of lock records. Invalid pool lock file."},
      {std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x07\x00\x00\x00",
                   24),
       "Invalid lock object type. Invalid pool lock file."},
  };
  for (const Case& c : cases) {
    vault_test::write_file(path, c.bytes);
    FileLockStorage reader(task, "");
    EXPECT_EQ(c.text, vault_test::raisedText([&] { reader.open(); }));
    // What was read before the failure must not remain as half a table.
    EXPECT_TRUE(reader.records.empty());
    EXPECT_TRUE(reader.lockStorageAccess(0));  // a failed open holds no access
    reader.unlockStorageAccess();
  }
}

}  // namespace
