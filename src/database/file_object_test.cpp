/*
 * Checks how FileObject and ComputerFileObject are filled, hashed and compared. The hashing tests
 * write real files below the test root, hash them through their Windows names and compare the
 * result with a digest that OpenSSL computes in one call. The failure test also reads the log
 * output. The comparison tests need no files: they set name and hash directly and run each pair
 * through both record kinds.
 */
#include "database/file_object.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "database/computer_file_object.h"
#include "foundation/guid_gen.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

using DataObjects::ComputerFileObject;
using DataObjects::FileObject;
using Bytes = std::vector<unsigned char>;

// Must match the first line logged by computeFileHash word for word, because the tests search the
// output for it.
const char kFirstLine[] = "Error while trying to calculate replication hash for computer's file:";

std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
std::string windows(const std::string& name) { return "C:\\Data\\" + name; }

std::string content(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term breaks the pattern, which would otherwise repeat every 256 bytes. As 65536 is
  // a multiple of 256, all full blocks would then be alike, and a block read twice or out of order
  // would go unnoticed.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return bytes;
}

// Hashes the whole text in one call, independent of the block loop under test. The buffer has room
// for the largest digest and is then cut to the length reported, 16 for MD5.
Bytes referenceMd5(const std::string& bytes) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr));
  digest.resize(length);
  return digest;
}

// Runs `hash` and returns what it logged.
template <class F>
std::string logged(F hash) {
  // Relies on the log going to standard output in the test process.
  testing::internal::CaptureStdout();
  hash();
  return testing::internal::GetCapturedStdout();
}

TEST(FileObjectTest, DefaultsAndConstructorFields) {
  const FileObject empty;
  EXPECT_EQ("", empty.toString());
  EXPECT_EQ(GUIDGen::getNullGUID(), empty.guid);
  EXPECT_EQ(0xFFFF, empty.attributes);
  EXPECT_EQ(0u, static_cast<std::uint32_t>(empty.location));
  EXPECT_EQ(Bytes(16, 0), empty.hash);
  for (std::uint32_t value : empty.extraValues) EXPECT_EQ(0u, value);
  EXPECT_EQ("", empty.extraText);

  vault_test::write_file(posix("a.dat"), "abc");
  const FileObject unhashed(VFileName(windows("a.dat")), false, "guid", 7, FileObject::FILE_LOCATION(3));
  EXPECT_EQ(windows("a.dat"), unhashed.toString());
  EXPECT_EQ("guid", unhashed.guid);
  EXPECT_EQ(7, unhashed.attributes);
  EXPECT_EQ(3u, static_cast<std::uint32_t>(unhashed.location));
  // The file exists by now, so the zero bytes show that it is not hashed unless asked for.
  EXPECT_EQ(Bytes(16, 0), unhashed.hash);

  const FileObject hashed(VFileName(windows("a.dat")), true, "guid", 7, FileObject::FILE_LOCATION(3));
  EXPECT_EQ(referenceMd5("abc"), hashed.hash);

  const ComputerFileObject computer(VFileName(windows("a.dat")), 42, true);
  EXPECT_EQ(42u, computer.computerId);
  EXPECT_EQ(GUIDGen::getNullGUID(), computer.guid);
  EXPECT_EQ(0xFFFF, computer.attributes);
  EXPECT_EQ(referenceMd5("abc"), computer.hash);
  EXPECT_EQ(0u, ComputerFileObject().computerId);
}

TEST(FileObjectTest, HashMatchesOpenSslMd5AroundTheReadSize) {
  // The sizes lie around the 65536 byte block: 65535 ends with one short read, 65536 needs a
  // further read of 0 bytes, 65537 leaves 1 byte for the second read, and the last size takes
  // sixteen full blocks and 3 bytes.
  const std::size_t sizes[] = {1, 65535, 65536, 65537, (1u << 20) + 3};
  for (std::size_t size : sizes) {
    const std::string bytes = content(size);
    vault_test::write_file(posix("f.bin"), bytes);
    FileObject file(VFileName(windows("f.bin")), false, "", 0, FileObject::FILE_LOCATION(0));
    FileObject::computeFileHash(file);
    EXPECT_EQ(referenceMd5(bytes), file.hash) << size;
    ComputerFileObject computer(VFileName(windows("f.bin")), 1, false);
    ComputerFileObject::computeFileHash(computer);
    EXPECT_EQ(referenceMd5(bytes), computer.hash) << size;
  }
}

TEST(FileObjectTest, EmptyFileKeepsSixteenZeroBytes) {
  vault_test::write_file(posix("empty"), "");
  FileObject file(VFileName(windows("empty")), false, "", 0, FileObject::FILE_LOCATION(0));
  // Starts from bytes that are not zero, so the zeros found afterwards must come from the hashing.
  file.hash = Bytes(16, 0xAB);
  const std::string log = logged([&] { FileObject::computeFileHash(file); });
  EXPECT_EQ(std::string::npos, log.find(kFirstLine)) << log;
  EXPECT_EQ(Bytes(16, 0), file.hash);
}

// An unreadable file has no hash, so it can equal neither an empty file
// nor what the file held when it was last hashed.
TEST(FileObjectTest, UnreadableFileLeavesEmptyHashAndLogsTwoLines) {
  vault_test::make_dirs(posix("directory"));
  // Three full blocks and 5 bytes, so that the file takes several reads and one can fail after
  // hashing has begun.
  vault_test::write_file(posix("big.bin"), content(3 * 65536 + 5));
  struct Case {
    const char* what;
    const char* name;
    const char* failures;
  } cases[] = {
      {"missing file", "missing.bin", ""},
      {"directory", "directory", ""},
      {"read failing half-way", "big.bin", "ReadFile=1117+1@*big.bin"},
  };
  // Opening a directory is refused as access denied, which is retried.
  const vault_test::SkippedSleeps noWaits;
  for (const Case& c : cases) {
    if (*c.failures) vault_test::injectFileFailures(c.failures);
    FileObject file(VFileName(windows(c.name)), false, "", 0, FileObject::FILE_LOCATION(0));
    // A valid digest to begin with: if the failure left the old hash in place, the check for an
    // empty one would catch it.
    file.hash = referenceMd5("earlier content");
    const std::string log = logged([&] { FileObject::computeFileHash(file); });
    EXPECT_TRUE(file.hash.empty()) << c.what;
    const std::size_t first = log.find(kFirstLine);
    ASSERT_NE(std::string::npos, first) << c.what << log;
    // The search for the second message starts at the end of the first line, so the error mark and
    // the file name must both come after it.
    const std::size_t second = log.find('\n', first);
    ASSERT_NE(std::string::npos, second) << c.what << log;
    EXPECT_NE(std::string::npos, log.find("-E-", second)) << c.what << log;
    EXPECT_NE(std::string::npos, log.find(c.name, second)) << c.what << log;

    // Built without hashing, this object holds the 16 zero bytes that an empty file would get,
    // under the same name.
    FileObject empty(VFileName(windows(c.name)), false, "", 0, FileObject::FILE_LOCATION(0));
    EXPECT_FALSE(file == empty) << c.what;
  }
}

// A record of each kind with the name and hash given.
template <class Record>
Record named(const char* name, const Bytes& hash) {
  Record record;
  record.name = name;
  record.hash = hash;
  return record;
}

// A and B compared both ways as FileObjects and as ComputerFileObjects (of
// other computers, which plays no part).
struct Comparison {
  // In each array, index 0 is the result for FileObject and index 1 the one for
  // ComputerFileObject.
  bool equal[2];
  bool less[2];
  bool greater[2];
};

Comparison compare(const char* a, const Bytes& hashA, const char* b, const Bytes& hashB) {
  const FileObject fa = named<FileObject>(a, hashA), fb = named<FileObject>(b, hashB);
  ComputerFileObject ca = named<ComputerFileObject>(a, hashA), cb = named<ComputerFileObject>(b, hashB);
  ca.computerId = 1;
  cb.computerId = 2;
  // Equality is asked in both directions, so a comparison that holds one way only counts as not
  // equal.
  return {{fa == fb && fb == fa, ca == cb && cb == ca}, {fa < fb, ca < cb}, {fb < fa, cb < ca}};
}

// The last row sets an empty hash against 16 zero bytes, the difference between an unreadable file
// and an empty one.
TEST(FileObjectTest, EqualityIgnoresNameCaseAndComparesHashBytes) {
  struct Case {
    const char* a;
    Bytes hashA;
    const char* b;
    Bytes hashB;
    bool equal;
  } cases[] = {
      {"C:\\Data\\File.TXT", Bytes(16, 1), "c:\\data\\file.txt", Bytes(16, 1), true},
      {"C:\\Data\\File.TXT", Bytes(16, 1), "c:\\data\\file.txt", Bytes(16, 2), false},
      {"C:\\Data\\a", Bytes(16, 1), "C:\\Data\\b", Bytes(16, 1), false},
      {"C:\\Data\\a", Bytes(), "C:\\Data\\a", Bytes(16, 0), false},
  };
  for (const Case& c : cases) {
    const Comparison result = compare(c.a, c.hashA, c.b, c.hashB);
    for (int kind = 0; kind < 2; ++kind) EXPECT_EQ(c.equal, result.equal[kind]) << c.a << " " << c.b << " " << kind;
  }
}

// The row with 0x7F and 0x80 tells unsigned from signed order: as signed bytes 0x80 would be -128
// and come first. In the first two rows the hashes are ordered against the names, so that the name
// must decide.
TEST(FileObjectTest, OrdersByNameWithoutCaseThenUnsignedHashBytes) {
  struct Case {
    const char* what;
    const char* a;
    Bytes hashA;
    const char* b;
    Bytes hashB;
    bool less;  // else neither is less
  } cases[] = {
      {"name first", "C:\\A", Bytes(16, 9), "c:\\b", Bytes(16, 1), true},
      {"case ignored in names", "c:\\a", Bytes(16, 9), "C:\\B", Bytes(16, 1), true},
      {"hash bytes unsigned", "C:\\x", Bytes{0x7F}, "c:\\X", Bytes{0x80}, true},
      {"prefix first", "C:\\x", Bytes{1, 2}, "C:\\x", Bytes{1, 2, 0}, true},
      {"empty hash first", "C:\\x", Bytes(), "C:\\x", Bytes(16, 0), true},
      {"same name in other case, same hash", "C:\\Same", Bytes(16, 3), "c:\\same", Bytes(16, 3), false},
  };
  for (const Case& c : cases) {
    const Comparison result = compare(c.a, c.hashA, c.b, c.hashB);
    for (int kind = 0; kind < 2; ++kind) {
      EXPECT_EQ(c.less, result.less[kind]) << c.what << " " << kind;
      // No row may be greater; in the last row, where less is false too, this shows that the two
      // rank as equivalent.
      EXPECT_FALSE(result.greater[kind]) << c.what << " " << kind;
    }
  }
}

}  // namespace
