/*
 * Checks the stored form of locks against bytes assembled by hand, so that a mistake shared by
 * writing and reading cannot hide itself. The first tests work on memory buffers: layout, short
 * input, unknown types, refused modes, text, equality and hashing. The LockObjectFile fixture then
 * repeats the layout and failure checks through a real file handle. The helper fromBytes also
 * serves to build locks with modes that the constructors refuse.
 */
#include "pool/lock_object.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/file_api.h"
#include "storage_io/file_services.h"
#include "storage_io/volume_helpers.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace Pool::Locking;
using Bytes = std::vector<unsigned char>;

// The entry as the table lays it out, written here by hand.
Bytes entry(std::uint32_t mode, std::uint32_t type, bool withField = false, std::uint32_t field = 0) {
  Bytes out;
  for (std::uint32_t value : {mode, type}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
  if (withField) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(field >> (8 * i)));
  }
  return out;
}

// Applied to a reference to a polymorphic class, typeid gives the class of the actual object, not
// LockObject.
const std::type_info& classOf(const LockObject& lock) { return typeid(lock); }

// Expects the entry to be used up exactly, so trailing bytes in a test entry are reported too. The
// expectations do not stop the function, so the result can be null after a failure.
std::unique_ptr<LockObject> fromBytes(const Bytes& bytes) {
  std::unique_ptr<LockObject> lock;
  std::size_t used = 0;
  EXPECT_TRUE(LockObject::read(bytes.data(), bytes.size(), used, lock));
  EXPECT_EQ(bytes.size(), used);
  return lock;
}

TEST(LockObject, EntriesAreLaidOutFieldByField) {
  struct Case {
    std::unique_ptr<LockObject> lock;
    Bytes expected;
  };
  Case cases[] = {
      {std::make_unique<PoolSystemLock>(READ_LOCK), entry(0, 0)},
      {std::make_unique<PoolSystemLock>(), entry(1, 0)},
      {std::make_unique<SafesetLock>(7, WRITE_LOCK), entry(1, 1, true, 7)},
      {std::make_unique<SafesetLock>(0x01020304, APPEND_LOCK), entry(2, 1, true, 0x01020304)},
      {std::make_unique<PoolFileLock>(0xA1B2C3D4u, READ_LOCK), entry(0, 2, true, 0xA1B2C3D4u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock->toString());
    EXPECT_EQ(c.expected.size(), c.lock->size());
    // Longer than the longest entry of 12 bytes, so buffer[written] below exists, and filled with
    // a value that shows whether anything was written there.
    Bytes buffer(20, 0xEE);
    std::size_t written = 0;
    ASSERT_TRUE(c.lock->write(buffer.data(), buffer.size(), written));
    ASSERT_EQ(c.expected.size(), written);
    EXPECT_EQ(c.expected, Bytes(buffer.begin(), buffer.begin() + written));
    EXPECT_EQ(0xEE, buffer[written]);  // nothing past the entry

    std::unique_ptr<LockObject> back = fromBytes(c.expected);
    ASSERT_TRUE(back);
    // Equality covers mode, type and field; the class is compared separately after it.
    EXPECT_TRUE(*back == *c.lock);
    EXPECT_EQ(classOf(*c.lock), classOf(*back));
  }
}

TEST(LockObject, ShortBuffersStopAtTheLastWholeField) {
  const SafesetLock lock(9, READ_LOCK);
  const Bytes whole = entry(0, 1, true, 9);
  // Covers each length from 0 to 11, all too short for the 12-byte entry.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    // One byte more than the length passed on, so that data() points at real storage even for
    // length 0.
    Bytes buffer(length + 1);
    // Starts at a value no case can produce, which proves the count is set on failure as well.
    std::size_t written = 99;
    EXPECT_FALSE(lock.write(buffer.data(), length, written));
    // Integer division rounds down to whole fields: 3 gives 0, 7 gives 4 and 11 gives 8.
    EXPECT_EQ(length / 4 * 4, written);

    std::unique_ptr<LockObject> read;
    std::size_t used = 99;
    EXPECT_FALSE(LockObject::read(whole.data(), length, used, read));
    EXPECT_FALSE(read);
  }
  // A pool system entry needs 8 bytes only.
  std::unique_ptr<LockObject> system;
  std::size_t used = 0;
  const Bytes systemEntry = entry(0, 0);
  EXPECT_TRUE(LockObject::read(systemEntry.data(), 8, used, system));
  EXPECT_EQ(8u, used);
}

TEST(LockObject, UnknownTypesAreRefused) {
  // 3 is the first value past POOL_FILE_LOCK. The entry is otherwise complete, so the type alone
  // causes the refusal.
  const Bytes odd = entry(0, 3, true, 1);
  std::unique_ptr<LockObject> lock;
  std::size_t used = 0;
  EXPECT_EQ("Invalid lock object type.",
            vault_test::raisedText([&] { LockObject::read(odd.data(), odd.size(), used, lock); }));
}

TEST(LockObject, AppendLocksOnlyForSafesets) {
  EXPECT_EQ("APPEND_LOCK is not implemented for PoolSystem type",
            vault_test::raisedText([] { PoolSystemLock lock(APPEND_LOCK); }));
  const char* const fileText = "Append lock is not implemented for PoolFIleLock";
  EXPECT_EQ(fileText, vault_test::raisedText([] { PoolFileLock lock(0x10u, APPEND_LOCK); }));
  // Both name constructors delegate to the one taking a hash, so the same text is expected from
  // all three.
  EXPECT_EQ(fileText, vault_test::raisedText([] { PoolFileLock lock("pool.dat", APPEND_LOCK); }));
  EXPECT_EQ(fileText, vault_test::raisedText([] { PoolFileLock lock(std::string("pool.dat"), APPEND_LOCK); }));
  EXPECT_EQ(APPEND_LOCK, SafesetLock(3, APPEND_LOCK).getMode());
}

TEST(LockObject, TextForms) {
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {entry(0, 1, true, 7), "(SS# 7, R )"},
      {entry(5, 1, true, 7), "(SS# 7, R )"},  // any other mode reads as R
      {entry(2, 1, true, 12), "(SS# 12, A )"},
      {entry(1, 0), "(SYL, RW)"},
      {entry(0, 0), "(SYL, R )"},
      {entry(2, 0), "(SYL, A )"},  // only from a table
      {entry(1, 2, true, 0x1f), "(0x1f, RW)"},
      {entry(2, 2, true, 0xabc), "(0xabc, A )"},
  };
  // The locks are built from bytes because the constructors would refuse some of these modes.
  // toString returns a std::string, so the comparison is by content and not by pointer.
  for (const Case& c : cases) EXPECT_EQ(c.text, fromBytes(c.bytes)->toString());
}

TEST(LockObject, EqualityValidityAndCopies) {
  EXPECT_TRUE(SafesetLock(3, READ_LOCK) == SafesetLock(3, READ_LOCK));
  EXPECT_FALSE(SafesetLock(3, READ_LOCK) == SafesetLock(3, WRITE_LOCK));  // the mode counts
  EXPECT_FALSE(SafesetLock(3, READ_LOCK) == SafesetLock(4, READ_LOCK));
  // Number and hash are both 3 and the modes match, so only the kind of lock tells them apart.
  EXPECT_FALSE(SafesetLock(3, READ_LOCK) == PoolFileLock(3u, READ_LOCK));
  EXPECT_TRUE(PoolSystemLock(READ_LOCK) == PoolSystemLock(READ_LOCK));
  EXPECT_TRUE(PoolSystemLock(READ_LOCK) != PoolSystemLock(WRITE_LOCK));
  EXPECT_TRUE(PoolFileLock("a", WRITE_LOCK) == PoolFileLock(std::string("a"), WRITE_LOCK));

  EXPECT_TRUE(PoolSystemLock().valid());
  EXPECT_FALSE(SafesetLock(0, READ_LOCK).valid());
  EXPECT_TRUE(SafesetLock(1, READ_LOCK).valid());
  EXPECT_FALSE(PoolFileLock(0u, READ_LOCK).valid());
  EXPECT_TRUE(PoolFileLock(1u, READ_LOCK).valid());

  // Mode 5 is none of the named values; the copy has to keep it as it is and not turn it into
  // READ_LOCK.
  const std::unique_ptr<LockObject> fromTable = fromBytes(entry(5, 1, true, 44));
  const std::unique_ptr<LockObject> copy = LockObject::copy(*fromTable);
  EXPECT_EQ(typeid(SafesetLock), classOf(*copy));
  EXPECT_TRUE(*copy == *fromTable);
  EXPECT_EQ(5u, static_cast<std::uint32_t>(copy->getMode()));
  EXPECT_EQ(typeid(PoolFileLock), classOf(*LockObject::copy(PoolFileLock(8u, READ_LOCK))));
  EXPECT_EQ(typeid(PoolSystemLock), classOf(*LockObject::copy(PoolSystemLock(READ_LOCK))));
}

TEST(LockObject, NamesHashAsTheSystemHashesThem) {
  // Bytes above 0x7F count as negative, as in getHashCode.
  EXPECT_EQ(0xFFFFFFFFu, generateStringHashCode("\xff"));
  // 'a' is 97 and the byte 0x80 counts as -128, so the result is 3007 - 128 = 2879; taken as
  // unsigned it would be 3135.
  EXPECT_EQ(97u * 31u - 128u, generateStringHashCode("a\x80"));
  // None of the names holds a zero byte, so the C string and the std::string forms see the same
  // characters.
  for (const std::string name : {"\\\\srv\\Pool\\Fichier\xe9.dat", "\x80\x81\xfe\xff", "C:\\Pool\\0001.pool", ""}) {
    EXPECT_EQ(VaultUtilities::getHashCode(name.data(), static_cast<std::uint32_t>(name.size())),
              generateStringHashCode(name));
    EXPECT_EQ(generateStringHashCode(name), PoolFileLock(name, READ_LOCK).getFileNameHash());
    EXPECT_EQ(generateStringHashCode(name), PoolFileLock(name.c_str(), READ_LOCK).getFileNameHash());
  }
  EXPECT_NE(generateStringHashCode("POOL.DAT"), generateStringHashCode("pool.dat"));  // no change of case
}

// Supplies a small file on the test drive. Tests close their handles themselves.
class LockObjectFile : public ::testing::Test {
 protected:
  // Returns an open handle placed at the start of a file holding just the given content.
  // CREATE_ALWAYS empties what an earlier call left behind, and the share mode of 0 means the
  // handle must be closed before the file is opened again.
  FileServicesHandle create(const Bytes& content) {
    vault_test::make_dirs(vault_test::root() + "/drives/c/entries");
    FileServicesHandle file = services.__CreateFile("C:\\entries\\entry", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    EXPECT_NE(INVALID_HANDLE_VALUE, static_cast<HANDLE>(file));
    DWORD written = 0;
    if (!content.empty()) {
      EXPECT_TRUE(services.__WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    }
    // Writing leaves the file position after the content, where a read would find nothing.
    services.__SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    return file;
  }
  FileServices services;
};

TEST_F(LockObjectFile, EntriesRoundTripThroughAFile) {
  FileServicesHandle file = create({});
  // The handle converts to a LockFileFields for each call, and the file's own position carries on
  // from one entry to the next. The three entries take 12 + 12 + 8 = 32 bytes.
  PoolFileLock(0xCAFEu, WRITE_LOCK).write(file);
  SafesetLock(77, APPEND_LOCK).write(file);
  PoolSystemLock(READ_LOCK).write(file);
  services.__SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  Bytes stored(32);
  DWORD got = 0;
  ASSERT_TRUE(services.__ReadFile(file, stored.data(), 40, &got, nullptr));
  Bytes expected = entry(1, 2, true, 0xCAFE);
  for (const Bytes& more : {entry(2, 1, true, 77), entry(0, 0)})
    expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(expected, Bytes(stored.begin(), stored.begin() + got));

  services.__SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  // Nothing separates the entries, so each read must stop exactly at the end of its own for the
  // next one to succeed.
  EXPECT_TRUE(*LockObject::read(file) == PoolFileLock(0xCAFEu, WRITE_LOCK));
  EXPECT_TRUE(*LockObject::read(file) == SafesetLock(77, APPEND_LOCK));
  EXPECT_TRUE(*LockObject::read(file) == PoolSystemLock(READ_LOCK));
  services.__CloseHandle(file);
}

TEST_F(LockObjectFile, ShortFilesGiveEachText) {
  // Works on a copy of the entry; the lengths used are below 12, so it only shortens.
  auto cut = [](Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
  };
  struct Case {
    Bytes content;
    const char* text;
  } cases[] = {
      {cut(entry(1, 1, true, 5), 3), "Failed to read lock object access mode. Invalid pool lock file."},
      {cut(entry(1, 1, true, 5), 7), "Failed to read lock object type. Invalid pool lock file."},
      {entry(1, 3), "Invalid lock object type. Invalid pool lock file."},
      {cut(entry(1, 1, true, 5), 11), "Failed to read lock object safeset number."},
      {cut(entry(1, 2, true, 5), 11), "Failed to read file name hash for pool file lock. Invalid pool lock file."},
  };
  for (const Case& c : cases) {
    FileServicesHandle file = create(c.content);
    EXPECT_EQ(c.text, vault_test::raisedText([&] { LockObject::read(file); })) << c.content.size();
    services.__CloseHandle(file);
  }
}

TEST_F(LockObjectFile, AFailedWriteIsRaised) {
  // Only makes sure the file exists for OPEN_EXISTING. It is closed at once because it was opened
  // without sharing.
  FileServicesHandle made = create({});
  services.__CloseHandle(made);
  FileServicesHandle readOnly = services.__CreateFile("C:\\entries\\entry", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  // The mode is the first field put, so a handle without write access fails there and the later
  // texts are not reached.
  EXPECT_EQ("Failed to write lock object access mode.",
            vault_test::raisedText([&] { SafesetLock(1, READ_LOCK).write(readOnly); }));
  services.__CloseHandle(readOnly);
}

}  // namespace
