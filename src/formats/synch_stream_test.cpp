/*
 * Checks VSynchStream and VSynchSet::olderFileFormat against files built in a test folder. Most
 * tests assemble a file's bytes with OldWriter and pass them to the fixture's load, which writes
 * synch.dat, opens it through its Windows path and loads it into the shared map. They then compare
 * the journal and the entries, or the module and message of the error. The last test leaves the
 * stream out and asks only which format a folder's main and mirror files are in.
 */
#include "formats/synch_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>

#include "formats/synch_entry.h"
#include "formats/synch_set.h"
#include "foundation/error.h"
#include "tests/support/old_synch_writer.h"
#include "tests/support/vault_test_environment.h"

namespace {

using vault_test::OldWriter;

class SynchStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("")); }
  // The same folder that load opens as C:\Old\, spelt as the host path its files are written to.
  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Old/" + name; }

  // Loads synch.dat written with `bytes`; the error, if any, in `error`.
  void load(const std::string& bytes, std::uint32_t& journal, VaultUtilities::Error* error = nullptr) {
    vault_test::write_file(posix("synch.dat"), bytes);
    VSynchStream stream;
    stream.OpenBySafeset("C:\\Old\\", "synch.dat", VBinaryStream::READ);
    // The map owns this entry, so a Load that succeeds or fails has to take it out. That is why
    // the tests can expect exact sizes and an empty map.
    entries[99] = new VSynchEntry();  // left from before: replaced
    try {
      stream.Load(entries, journal);
    } catch (const VaultUtilities::Error& e) {
      // A test that passed no error expects success, so the exception goes on to gtest and fails
      // it.
      if (!error) throw;
      *error = e;
    }
    stream.Close();
  }
  // The map holds raw pointers, which its own destructor would not delete.
  void TearDown() override { VSynchStream::clearPtrMap(entries); }

  VSynchStream::EntryMap entries;
};

TEST_F(SynchStreamTest, VersionsOneToThree) {
  for (unsigned version = 1; version <= 3; ++version) {
    SCOPED_TRACE(version);
    OldWriter w;
    w.header(version, 17);
    w.entry(version, 4, "C:\\Vault\\T\\4");
    w.entry(version, 5, "C:\\Vault\\T\\5");
    w.entry(version, 4, "C:\\Vault\\T\\again");  // the first of a number stays
    w.u8(0xAA);
    w.u32(17);
    std::uint32_t journal = 0;
    load(w.bytes, journal);
    EXPECT_EQ(journal, 17u);
    // Three entries were written under two numbers, and the entry 99 left by load must be gone
    // too.
    ASSERT_EQ(entries.size(), 2u);
    const VSynchEntry& e = *entries.at(4);
    EXPECT_EQ(e.location.GetPath(), "C:\\Vault\\T\\4");
    EXPECT_EQ(e.synchcmp, 3u);
    EXPECT_EQ(e.serialNumber, version == 1 ? 1u : 104u);
    EXPECT_EQ(e.storageBytes.GetInt64(), 1004);
    // Before version 3 the other three sizes are expected to equal the storage size, 1004. Version
    // 3 has a value of its own for each: 2000, 300 and 40.
    EXPECT_EQ(e.originalBytes.GetInt64(), version == 3 ? 2000 : 1004);
    EXPECT_EQ(e.totalComprBytes.GetInt64(), version == 3 ? 300 : 1004);
    EXPECT_EQ(e.deltaComprBytes.GetInt64(), version == 3 ? 40 : 1004);
    EXPECT_EQ(e.peripheral, 0x10000u);
    EXPECT_EQ(e.backuptime.year, 2026);
    const std::uint32_t expected[6] = {1, 6, 8, 0, 0, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e.retopt[i], expected[i]) << i;
  }
}

TEST_F(SynchStreamTest, EndTagRightAfterTheHeaderStillReadsTheTrailer) {
  OldWriter w;
  w.header(2, 9);
  w.u8(0xAA);
  w.u32(9);
  std::uint32_t journal = 0;
  load(w.bytes, journal);
  EXPECT_EQ(journal, 9u);
  EXPECT_TRUE(entries.empty());

  OldWriter bad = w;
  // Takes off the trailer's four bytes, so that the 8 written next contradicts the 9 still in the
  // header.
  bad.bytes.resize(bad.bytes.size() - 4);
  bad.u32(8);
  VaultUtilities::Error error;
  load(bad.bytes, journal, &error);
  EXPECT_TRUE(error.matches(36, 4355));
  EXPECT_NE(error.getErrorMessage().find("synch.dat"), std::string::npos);
  EXPECT_TRUE(entries.empty());
}

TEST_F(SynchStreamTest, TrailerMismatchLeavesTheMapEmpty) {
  OldWriter w;
  w.header(3, 36);
  w.entry(3, 1, "C:\\a");
  w.u8(0xAA);
  // The header said 36. Entry 1 has been read by the time the trailer is compared, so Load must
  // drop what it already holds.
  w.u32(4355);
  std::uint32_t journal = 0;
  VaultUtilities::Error error;
  load(w.bytes, journal, &error);
  EXPECT_TRUE(error.matches(36, 4355));
  EXPECT_TRUE(entries.empty());
}

TEST_F(SynchStreamTest, EmptyAndVersionZeroFiles) {
  // Starts at 5 to show that an empty file sets the journal to 0 and does not just leave it alone.
  std::uint32_t journal = 5;
  load("", journal);
  EXPECT_EQ(journal, 0u);
  EXPECT_TRUE(entries.empty());

  // Not starting with FA: version 0, which must hold nothing.
  VaultUtilities::Error error;
  // AA would end the entries after a header. As the first byte it only makes the file one that is
  // not empty and does not start with FA.
  load(std::string("\xAA", 1), journal, &error);
  EXPECT_TRUE(error.matches(36, 4355));
  EXPECT_EQ(error.getErrorNumber(), 0u);
  EXPECT_TRUE(entries.empty());
}

TEST_F(SynchStreamTest, MalformedHeadersAndTags) {
  // The lengths are given because the zero bytes would otherwise end the strings early. Eight
  // bytes are a whole header (2 + 2 + 4), so the ninth in the last case is read as a tag.
  const std::string cases[] = {
      std::string("\xFA\xF4\x01\x00\x01\x00\x00\x00", 8),      // second byte
      std::string("\xFA\xF3\x04\x00\x01\x00\x00\x00", 8),      // version 4
      std::string("\xFA\xF3\x00\x00\x01\x00\x00\x00", 8),      // version 0 in a header
      std::string("\xFA\xF3\x01\x00\x01\x00\x00\x00\x42", 9),  // unknown tag
  };
  for (const std::string& bytes : cases) {
    std::uint32_t journal = 0;
    VaultUtilities::Error error;
    load(bytes, journal, &error);
    EXPECT_TRUE(error.matches(36, 4355)) << error.what();
    EXPECT_TRUE(entries.empty());
  }
  // A file cut inside an entry fails as a read error of the stream.
  OldWriter w;
  w.header(3, 1);
  w.entry(3, 1, "C:\\a");
  // Nothing was written after the entry, so the three bytes lost are its own.
  w.bytes.resize(w.bytes.size() - 3);
  std::uint32_t journal = 0;
  VaultUtilities::Error error;
  load(w.bytes, journal, &error);
  EXPECT_TRUE(error.matches(55, 4151)) << error.what();
  EXPECT_TRUE(entries.empty());
}

TEST_F(SynchStreamTest, NameSpaceSixGainsVmsOnItsVolume) {
  OldWriter w;
  w.header(3, 1);
  // The last argument writes the location in name space 6. Loading is expected to turn it into
  // name space 8 with the volume DKA0_VMS, and the path then gains a backslash after the colon.
  w.entry(3, 1, "DKA0:[VAULT.T1]SAVE.DAT;3", 6);
  w.u8(0xAA);
  w.u32(1);
  std::uint32_t journal = 0;
  load(w.bytes, journal);
  ASSERT_EQ(entries.size(), 1u);
  VFileName location = entries.at(1)->location;
  EXPECT_EQ(location.GetNameSpace(), 8);
  EXPECT_EQ(location.GetPart(6), "DKA0_VMS");
  EXPECT_EQ(location.GetPart(10), "");
  EXPECT_EQ(location.GetPath(), "DKA0_VMS:\\[VAULT.T1]SAVE.DAT;3");
}

TEST_F(SynchStreamTest, LocationOf512CharactersIsRefused) {
  for (std::size_t length : {511u, 512u}) {
    OldWriter w;
    w.header(3, 1);
    // The drive prefix is three characters, so 508 or 509 letters bring the path to 511, the
    // longest accepted, or 512.
    w.entry(3, 1, "C:\\" + std::string(length - 3, 'x'));
    w.u8(0xAA);
    w.u32(1);
    std::uint32_t journal = 0;
    VaultUtilities::Error error;
    load(w.bytes, journal, &error);
    if (length == 511) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries.at(1)->location.GetPath().size(), 511u);
    } else {
      EXPECT_TRUE(error.matches(36, 4355));
      EXPECT_NE(error.getErrorMessage().find("synch.dat"), std::string::npos) << error.what();
      // The entry loaded in the 511 pass was still in the map, so this also shows that a refused
      // file clears earlier results.
      EXPECT_TRUE(entries.empty());
    }
  }
}

TEST_F(SynchStreamTest, FileFormatDetection) {
  const std::string dir = "C:\\Old";
  EXPECT_FALSE(VSynchSet::olderFileFormat(dir));  // neither file
  vault_test::write_file(posix("synch.mir"), std::string("\xFA\xF3\x01\x00", 4));
  EXPECT_TRUE(VSynchSet::olderFileFormat(dir));  // only the mirror decides
  vault_test::write_file(posix("synch.dat"), std::string("\xEE\xDB\xDE\xAD", 4));
  EXPECT_FALSE(VSynchSet::olderFileFormat(dir));  // the main comes first
  vault_test::write_file(posix("synch.dat"), std::string("\x01\x02\x03\x04", 4));
  EXPECT_TRUE(VSynchSet::olderFileFormat(dir));  // a damaged main gives way to its mirror
  ::unlink(posix("synch.mir").c_str());
  // With the mirror gone nothing can stand in for the damaged main file, so its own error comes
  // out. The bytes 01 02 03 04 read as a little-endian number give 04030201, and the trailing
  // backslash passed in is not doubled in the message.
  try {
    VSynchSet::olderFileFormat(dir + "\\");
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Unexpected file signature 04030201, file 'C:\\Old\\synch.dat'");
  }
  // An empty file is too short to hold a signature, which is told apart from a wrong one.
  vault_test::write_file(posix("synch.dat"), "");
  try {
    VSynchSet::olderFileFormat(dir);
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Could not read signature, file 'C:\\Old\\synch.dat'");
  }
}

}  // namespace
