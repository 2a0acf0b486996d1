/*
 * Runs the process-wide cache settings against a fake database and a fake machine whose rows,
 * failure switch, clock and memory figures are plain statics that a test changes between calls. A
 * lookup asks the clock, reloads the rows through the fake factory when that is due, and picks
 * sizes by extension and memory load. The fixture installs the fakes before a test and destroys
 * the singleton afterwards, so that no table or load time is carried over. The last tests go on to
 * the cache objects and to files used through OsFile.
 */
#include "storage_io/read_file_cache_settings.h"

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "storage_io/no_file_cache.h"
#include "storage_io/os_file.h"
#include "storage_io/sequential_file_cache.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Sizes = std::pair<std::uint64_t, std::uint64_t>;

// The database as the cache settings see it: a table, a failure switch and
// a count of loads.
struct Database {
  // The values sit in function-local statics because the factory makes a new FakeApplication per
  // call, while the rows, the switch and the counter must be shared by those objects and the
  // tests.
  static std::vector<ReadFileCacheSetting>& table() {
    static std::vector<ReadFileCacheSetting> rows;
    return rows;
  }
  static bool& failing() {
    static bool value = false;
    return value;
  }
  static int& loads() {
    static int value = 0;
    return value;
  }
};

class FakeApplication : public DatabaseInterfaces::ApplicationInterface {
 public:
  void getFileCacheConfiguration(std::vector<ReadFileCacheSetting>& settings) override {
    // Counted before the failure is raised, so a load that fails counts too;
    // ReloadTimingAndFailures expects two failing lookups to give 2.
    ++Database::loads();
    if (Database::failing()) throw std::runtime_error("database not reachable");
    settings = Database::table();
  }
  void deleteGlobalSetting(const std::string&) override {}

 protected:
  DatabaseInterfaces::ConfigSourceType _getGlobalSetting(const std::string&, std::string& value,
                                                         const std::string& defaultValue) override {
    value = defaultValue;
    return DatabaseInterfaces::ConfigSourceDatabase;
  }
  void _updateGlobalSetting(const std::string&, const std::string&) override {}
};

class FakeFactory : public DatabaseInterfaces::VaultInfoFactory {
 public:
  DatabaseInterfaces::ApplicationInterface* createApplicationInterface() override { return new FakeApplication; }
  DatabaseInterfaces::AdministratorInterface* createAdministratorInterface() override { return nullptr; }
  DatabaseInterfaces::BillingCodeInterface* createBillingCodeInterface() override { return nullptr; }
  DatabaseInterfaces::ReplicationInterface* createReplicationInterface() override { return nullptr; }
  static DatabaseInterfaces::VaultInfoFactory* create() { return new FakeFactory; }
};

// The machine as the cache settings see it.
struct Machine {
  static DWORD& tick() {
    static DWORD value = 0;
    return value;
  }
  static DWORD& load() {
    static DWORD value = 0;
    return value;
  }
  static DWORD& availableMiB() {
    static DWORD value = 0;
    return value;
  }
};

ReadFileCacheSetting row(const char* type, std::uint64_t read, std::uint64_t write, std::int32_t minLoad,
                         std::int32_t maxLoad, bool relative = false) {
  ReadFileCacheSetting setting;
  setting.fileType = type;
  setting.readCacheSize = read;
  setting.writeCacheSize = write;
  // One flag marks both sizes of a row as relative, so the idx row below scales its read and its
  // write size together.
  setting.readSizeRelative = setting.writeSizeRelative = relative;
  setting.minMemoryLoad = minLoad;
  setting.maxMemoryLoad = maxLoad;
  return setting;
}

class ReadFileCacheSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Files");
    Database::table().clear();
    Database::failing() = false;
    Database::loads() = 0;
    Machine::tick() = 400000;  // past the first reload time
    Machine::load() = 40;
    // 4096 MiB is 4 GiB, so a relative size is multiplied by 4: the idx row's 1048576 and 2048
    // become 4194304 and 8192.
    Machine::availableMiB() = 4096;
    // The lambdas read the statics when they are called, so a test can change the tick or the load
    // without installing a new environment. The previous environment is returned and kept for
    // TearDown.
    saved_ = ReadFileCacheSettings::setEnvironment({[] { return Machine::tick(); },
                                                    [](DWORD& load, DWORD& available) {
                                                      load = Machine::load();
                                                      available = Machine::availableMiB();
                                                      return true;
                                                    }});
    DatabaseInterfaces::setFactoryCreator(&FakeFactory::create);
    enableReadFileCacheSettings();
  }
  void TearDown() override {
    ReadFileCacheSettings::setEnvironment(saved_);
    DatabaseInterfaces::setFactoryCreator(nullptr);
    enableReadFileCacheSettings();
    // The next instance() starts with an empty table and a last load time of 0, which the 300000
    // ms checks count from.
    ReadFileCacheSettings::destroy();
  }

  static ReadFileCacheSettings& settings() { return ReadFileCacheSettings::instance(); }
  // posix and windows name the same file: the support helpers take the path under the test root,
  // the code under test takes the drive path.
  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Files/" + name; }
  static std::string windows(const std::string& name) { return "C:\\Files\\" + name; }

  ReadFileCacheSettings::Environment saved_;
};

TEST_F(ReadFileCacheSettingsTest, DefaultSizesAndMemoryLoad) {
  EXPECT_EQ(Sizes(65536, 65536), settings().getCacheSizes(windows("a.dat")));
  Machine::load() = 95;
  EXPECT_EQ(Sizes(16384, 16384), settings().getCacheSizes(windows("a.dat")));
  Machine::load() = 90;
  EXPECT_EQ(Sizes(16384, 16384), settings().getCacheSizes(windows("a.dat")));
  EXPECT_EQ(512, settings().getSectorSize(windows("a.dat")));
  EXPECT_EQ(4096, settings().getSectorSize("\\\\nohost\\noshare\\a.dat"));  // unknown: the default
}

TEST_F(ReadFileCacheSettingsTest, TableRowsByTypeAndLoad) {
  // The rows stand unsorted and in mixed case, so the right answers below depend on the settings
  // ordering them by least load and comparing types without regard to case.
  Database::table() = {
      row("*", 1000, 2000, 95, 100),
      row("dat", 300, 400, 60, 100),
      row("DAT", 100, 200, 0, 50),
      row("idx", 1048576, 2048, 0, 100, true),
  };
  Machine::load() = 70;
  // "*" is sorted last and matches at any load; the first "dat" row in
  // ascending least load that covers 70 is the 60-100 one.
  EXPECT_EQ(Sizes(300, 400), settings().getCacheSizes(windows("x.Dat")));
  EXPECT_EQ(Sizes(1000, 2000), settings().getCacheSizes(windows("x.log")));
  Machine::load() = 30;
  EXPECT_EQ(Sizes(100, 200), settings().getCacheSizes(windows("x.dat")));
  // Relative sizes are bytes per GiB of available memory.
  EXPECT_EQ(Sizes(4194304, 8192), settings().getCacheSizes(windows("x.idx")));
  EXPECT_EQ(1, Database::loads());

  // Switched off, the table is not read and the defaults apply.
  disableReadFileCacheSettings();
  EXPECT_EQ(Sizes(65536, 65536), settings().getCacheSizes(windows("x.dat")));

  // A table without a "*" row leaves other types at the defaults.
  enableReadFileCacheSettings();
  Database::table() = {row("dat", 100, 200, 0, 50)};
  // 700001 is 300001 ms after the load at 400000, one more than the time a table is kept.
  Machine::tick() += 300001;
  // x.dat has a row, but its range 0-50 does not cover 70, and no "*" row is left to fall back on.
  Machine::load() = 70;
  EXPECT_EQ(Sizes(65536, 65536), settings().getCacheSizes(windows("x.dat")));
  EXPECT_EQ(2, Database::loads());
}

TEST_F(ReadFileCacheSettingsTest, ReloadTimingAndFailures) {
  Database::table() = {row("*", 1000, 2000, 0, 100)};
  Machine::tick() = 300000;  // nothing is loaded in the first 300000 ms
  EXPECT_EQ(Sizes(65536, 65536), settings().getCacheSizes(windows("a.dat")));
  EXPECT_EQ(0, Database::loads());

  // A failing database is asked again at every lookup.
  Machine::tick() = 300001;
  // A failed load leaves the last load time alone, so at the same tick the second lookup tries
  // again.
  Database::failing() = true;
  EXPECT_EQ(Sizes(65536, 65536), settings().getCacheSizes(windows("a.dat")));
  EXPECT_EQ(Sizes(65536, 65536), settings().getCacheSizes(windows("a.dat")));
  EXPECT_EQ(2, Database::loads());

  Database::failing() = false;
  EXPECT_EQ(Sizes(1000, 2000), settings().getCacheSizes(windows("a.dat")));
  EXPECT_EQ(3, Database::loads());
  // Loaded: kept for 300000 ms.
  Database::table() = {row("*", 7, 8, 0, 100)};
  // The load was at 300001, so 600001 is exactly 300000 later and the old row still answers; one
  // tick more makes the reload due.
  Machine::tick() += 300000;
  EXPECT_EQ(Sizes(1000, 2000), settings().getCacheSizes(windows("a.dat")));
  Machine::tick() += 1;
  EXPECT_EQ(Sizes(7, 8), settings().getCacheSizes(windows("a.dat")));
  EXPECT_EQ(4, Database::loads());
}

TEST_F(ReadFileCacheSettingsTest, CacheChoice) {
  vault_test::write_file(posix("ten.dat"), std::string(10000, 't'));
  vault_test::write_file(posix("empty.dat"), "");
  char buffer[16];

  OsFile tenFile(windows("ten.dat"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false);
  boost::shared_ptr<DataAccessInterface> cache =
      settings().createCache(tenFile, windows("ten.dat"), GENERIC_READ, FILE_SHARE_READ, 0);
  boost::shared_ptr<SequentialFileReadCache> read = boost::dynamic_pointer_cast<SequentialFileReadCache>(cache);
  ASSERT_TRUE(read);
  // The read has to come before getCacheSize, since the buffer gets its length at the first read.
  // 65536 is cut to the file's 10000 bytes, which take 19.5 sectors of 512, so 20 sectors or 10240
  // bytes.
  EXPECT_EQ(16u, read->readData(buffer, 16));
  EXPECT_EQ(10240u, read->getCacheSize());  // no larger than the file, in whole 512-byte sectors
  EXPECT_EQ(0u, read->keptTailSize());      // 1 % of 10240 is less than a sector

  OsFile emptyFile(windows("empty.dat"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false);
  read = boost::dynamic_pointer_cast<SequentialFileReadCache>(
      settings().createCache(emptyFile, windows("empty.dat"), GENERIC_READ, FILE_SHARE_READ, 0));
  ASSERT_TRUE(read);
  // The empty file cuts the cache size to 0, so the read goes straight to the file, gets 0 bytes
  // and no buffer is made.
  EXPECT_EQ(0u, read->readData(buffer, 16));
  EXPECT_EQ(0u, read->getCacheSize());

  // One handle serves the remaining calls, because createCache chooses by the access and share
  // mode it is passed and not by those the file was opened with.
  OsFile both(windows("both.dat"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS, 0,
              false);
  EXPECT_TRUE(boost::dynamic_pointer_cast<NoFileCache>(
      settings().createCache(both, windows("both.dat"), GENERIC_READ | GENERIC_WRITE, 0, 0)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<NoFileCache>(
      settings().createCache(both, windows("both.dat"), GENERIC_READ, FILE_SHARE_WRITE, 0)));

  boost::shared_ptr<SequentialFileWriteCache> write = boost::dynamic_pointer_cast<SequentialFileWriteCache>(
      settings().createCache(both, windows("both.dat"), GENERIC_WRITE, FILE_SHARE_READ, 0));
  ASSERT_TRUE(write);
  write->writeData("w", 1);
  EXPECT_EQ(32768u, write->getCacheSize());  // grown by half the cache size

  // Sizes of 0 from the table mean no cache.
  Database::table() = {row("*", 0, 0, 0, 100)};
  // Makes the reload due, as the empty table loaded at 400000 would otherwise still give the
  // default sizes.
  Machine::tick() += 300001;
  EXPECT_TRUE(boost::dynamic_pointer_cast<NoFileCache>(
      settings().createCache(both, windows("both.dat"), GENERIC_WRITE, FILE_SHARE_READ, 0)));
}

// Through OsFile: what was written through a cache is on disk when the file
// goes, and a lock by length starts at the logical position.
TEST_F(ReadFileCacheSettingsTest, OsFileWithCache) {
  {
    OsFile file(windows("out.dat"), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0, true);
    file.writeAll("0123456789", 10);
    EXPECT_EQ(10, file.tell64());
    EXPECT_EQ(10, file.getSize().QuadPart);
    EXPECT_EQ("", vault_test::file_contents(posix("out.dat")));  // still in the cache

    LARGE_INTEGER length;
    length.QuadPart = 5;
    // The locked range is bytes 10 to 14, counted from the logical position although the file on
    // disk is still empty. A range starting at the disk position would be 0 to 4 and clash with
    // the first lock of the other handle below; 12 to 16 overlaps the right one.
    file.lockRegion(length, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
    OsFile other(windows("out.dat"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, false);
    LARGE_INTEGER at;
    at.QuadPart = 0;
    other.lockRegion(at, length, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
    at.QuadPart = 12;
    EXPECT_THROW(other.lockRegion(at, length, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY), FileLockException);
  }
  EXPECT_EQ("0123456789", vault_test::file_contents(posix("out.dat")));
  OsFile in(windows("out.dat"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, true);
  char buffer[10];
  in.seek(static_cast<std::int64_t>(4), FILE_BEGIN);
  in.readAll(buffer, 6);
  EXPECT_EQ("456789", std::string(buffer, 6));
  EXPECT_EQ(10, in.tell64());
}

}  // namespace
