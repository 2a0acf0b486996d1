// Location locks ("PFLOCK.DAT") between real processes: readers share, a
// writer retries through the injected sleep until the readers go or its
// attempts run out, an upgrading reader keeps its read lock meanwhile, and
// a killed holder frees the location.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/os_time.h"
#include "pool/location_lock.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Pool::Locking::LocationLock;
using vault_test::ForkedChild;

const char kLocation[] = "C:\\Secondary\\vault1\\";
const char kOther[] = "C:\\Secondary\\vault2\\";

// The sleeps asked for, and what a test does at each.
std::vector<DWORD> g_sleeps;
std::function<void()> g_atSleep;
pid_t g_tester = 0;  // forked children keep the source, not the record
void recordSleep(DWORD milliseconds) {
  if (::getpid() != g_tester) return;
  g_sleeps.push_back(milliseconds);
  if (g_atSleep) g_atSleep();
}

// A child that holds `mode` on `path` until told to go.
std::unique_ptr<ForkedChild> holder(const char* path, int mode) {
  auto child = std::make_unique<ForkedChild>([path, mode](ForkedChild& self) {
    LocationLock lock(path, mode, 0, 1);
    self.ready_and_wait();
    return lock.getMode() == mode ? 0 : 1;
  });
  EXPECT_TRUE(child->await_ready());
  return child;
}

// Whether a fresh process gets `mode` on `path` at once.
bool anotherGets(const char* path, int mode) {
  return vault_test::runInChild([&] { return LocationLock().tryLock(path, mode) ? 0 : 1; }) == 0;
}

class LocationLockProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"/drives/c/Secondary/vault1", "/drives/c/Secondary/vault2"})
      vault_test::make_dirs(vault_test::root() + folder);
    os_time::Source source = os_time::systemSource();
    source.sleep = &recordSleep;
    saved_ = os_time::setSource(source);
    g_sleeps.clear();
    g_atSleep = nullptr;
    g_tester = ::getpid();
  }
  void TearDown() override {
    g_atSleep = nullptr;
    os_time::setSource(saved_);
  }
  static std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  }

 private:
  os_time::Source saved_;
};

TEST_F(LocationLockProcess, ReadersShareAndAWriterRetriesUntilTheyGoOrItsAttemptsRunOut) {
  auto first = holder(kLocation, LocationLock::READ_LOCK_MODE);
  auto second = holder(kLocation, LocationLock::READ_LOCK_MODE);
  EXPECT_TRUE(anotherGets(kLocation, LocationLock::READ_LOCK_MODE));
  EXPECT_FALSE(anotherGets(kLocation, LocationLock::WRITE_LOCK_MODE));

  LocationLock writer;
  std::string text;
  const std::string log = captured([&] {
    text = vault_test::raisedText([&] { writer.lock(kLocation, LocationLock::WRITE_LOCK_MODE, 5, 3); });
  });
  EXPECT_EQ("Failed to obtain pool file lock for read write exclusive lock after trying 3 time(s).", text);
  EXPECT_EQ((std::vector<DWORD>{5000, 5000, 5000}), g_sleeps);
  EXPECT_NE(std::string::npos, log.find("Resource lock. Waiting for access to the pool system...")) << log;
  EXPECT_EQ(LocationLock::NO_LOCK, writer.getMode());

  // The readers go at the second wait: the third attempt succeeds.
  g_sleeps.clear();
  g_atSleep = [&] {
    if (g_sleeps.size() != 2) return;
    for (auto* child : {first.get(), second.get()}) {
      child->go();
      EXPECT_EQ(0, child->wait());
    }
  };
  const std::string granted = captured([&] { writer.lock(kLocation, LocationLock::WRITE_LOCK_MODE, 1, 5); });
  EXPECT_EQ(LocationLock::WRITE_LOCK_MODE, writer.getMode());
  EXPECT_EQ((std::vector<DWORD>{1000, 1000}), g_sleeps);
  EXPECT_NE(std::string::npos, granted.find("Acquired resource lock. Continuing...")) << granted;
  EXPECT_FALSE(anotherGets(kLocation, LocationLock::READ_LOCK_MODE));
  writer.release();
  EXPECT_TRUE(anotherGets(kLocation, LocationLock::WRITE_LOCK_MODE));
}

TEST_F(LocationLockProcess, AnUpgradingReaderKeepsItsReadLockBetweenAttempts) {
  auto other = holder(kLocation, LocationLock::READ_LOCK_MODE);
  LocationLock reader;
  reader.lock(kLocation, LocationLock::READ_LOCK_MODE, 0, 1);
  std::vector<bool> writerShutOut;
  g_atSleep = [&] {
    // Between attempts no other process may write: the read lock stands.
    writerShutOut.push_back(!anotherGets(kLocation, LocationLock::WRITE_LOCK_MODE));
    if (g_sleeps.size() == 2) {
      other->go();
      EXPECT_EQ(0, other->wait());
      writerShutOut.push_back(!anotherGets(kLocation, LocationLock::WRITE_LOCK_MODE));
    }
  };
  reader.lock(kLocation, LocationLock::WRITE_LOCK_MODE, 1, 4);
  EXPECT_EQ(LocationLock::WRITE_LOCK_MODE, reader.getMode());
  EXPECT_EQ((std::vector<bool>{true, true, true}), writerShutOut);
  // Read asked while write is held does nothing.
  reader.lock(kLocation, LocationLock::READ_LOCK_MODE, 0, 1);
  EXPECT_TRUE(reader.tryLock(kLocation, LocationLock::READ_LOCK_MODE));
  EXPECT_EQ(LocationLock::WRITE_LOCK_MODE, reader.getMode());
  reader.releaseRead();  // not a read lock: kept
  EXPECT_FALSE(anotherGets(kLocation, LocationLock::READ_LOCK_MODE));
  // A lock on another location releases the first.
  reader.lock(kOther, LocationLock::READ_LOCK_MODE, 0, 1);
  EXPECT_EQ(kOther, reader.getLocation());
  EXPECT_TRUE(anotherGets(kLocation, LocationLock::WRITE_LOCK_MODE));
  EXPECT_FALSE(anotherGets(kOther, LocationLock::WRITE_LOCK_MODE));
  reader.releaseRead();
  EXPECT_TRUE(anotherGets(kOther, LocationLock::WRITE_LOCK_MODE));
}

// A location has one lock file, in its own folder, however it is spelt:
// with or without its trailing backslash, in any letter case. Its sibling
// is another location.
TEST_F(LocationLockProcess, EverySpellingOfALocationMeetsOneLockFile) {
  const char* const spellings[] = {"C:\\Secondary\\vault1", kLocation, "c:\\SECONDARY\\Vault1"};
  const char sibling[] = "C:\\Secondary\\vault2";
  for (const char* held : spellings) {
    auto writer = holder(held, LocationLock::WRITE_LOCK_MODE);
    for (const char* asked : spellings) {
      EXPECT_FALSE(anotherGets(asked, LocationLock::READ_LOCK_MODE)) << held << " held, " << asked << " asked";
      EXPECT_FALSE(anotherGets(asked, LocationLock::WRITE_LOCK_MODE)) << held << " held, " << asked << " asked";
    }
    EXPECT_TRUE(anotherGets(sibling, LocationLock::WRITE_LOCK_MODE)) << held << " held";
    EXPECT_TRUE(anotherGets(kOther, LocationLock::READ_LOCK_MODE)) << held << " held";
    writer->go();
    EXPECT_EQ(0, writer->wait());
  }
  EXPECT_EQ(0, ::access((vault_test::root() + "/drives/c/Secondary/vault1/PFLOCK.DAT").c_str(), F_OK));
  EXPECT_NE(0, ::access((vault_test::root() + "/drives/c/Secondary/PFLOCK.DAT").c_str(), F_OK));

  // One object sees one location too: read asked in another spelling while
  // write is held does nothing.
  LocationLock lock("C:\\Secondary\\vault1", LocationLock::WRITE_LOCK_MODE, 0, 1);
  lock.lock(kLocation, LocationLock::READ_LOCK_MODE, 0, 1);
  EXPECT_EQ(LocationLock::WRITE_LOCK_MODE, lock.getMode());
  EXPECT_FALSE(anotherGets(kLocation, LocationLock::READ_LOCK_MODE));
}

TEST_F(LocationLockProcess, AKilledWriterFreesTheLocation) {
  auto writer = holder(kLocation, LocationLock::WRITE_LOCK_MODE);
  LocationLock reader;
  EXPECT_FALSE(reader.tryLock(kLocation, LocationLock::READ_LOCK_MODE));
  EXPECT_EQ(LocationLock::NO_LOCK, reader.getMode());
  writer->kill();
  EXPECT_EQ(-1, writer->wait());
  EXPECT_TRUE(reader.tryLock(kLocation, LocationLock::READ_LOCK_MODE));
  EXPECT_EQ(LocationLock::READ_LOCK_MODE, reader.getMode());
}

TEST_F(LocationLockProcess, AnUnreachableFolderWarnsOrFails) {
  const char missing[] = "C:\\Secondary\\absent\\vault9\\";
  LocationLock lock;
  const std::string log = captured([&] { lock.lockOrContinue(missing, LocationLock::READ_LOCK_MODE); });
  EXPECT_NE(std::string::npos,
            log.find(std::string("Failed to lock the pool system '") + missing + "' for reading.(3) Continue..."))
      << log;
  EXPECT_EQ(LocationLock::NO_LOCK, lock.getMode());
  lock.release();  // holds nothing: nothing to do
  EXPECT_EQ(LocationLock::NO_LOCK, lock.getMode());
  EXPECT_NE(std::string::npos,
            vault_test::raisedText([&] { lock.lock(missing, LocationLock::READ_LOCK_MODE, 0, 1); })
                .find("Failed to open C:\\Secondary\\absent\\vault9\\PFLOCK.DAT lock file for writing.(3)"));
  EXPECT_FALSE(lock.tryLock(missing, LocationLock::WRITE_LOCK_MODE));
  EXPECT_EQ(LocationLock::NO_LOCK, lock.getMode());
  EXPECT_TRUE(g_sleeps.empty() || g_sleeps == std::vector<DWORD>{0});
}

}  // namespace
