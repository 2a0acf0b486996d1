/*
 * Checks the reader/writer lock with several FileLock objects on one name inside a single process.
 * Attempts that compete with a lock held by the main thread run on a short-lived thread that is
 * joined at once, because a Windows mutex lets its owning thread in again. The tests use different
 * lock names so that they do not meet on the same named objects. The last test puts folders where
 * the named objects belong and reads the refusal.
 */
#include "pool/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/handle_table.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"

namespace {

using Pool::Locking::FileLock;

TEST(FileLockTest, LockingBeforeOpenRaises) {
  FileLock lock;
  // Both methods raise the same text, so one comparison serves for reading and writing.
  for (bool write : {false, true}) {
    try {
      write ? lock.lockForWrite(0) : lock.lockForRead(0);
      ADD_FAILURE() << "no exception, write " << write;
    } catch (const std::exception& e) {
      EXPECT_STREQ("Invalid File::lockRead calling context.", e.what()) << write;
    }
  }
}

TEST(FileLockTest, AWriterWithNoReaderGetsInAtOnceAndKeepsOthersOut) {
  FileLock writer, other;
  writer.open("PoolLockUnit");
  other.open("PoolLockUnit");
  ASSERT_TRUE(writer.lockForWrite(0));
  // The write mutex belongs to the writer's thread: another thread waits.
  bool read = true, wrote = true;
  std::thread([&] {
    read = other.lockForRead(0);
    wrote = other.lockForWrite(0);
  }).join();
  EXPECT_FALSE(read);
  EXPECT_FALSE(wrote);
  writer.unlock();
  std::thread([&] {
    // The same object can be used again because its failed tries above left nothing held.
    read = other.lockForRead(0);
    other.unlock();
  }).join();
  EXPECT_TRUE(read);
}

TEST(FileLockTest, AReaderInThisProcessKeepsAWriterOut) {
  FileLock reader, writer;
  reader.open("PoolLockUnitRead");
  writer.open("PoolLockUnitRead");
  ASSERT_TRUE(reader.lockForRead(0));
  bool wrote = true;
  std::thread([&] {
    // The mutex is free, since the reader let go of it after being counted; the 20 ms run out
    // waiting for the reader count.
    wrote = writer.lockForWrite(20);
    // Must happen on this thread, which would own the mutex.
    if (wrote) writer.unlock();
  }).join();
  EXPECT_FALSE(wrote);
  reader.unlock();
  // Also shows that the timed-out writer gave the mutex back.
  EXPECT_TRUE(writer.lockForWrite(0));
  writer.unlock();
}

TEST(FileLockTest, OpenWithoutANameKeepsTheLastOneAndHoldsNothing) {
  FileLock lock;
  lock.open("PoolLockUnitName");
  ASSERT_TRUE(lock.lockForWrite(0));
  lock.open(nullptr);
  // The reopened lock holds nothing: another object's writer gets in.
  FileLock other;
  other.open("PoolLockUnitName");
  bool wrote = false;
  std::thread([&] {
    wrote = other.lockForWrite(0);
    // Does nothing if the lock was not obtained.
    other.unlock();
  }).join();
  EXPECT_TRUE(wrote);
  // OpenMutexA finds only a mutex that exists, so a handle shows that open(nullptr) went on using
  // the first name.
  HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\PoolLockUnitName_write");
  EXPECT_NE(nullptr, mutex);
  if (mutex) CloseHandle(mutex);
}

// Where what is at one of its names is no entry of a named object, the
// refusal names that entry: a folder at each name in turn.
TEST(FileLockTest, ARefusalNamesTheEntryThatRefusedIt) {
  // The flag picks the call that follows open: true reads, false writes. Folders at "_write" and
  // "_readers" already make open raise, so only "_read" gets as far as the lock call.
  const std::pair<const char*, bool> names[] = {{"_write", false}, {"_readers", false}, {"_read", true}};
  for (const auto& name : names) {
    std::string entry;
    ASSERT_TRUE(platform::SharedSegment::entry_path(std::string("Global\\PoolLockRefused") + name.first, entry));
    ASSERT_EQ(0, ::mkdir(entry.c_str(), 0700)) << name.first;
    std::string raised;
    try {
      FileLock lock;
      lock.open("PoolLockRefused");
      name.second ? lock.lockForRead(0) : lock.lockForWrite(0);
    } catch (const std::exception& e) {
      raised = e.what();
    }
    // The message has to carry the path of the entry itself, not just the object's name.
    EXPECT_NE(std::string::npos, raised.find(": the named object's entry " + entry + " is a folder")) << raised;
    ::rmdir(entry.c_str());
  }
}

}  // namespace
