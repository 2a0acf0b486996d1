// The sorted large container over block records: its files by name, the
// spill and merge rules, and its order against GNU sort on the same
// records written as hexadecimal lines.

#include "pool/sorted_large_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "foundation/settings.h"
#include "pool/block_record.h"
#include "tests/support/file_contents.h"
#include "tests/support/raised_text.h"
#include "tests/support/run_program.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Pool::BlockRecord;
using Pool::PoolBlockRecord;
using Pool::VaultHash;
// The two orders differ in what counts as equivalent. Under the hash order, records with one hash
// tie whatever their addresses are, and the tie, unique and repeated-hash tests below build on
// that.
typedef SortedLargeContainer<PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash> ByHash;
typedef SortedLargeContainer<PoolBlockRecord, Pool::ComparePoolBlockRecordsByAddrress> ByAddress;

// The containers get this drive path while the checks read the host directory below, so both must
// name the same place. Chunk numbers go straight after the name, giving X.tmp1, X.tmp2 and so on.
const char kFinal[] = "C:\\Sort\\X.tmp";

std::string directory() { return vault_test::root() + "/drives/c/Sort"; }

// The names in the directory, sorted.
std::vector<std::string> filesLeft() {
  std::vector<std::string> names;
  // Directory iteration has no specified order, so the names are sorted before the tests compare
  // them with fixed lists.
  for (const auto& entry : std::filesystem::directory_iterator(directory())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

PoolBlockRecord record(unsigned hashByte, std::uint64_t file, std::uint64_t stream = 0, std::uint32_t block = 0) {
  PoolBlockRecord r;
  // The clear matters: a default-constructed hash ties with the merge's sentinel, which
  // TheLargestRecordCannotBeMerged uses on purpose. Setting the first byte decides the order and
  // lets tests read the value back from data()[0].
  r.first.clear();
  r.first.data()[0] = static_cast<unsigned char>(hashByte);
  r.first.data()[15] = static_cast<unsigned char>(hashByte);
  r.second = BlockRecord(file, stream, block);
  return r;
}

template <typename Container>
std::vector<PoolBlockRecord> contents(Container& container) {
  std::vector<PoolBlockRecord> out;
  // Each record is copied out because a file iterator's reference points at the one record it
  // holds, which the next read replaces. Before finalize this gives the buffer in whatever order
  // it stands.
  for (auto it = container.begin(); it != container.end(); ++it) out.push_back(*it);
  return out;
}

// "<hash> <file> <stream> <block>" in hexadecimal, fixed widths.
std::string line(const PoolBlockRecord& r, bool addressFirst = false) {
  char address[64];
  // Fixed widths with leading zeros make the byte order of the text equal to the numeric order of
  // the fields. The text takes 16 + 1 + 16 + 1 + 8 = 42 characters, so it fits the 64-byte array
  // with its terminator.
  std::snprintf(address, sizeof address, "%016llX %016llX %08X", static_cast<unsigned long long>(r.second.fileIndex),
                static_cast<unsigned long long>(r.second.streamIndex), r.second.blockIndex);
  const std::string hash = r.first;
  // The field the container sorts by has to lead the line, since sort compares whole lines from
  // the left.
  return addressFirst ? std::string(address) + " " + hash : hash + " " + address;
}

class SortedLargeContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(directory()); }

  template <typename Container>
  static void prepare(Container& container, std::uint32_t capacity) {
    // The name must be set before the first spill, which builds the chunk's name from it. The
    // capacity must come before reserve, which would otherwise allocate for the default of 500000
    // records.
    container.setFinalName(kFinal);
    container.setCapacity(capacity);
    container.reserve();
  }
};

TEST_F(SortedLargeContainerTest, NothingAddedWritesAFileOnlyWhenForced) {
  ByHash container;
  prepare(container, 4);
  // Nothing has spilled and force is off, so this only sorts the empty buffer. It leaves the
  // container unfinalised, which is why the forced call below can still produce a file.
  container.finalize(false);
  EXPECT_FALSE(container.finalized());
  EXPECT_TRUE(filesLeft().empty());
  EXPECT_TRUE(container.begin() == container.end());

  container.finalize(true);
  EXPECT_TRUE(container.finalized());
  EXPECT_EQ(std::vector<std::string>{"X.tmp"}, filesLeft());
  // The empty buffer was written as chunk 1 and renamed, so the result is the zero header block
  // alone.
  EXPECT_EQ(std::string(512, '\0'), vault_test::file_contents(directory() + "/X.tmp"));
  // With a record count of 0 the begin iterator stays at position -1, the same as the end
  // iterator.
  EXPECT_TRUE(container.begin() == container.end());
  EXPECT_TRUE(container.begin().isFileIterator());
}

TEST_F(SortedLargeContainerTest, RecordsThatFitStayInMemory) {
  ByHash container;
  prepare(container, 10);
  // Four records stay under the capacity of 10, so add does not sort. The order checked below
  // comes from the sort in finalize.
  for (unsigned h : {5u, 3u, 9u, 1u}) container.add(record(h, h));
  container.finalize(false);
  EXPECT_FALSE(container.finalized());
  EXPECT_TRUE(container.memoryOnly());
  EXPECT_TRUE(filesLeft().empty());
  std::vector<unsigned> order;
  for (const PoolBlockRecord& r : contents(container)) order.push_back(r.first.data()[0]);
  EXPECT_EQ((std::vector<unsigned>{1, 3, 5, 9}), order);
  EXPECT_FALSE(container.begin().isFileIterator());
}

TEST_F(SortedLargeContainerTest, CapacityPlusOneMergesTwoChunksIntoTheFinalFile) {
  ByAddress container;
  prepare(container, 3);
  // The third record fills the buffer, which goes out sorted as chunk 1 with files 2, 5, 7. File 1
  // stays in the buffer until finalize writes it as chunk 2, and the merge has to bring it to the
  // front.
  for (std::uint64_t file : {7u, 2u, 5u, 1u}) container.add(record(0, file));
  EXPECT_EQ(std::vector<std::string>{"C:\\Sort\\X.tmp1"}, container.chunkFiles());
  EXPECT_EQ(1u, container.bufferSize());
  container.finalize(false);
  EXPECT_EQ(std::vector<std::string>{"X.tmp"}, filesLeft());
  EXPECT_EQ(kFinal, container.currentName());
  EXPECT_EQ(4u, container.count());
  std::string file = vault_test::file_contents(directory() + "/X.tmp");
  // The header block plus four records of 40 bytes: 512 + 160 = 672.
  ASSERT_EQ(512u + 4 * 40, file.size());
  EXPECT_EQ(std::string(512, '\0'), file.substr(0, 512));
  // The second record: the hash, file 2 little-endian, zeros.
  const std::string second = file.substr(512 + 40, 40);
  EXPECT_EQ(std::string(16, '\0'), second.substr(0, 16));
  EXPECT_EQ(std::string("\x02\0\0\0\0\0\0\0", 8), second.substr(16, 8));
  EXPECT_EQ(std::string(16, '\0'), second.substr(24, 16));
  std::vector<std::uint64_t> order;
  for (const PoolBlockRecord& r : contents(container)) order.push_back(r.second.fileIndex);
  EXPECT_EQ((std::vector<std::uint64_t>{1, 2, 5, 7}), order);
}

TEST_F(SortedLargeContainerTest, TwentyOneChunksTakeTwoPasses) {
  // Only the container's own renames come through this override. The merge calls
  // FileBase::renameFile directly, so its renaming of a group with a single input is not recorded,
  // and one entry is expected for the whole run.
  struct Watched : ByHash {
    std::vector<std::pair<std::string, std::string>> renames;
    bool renameFile(const std::string& from, const std::string& to) override {
      renames.emplace_back(from, to);
      return ByHash::renameFile(from, to);
    }
  };
  // The thread reads the trace level with its first line.
  sys_setconfignum("LogTraceLevel", 1);
  const auto fill = [](Watched& container) {
    prepare(container, 2);
    // At capacity 2, 41 records give 20 full chunks and one record left over, which finalize
    // writes as chunk 21, one more than the fan-in. As 37 is odd, the products modulo 256 are
    // distinct for these values of i, so no hashes tie.
    for (unsigned i = 0; i < 41; ++i) container.add(record((i * 37) % 256, i));
  };
  Watched container;
  fill(container);
  EXPECT_EQ(20u, container.chunkFiles().size());
  // The second pass deletes its inputs, the first pass's outputs, once
  // merged, naming them in the trace.
  testing::internal::CaptureStdout();
  container.finalize(false);
  const std::string log = testing::internal::GetCapturedStdout();
  // The first pass merges chunks 1 to 20 into X.tmp1-0.tmp and renames the lone chunk 21 to
  // X.tmp21-1.tmp. The trailing space keeps the first name from matching the longer
  // X.tmp1-0.tmp-0.tmp, the second pass's output.
  for (const char* input : {"X.tmp1-0.tmp ", "X.tmp21-1.tmp "}) {
    EXPECT_NE(std::string::npos, log.find(std::string("Deleting file C:\\Sort\\") + input)) << input << log;
  }
  ASSERT_EQ(1u, container.renames.size());
  EXPECT_EQ("C:\\Sort\\X.tmp1-0.tmp-0.tmp", container.renames[0].first);
  EXPECT_EQ(kFinal, container.renames[0].second);
  EXPECT_EQ(std::vector<std::string>{"X.tmp"}, filesLeft());
  const std::vector<PoolBlockRecord> sorted = contents(container);
  ASSERT_EQ(41u, sorted.size());
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), Pool::ComparePoolBlockRecordsByHash()));
}

TEST_F(SortedLargeContainerTest, EqualHashesComeInChunkOrder) {
  ByHash container;
  prepare(container, 2);
  // The chunks become {5/1, 9/1}, {1/2, 5/2} and {5/3}, written as hash/file. Each holds a single
  // hash 5, so the unstable buffer sort has no influence and the order of the three is decided by
  // the merge's tie rule alone.
  container.add(record(5, 1));
  container.add(record(9, 1));
  container.add(record(5, 2));
  container.add(record(1, 2));
  container.add(record(5, 3));
  container.finalize(false);
  std::vector<std::pair<unsigned, std::uint64_t>> order;
  for (const PoolBlockRecord& r : contents(container)) order.emplace_back(r.first.data()[0], r.second.fileIndex);
  EXPECT_EQ((std::vector<std::pair<unsigned, std::uint64_t>>{{1, 2}, {5, 1}, {5, 2}, {5, 3}, {9, 1}}), order);
}

TEST_F(SortedLargeContainerTest, UniqueBuffersDropDuplicatesAndSpillOnlyWhenFourFifthsFull) {
  SortedLargeContainer<PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash> container(
      Pool::ComparePoolBlockRecordsByHash(), true);
  prepare(container, 10);
  // The tenth add fills the buffer and triggers the sort, which keeps one record each of hashes 0,
  // 1 and 2. The spill threshold is 10 * 80 / 100 = 8 records.
  for (unsigned i = 0; i < 10; ++i) container.add(record(i % 3, i));
  // Three left of ten: the buffer stays and fills on.
  EXPECT_TRUE(container.chunkFiles().empty());
  EXPECT_EQ(3u, container.count());
  EXPECT_EQ(3u, container.bufferSize());
  for (unsigned i = 3; i < 7; ++i) container.add(record(i, i));
  // Seven distinct and three repeats: seven of ten stay, under 80 %.
  for (unsigned i = 0; i < 3; ++i) container.add(record(i, 100 + i));
  EXPECT_TRUE(container.chunkFiles().empty());
  EXPECT_EQ(7u, container.bufferSize());
  container.add(record(7, 7));
  container.add(record(8, 8));
  container.add(record(8, 9));
  // Ten with one repeat: nine stay, at least 80 %, and go out as chunk 1.
  EXPECT_EQ(std::vector<std::string>{"C:\\Sort\\X.tmp1"}, container.chunkFiles());
  EXPECT_EQ(9u, container.count());
  // The spill emptied the buffer, so chunk 2 has no records and the merge just renames chunk 1.
  // Only the number of records is checked below, because the unstable sort leaves open which of
  // two equal hashes was kept.
  container.finalize(false);
  std::vector<std::uint64_t> files;
  for (const PoolBlockRecord& r : contents(container)) files.push_back(r.second.fileIndex);
  EXPECT_EQ(9u, files.size());
}

TEST_F(SortedLargeContainerTest, TheLargestRecordCannotBeMerged) {
  ByHash container;
  prepare(container, 2);
  container.add(record(1, 1));
  container.add(record(2, 2));
  // The hash is left as constructed, which does not compare below the codec's largest record. The
  // address set next makes no difference, as the comparator looks at the hash only.
  PoolBlockRecord invalid;
  invalid.second = BlockRecord(3, 0, 0);
  container.add(invalid);
  EXPECT_EQ(
      "Logical error detected while merging sorted files: data set contains invalid (smaller than smallest possible) "
      "value",
      vault_test::raisedText([&] { container.finalize(false); }));
  // The failed merge deleted its own output but left chunks 1 and 2 listed. Clearing removes them
  // and lets the same container be filled again.
  container.clear();
  EXPECT_TRUE(filesLeft().empty());

  // The same in a full chunk merged with the empty last one.
  container.add(record(1, 1));
  // The bad record sorts to the end of chunk 1. With chunk 2 empty the merge takes its rename
  // shortcut, which reads just the last record of the remaining input, so this covers the sentinel
  // check on that path.
  container.add(invalid);
  EXPECT_EQ(1u, container.chunkFiles().size());
  EXPECT_NE(std::string::npos,
            vault_test::raisedText([&] { container.finalize(false); }).find("Logical error detected while merging"));
  container.clear();
  EXPECT_TRUE(filesLeft().empty());
}

TEST_F(SortedLargeContainerTest, StaleFilesAreReplaced) {
  // Both stale files are longer than what replaces them, so the size of 552 bytes checked below
  // shows that none of the old content stays behind.
  vault_test::write_file(directory() + "/X.tmp1", std::string(5000, 'x'));
  vault_test::write_file(directory() + "/X.tmp", std::string(7000, 'y'));
  ByHash container;
  prepare(container, 2);
  container.add(record(2, 0));
  container.finalize(true);
  EXPECT_EQ(std::vector<std::string>{"X.tmp"}, filesLeft());
  EXPECT_EQ(512u + 40, vault_test::file_contents(directory() + "/X.tmp").size());
  EXPECT_EQ(1u, contents(container).size());
}

TEST_F(SortedLargeContainerTest, FailuresToRemoveOrRenameAreRaised) {
  // Overriding the two virtual file operations lets the test provoke each failure without needing
  // a real file system error.
  struct Refusing : ByHash {
    bool refuseRemove = false;
    bool removeFile(const std::string& name) override { return !refuseRemove && ByHash::removeFile(name); }
    bool renameFile(const std::string&, const std::string&) override { return false; }
  };
  Refusing container;
  prepare(container, 2);
  container.add(record(1, 1));
  container.refuseRemove = true;
  // The removal is refused before the chunk is opened, listed or emptied from the buffer. The
  // record is therefore still there for the second finalize.
  EXPECT_EQ("Failed to save vector to the file: C:\\Sort\\X.tmp1. See previous message for more details",
            vault_test::raisedText([&] { container.finalize(true); }));
  container.refuseRemove = false;
  EXPECT_EQ("Failed to rename file from C:\\Sort\\X.tmp1 to C:\\Sort\\X.tmp",
            vault_test::raisedText([&] { container.finalize(true); }));
  // By now the chunk is off the list, and only the current name, set before the failed rename,
  // still refers to it. Clear finds the file through that name, which needs removal to be allowed
  // again.
  container.clear();
  EXPECT_TRUE(filesLeft().empty());
}

TEST_F(SortedLargeContainerTest, ClearRemovesEverythingAndTheDestructorTheChunks) {
  {
    ByHash container;
    prepare(container, 2);
    // Five records at capacity 2 spill twice and leave one in the buffer.
    for (unsigned i = 0; i < 5; ++i) container.add(record(i, i));
    EXPECT_EQ(2u, container.chunkFiles().size());
    container.finalize(false);
    EXPECT_EQ(std::vector<std::string>{"X.tmp"}, filesLeft());
    container.clear();
    EXPECT_TRUE(filesLeft().empty());
    EXPECT_EQ(0u, container.count());
    EXPECT_FALSE(container.finalized());
    EXPECT_TRUE(container.memoryOnly());
    EXPECT_EQ(2u, container.capacity());
    EXPECT_EQ(kFinal, container.finalName());
    // Usable again after clear.
    container.add(record(4, 4));
    container.finalize(true);
    EXPECT_EQ(1u, contents(container).size());
  }
  // The destructor leaves the result file.
  EXPECT_EQ(std::vector<std::string>{"X.tmp"}, filesLeft());
  {
    ByHash container;
    prepare(container, 2);
    // The container goes out of scope without finalize, so its three chunks are still listed and
    // the destructor deletes them. The X.tmp of the block above belongs to no live container and
    // stays.
    for (unsigned i = 0; i < 6; ++i) container.add(record(i, i));
    EXPECT_EQ(3u, container.chunkFiles().size());
  }
  EXPECT_EQ(std::vector<std::string>{"X.tmp"}, filesLeft());
}

TEST_F(SortedLargeContainerTest, AnInterruptedMergeStopsAtTheNextRecordAndLeavesOnlyTheChunks) {
  ByHash container;
  prepare(container, 2);
  for (unsigned i = 0; i < 9; ++i) container.add(record(i, i));
  std::atomic<bool> interruptRequested{false};
  bool interrupted = false;
  boost::thread merger([&] {
    // A busy wait is used because it is no interruption point. A blocking Boost wait could take
    // the interruption itself, before finalize starts.
    while (!interruptRequested) {
    }
    try {
      container.finalize(false);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // The request is made before the flag is raised, so it is already pending when finalize begins
  // and the merge meets it ahead of its first record.
  merger.interrupt();
  interruptRequested = true;
  merger.join();
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(container.finalized());
  // Four chunks came from the adds and the fifth from finalize. The merge's partial output
  // X.tmp1-0.tmp is gone, while the inputs stay listed for clear.
  EXPECT_EQ((std::vector<std::string>{"X.tmp1", "X.tmp2", "X.tmp3", "X.tmp4", "X.tmp5"}), filesLeft());
  container.clear();
  EXPECT_TRUE(filesLeft().empty());
}

TEST_F(SortedLargeContainerTest, FileIteratorsComparePositionsAndNeverEqualBufferIterators) {
  ByHash container;
  prepare(container, 2);
  for (unsigned i = 0; i < 3; ++i) container.add(record(3 - i, i));
  container.finalize(false);
  ByHash::iterator first = container.begin();
  // Both iterators share the container's one open file. That works because each seeks to its own
  // position before it reads and then keeps its own copy of the record.
  ByHash::iterator second = container.begin();
  EXPECT_TRUE(first == second);
  EXPECT_EQ(1u, first->first.data()[0]);
  ++second;
  EXPECT_FALSE(first == second);
  EXPECT_EQ(2u, (*second).first.data()[0]);
  ++second;
  // The position goes from 1 to 2 and then, past the last of three records, to -1.
  ++second;
  EXPECT_TRUE(second == container.end());
  EXPECT_EQ("An attempt to dereference invalid input record container iterator",
            vault_test::raisedText([&] { (void)*second; }));
  // A default iterator also has position -1, but it is a buffer iterator, and the kind is compared
  // first.
  EXPECT_FALSE(ByHash::iterator() == container.end());
  EXPECT_TRUE(ByHash::iterator() == ByHash::iterator());
}

TEST_F(SortedLargeContainerTest, MergesOfNothingAndOfFanInOne) {
  EXPECT_EQ("Sanity check failed. There are no container files prior to merge", vault_test::raisedText([] {
              mergeSortedFiles<PoolBlockRecord>(std::vector<std::string>(), Pool::ComparePoolBlockRecordsByHash(),
                                                "tmp", false, 20);
            }));
  std::vector<std::string> files;
  for (unsigned i = 0; i < 3; ++i) {
    ByHash chunk;
    chunk.setFinalName(std::string(kFinal) + "-in" + std::to_string(i));
    // The default capacity holds this one record, so each file comes from the forced finalize. The
    // file outlives its container because the destructor leaves results in place.
    chunk.add(record(3 - i, i));
    chunk.finalize(true);
    files.push_back(chunk.finalName());
  }
  const std::string merged =
      mergeSortedFiles<PoolBlockRecord>(files, Pool::ComparePoolBlockRecordsByHash(), "out", false, 1);
  // A fan-in of 1 is raised to 2. The first pass merges in0 with in1 into X.tmp-in0-0.out and
  // renames in2 to X.tmp-in2-1.out, and the second pass merges those two, adding another -0.out to
  // the first name.
  EXPECT_EQ("C:\\Sort\\X.tmp-in0-0.out-0.out", merged);
  EXPECT_EQ(std::vector<std::string>{"X.tmp-in0-0.out-0.out"}, filesLeft());
}

TEST_F(SortedLargeContainerTest, UniqueMergesKeepTheEarliestOfEquivalentRecords) {
  std::vector<std::string> files;
  for (std::uint64_t file : {3u, 4u}) {
    ByHash chunk;
    chunk.setFinalName(std::string(kFinal) + "-in" + std::to_string(file));
    // Both files hold hashes 1, 4 and 6, so each hash meets its twin in the merge. The file index
    // tells which input a kept record came from.
    for (unsigned h : {1u, 4u, 6u}) chunk.add(record(h, file));
    chunk.finalize(true);
    files.push_back(chunk.finalName());
  }
  const std::string merged =
      mergeSortedFiles<PoolBlockRecord>(files, Pool::ComparePoolBlockRecordsByHash(), "tmp", true, 20);
  EXPECT_EQ("C:\\Sort\\X.tmp-in3-0.tmp", merged);
  SortedRecordFile<PoolBlockRecord> result;
  result.open(merged.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  std::vector<std::pair<unsigned, std::uint64_t>> kept;
  for (auto it = SortedRecordIterator<PoolBlockRecord>::inFile(result); it.position() >= 0; ++it) {
    kept.emplace_back(it->first.data()[0], it->second.fileIndex);
  }
  EXPECT_EQ((std::vector<std::pair<unsigned, std::uint64_t>>{{1, 3}, {4, 3}, {6, 3}}), kept);
}

// Counts of records are unsigned 32-bit: a file of 2^32 records is refused
// by the checked conversion, one of 2^32 - 1 is counted (sparse files).
TEST_F(SortedLargeContainerTest, RecordCountsOfFilesAreCheckedAgainst32Bits) {
  for (const std::uint64_t records : {std::uint64_t{0xFFFFFFFF}, std::uint64_t{1} << 32}) {
    vault_test::write_file(directory() + "/big.tmp", "");
    // Extending the empty file sets its length without writing data; 2^32 records of 40 bytes come
    // to 160 GiB, so the file system must support sparse files.
    std::filesystem::resize_file(directory() + "/big.tmp", 512 + records * 40);
    SortedRecordFile<PoolBlockRecord> file;
    file.open("C:\\Sort\\big.tmp", FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    const std::string raised = vault_test::raisedText([&] {
      // For 2^32 records the conversion throws here, so the two checks after it run only for the
      // smaller count.
      const auto it = SortedRecordIterator<PoolBlockRecord>::inFile(file);
      EXPECT_EQ(0xFFFFFFFFu, it.recordCount());
      EXPECT_EQ(0, it.position());
    });
    EXPECT_EQ(records > 0xFFFFFFFF ? "bad numeric conversion: positive overflow" : "", raised);
    file.close(false);
  }
}

// A few hundred thousand records through a small buffer (several merge
// passes) come out in the order GNU sort gives their hexadecimal lines.
TEST_F(SortedLargeContainerTest, OrderEqualsGnuSort) {
  // The fixed seed gives the generator the same sequence on each run.
  std::mt19937_64 random(75);
  std::vector<PoolBlockRecord> records;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    PoolBlockRecord r;
    // The first repeat comes at i = 9, when nine records exist, so the modulo by the list's size
    // does not divide by zero.
    if (i % 10 == 9) {
      r.first = records[random() % records.size()].first;  // a repeated hash
    } else {
      for (std::size_t b = 0; b < VaultHash::SIZE; ++b) r.first.data()[b] = static_cast<unsigned char>(random());
    }
    // The block index is the loop counter, so no two records are equal in full. The address order
    // therefore has no ties and can be compared line by line.
    r.second = BlockRecord(random() % 50, random() % 1000, i);
    records.push_back(r);
  }
  ByHash byHash;
  ByAddress byAddress;
  // 200000 records make 34 chunks here and 67 at the capacity of 3000 below. Both exceed the
  // fan-in of 20, so each container needs a second merge pass.
  prepare(byHash, 6000);  // large enough for the sort by first byte
  byAddress.setFinalName("C:\\Sort\\Y.tmp");
  byAddress.setCapacity(3000);
  for (const PoolBlockRecord& r : records) {
    byHash.add(r);
    byAddress.add(r);
  }
  byHash.finalize(false);
  byAddress.finalize(false);

  const auto gnuSort = [](const std::vector<std::string>& lines) {
    const std::string in = directory() + "/lines.txt";
    const std::string out = directory() + "/sorted.txt";
    {
      std::ofstream write(in);
      for (const std::string& l : lines) write << l << "\n";
    }
    // The C locale makes sort compare plain bytes; another locale could order the lines
    // differently.
    EXPECT_EQ(0, vault_test::runProgram({"/usr/bin/env", "LC_ALL=C", "sort", "-o", out.c_str(), in.c_str()}));
    std::vector<std::string> sorted;
    std::ifstream read(out);
    for (std::string l; std::getline(read, l);) sorted.push_back(l);
    return sorted;
  };
  std::vector<std::string> hashLines;
  std::vector<std::string> addressLines;
  for (const PoolBlockRecord& r : records) {
    hashLines.push_back(line(r));
    addressLines.push_back(line(r, true));
  }

  std::vector<std::string> ours;
  for (const PoolBlockRecord& r : contents(byAddress)) ours.push_back(line(r, true));
  EXPECT_TRUE(ours == gnuSort(addressLines));

  // Records of one hash come in no fixed order: the hashes' sequence must
  // match, and the records as a whole.
  std::vector<std::string> reference = gnuSort(hashLines);
  ours.clear();
  for (const PoolBlockRecord& r : contents(byHash)) ours.push_back(line(r));
  ASSERT_EQ(reference.size(), ours.size());
  bool hashesInOrder = true;
  for (std::size_t i = 0; i < ours.size() && hashesInOrder; ++i) {
    // The first 32 characters of a line are the hash, so differing addresses within one hash do
    // not count here.
    hashesInOrder = ours[i].compare(0, 32, reference[i], 0, 32) == 0;
  }
  EXPECT_TRUE(hashesInOrder);
  // Sorting whole lines removes the freedom among equal hashes, so the comparison then shows that
  // no record was lost, added or changed.
  std::sort(ours.begin(), ours.end());
  EXPECT_TRUE(ours == reference);
}

}  // namespace
