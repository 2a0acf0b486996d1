// The safeset block reader over the stand-in engine's safeset reader, loaded
// by name from the stand-in directory: the lists it builds and their files
// beside the task's files, and the blocks it hands back.

#include "pool/storage_blocks_reader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "foundation/settings.h"
#include "platform/file_system.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/standins/drumlet/drumlet_safeset_reader.h"
#include "tests/support/raised_text.h"
#include "tests/support/selector_fixture.h"

namespace {

using Pool::BlockRecord;
using Pool::PoolBlockRecord;
using Pool::StorageBlocksReader;
using Pool::StreamDataBlock;
using Pool::VaultHash;

// The stand-in engine's exports, bound once.
struct Engine {
  // RTLD_NOW resolves the library's symbols at load, and RTLD_LOCAL keeps them out of the global
  // scope. When the load fails the pointers stay null, which SetUp checks before anything is
  // called through them. The handle is never closed, so the pointers and the engine's objects stay
  // usable until the process ends.
  Engine() {
    library = ::dlopen((vault_test::standin_dir() + "/libDrumlet.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    // dlsym returns an untyped address, so the member types must be kept in step with the exported
    // functions by hand.
    open = reinterpret_cast<decltype(open)>(::dlsym(library, "DrumletOpenSafesetReader"));
    taken = reinterpret_cast<decltype(taken)>(::dlsym(library, "DrumletReaderCallsTaken"));
    reset = reinterpret_cast<decltype(reset)>(::dlsym(library, "DrumletResetReaderCalls"));
  }
  void* library = nullptr;
  Pool::SafesetReader* (*open)(const char*, const DrumletReaderOptions*) = nullptr;
  void (*taken)(DrumletReaderCalls*) = nullptr;
  void (*reset)() = nullptr;
};

// The static is built on the first call, so the library is opened once and its counters are shared
// by the tests of a process.
Engine& engine() {
  static Engine loaded;
  return loaded;
}

// A snapshot of the counters; a test that wants the numbers of one phase calls engine().reset()
// before it.
DrumletReaderCalls calls() {
  DrumletReaderCalls now;
  engine().taken(&now);
  return now;
}

// The same directory as "D:\Pool\", the one online location that SetUp registers, seen below the
// test root.
const char kLists[] = "/drives/d/Pool";

// The names of the lists' files left in the task's directory.
std::vector<std::string> listFiles() {
  std::vector<std::string> names;
  // The iterator throws when the directory doesn't exist and lists in no set order, hence the sort
  // below.
  for (const auto& entry : std::filesystem::directory_iterator(vault_test::root() + kLists)) {
    const std::string name = entry.path().filename();
    // The first 8 characters decide, so chunk files and finished lists are both caught whatever
    // numbers they carry.
    if (name.compare(0, 8, "safeset-") == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A stored digest as the reader shows hashes: upper-case text.
std::string hashText(const drumlet::Block& block) {
  // The high half of each byte comes first and zeros are kept: 0x0A gives "0A".
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : block.digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

class StorageBlocksReaderTest : public vault_test::SelectorFixture {
 protected:
  void SetUp() override {
    SelectorFixture::SetUp();
    // A fatal failure here keeps the test body from running with null engine pointers.
    ASSERT_NE(nullptr, engine().open) << ::dlerror();
    engine().reset();
    ASSERT_TRUE(platform::set_disk_space_override("D:\\", 10 * vault_test::kGiB, 100 * vault_test::kGiB));
    vault_test::StoragePolicyDatabase::onlineLocations().clear();
    vault_test::StoragePolicyDatabase::addOnline("D:\\Pool\\");
    task.id = 5;
    task.name = "Daily";
    task.standalone = true;
    pool = vault_test::root() + "/pool";
    vault_test::make_dirs(pool);
  }
  void TearDown() override {
    vault_test::StoragePolicyDatabase::onlineLocations().clear();
    SelectorFixture::TearDown();
  }

  // Pool files "a.pf" and "b.pf" with these blocks (safeset 1 unless
  // noted), each block's data its text.
  void writePool(const std::vector<std::vector<std::string>>& files) {
    // Builds the files in index order, so a.pf is file 0 and b.pf is file 1 in the reader's
    // addresses and messages. Calling it again writes the files and the index anew, which some
    // tests use to change the pool under way.
    drumlet::PoolIndex index;
    index.taskGuid = "{task}";
    for (std::size_t f = 0; f < files.size(); ++f) {
      std::vector<drumlet::Block> blocks;
      // The text "other" is reserved: it goes to safeset 2, which the readers opened here don't
      // list.
      for (const std::string& data : files[f]) blocks.push_back(drumlet::makeBlock(data == "other" ? 2 : 1, data));
      const std::string name = std::string(1, static_cast<char>('a' + f)) + ".pf";
      drumlet::writePoolFile(pool + "/" + name, blocks);
      index.files.push_back(name);
    }
    drumlet::writeIndex(pool, index);
  }

  // A safeset of 0 counts as not set and becomes 1. The returned pointer owns the raw object that
  // the engine hands out.
  boost::shared_ptr<Pool::SafesetReader> safesetReader(DrumletReaderOptions options = DrumletReaderOptions()) {
    if (options.safeset == 0) options.safeset = 1;
    return boost::shared_ptr<Pool::SafesetReader>(engine().open(pool.c_str(), &options));
  }

  // Must be called before the reader is constructed, as its lists already have their capacity
  // then.
  static void setCapacity(unsigned entries) { sys_setconfignum("DedupMinEntriesInVector", entries); }

  static std::vector<PoolBlockRecord> allBlocks(StorageBlocksReader& reader) {
    std::vector<PoolBlockRecord> out;
    for (auto it = reader.allBlocks().begin(); it != reader.allBlocks().end(); ++it) out.push_back(*it);
    return out;
  }

  // Every block handed out: file, stream, block and data.
  static std::vector<std::string> handedOut(StorageBlocksReader& reader) {
    // Takes blocks until getNext returns false, so the reader's range is used up afterwards.
    std::vector<std::string> out;
    StreamDataBlock block;
    while (reader.getNext(block)) out.push_back(block.data->bytes);
    return out;
  }

  DataObjects::TaskDataObject task;
  std::string pool;
};

TEST_F(StorageBlocksReaderTest, NoBlocksOrOnlyEmptyHashesWriteNothing) {
  // First a pool without a single block of safeset 1, in one file of another safeset and one empty
  // file; the second pass has safeset 1 blocks, but only with empty hashes.
  writePool({{"other"}, {}});
  for (const char* kind : {"no blocks", "only empty hashes"}) {
    if (std::string(kind) == "only empty hashes") writePool({{"", "other", ""}, {""}});
    StorageBlocksReader reader(task, safesetReader(), 1, 2);
    reader.loadSafesetBlocks();
    EXPECT_EQ(0u, reader.allBlocks().count()) << kind;
    // With nothing to list, loading leaves the list unfinalised and creates no file, and getNext
    // has no range to walk.
    EXPECT_FALSE(reader.allBlocks().finalized()) << kind;
    EXPECT_TRUE(listFiles().empty()) << kind;
    StreamDataBlock block;
    EXPECT_FALSE(reader.getNext(block)) << kind;
  }
}

TEST_F(StorageBlocksReaderTest, ASettingUnderTwoGivesTwoAndIsTracedAsRead) {
  for (unsigned entries : {0u, 1u}) {
    setCapacity(entries);
    StorageBlocksReader reader(task, safesetReader(), 1, 2);
    EXPECT_EQ(2u, reader.allBlocks().capacity());
    EXPECT_EQ(2u, reader.requiredBlocks().capacity());
    // The buffer may be larger than the capacity, but never smaller.
    EXPECT_LE(2u, reader.allBlocks().bufferCapacity());
    // The two numbers given to the constructor become part of the file name, which keeps the lists
    // of different readers apart.
    EXPECT_EQ("D:\\Pool\\safeset-1-2-all-blocks-info.tmp", reader.allBlocks().finalName());
    EXPECT_EQ("D:\\Pool\\safeset-1-2-required-blocks-info.tmp", reader.requiredBlocks().finalName());
  }
  const std::vector<std::string> lines = linesAfterBanner(batutil_GetLogName());
  // The log must show the setting as read, 0 or 1, and not the 2 that is used in its place.
  for (const char* text : {"DedupMinEntriesInVector:0", "DedupMinEntriesInVector:1"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    })) << text;
  }
  setCapacity(500000);
  StorageBlocksReader reader(task, safesetReader(), 7, 8);
  EXPECT_EQ(500000u, reader.allBlocks().capacity());
}

TEST_F(StorageBlocksReaderTest, ExactlyCapacityBlocksSpillAsOneChunkAndMergeWithAnEmptyOne) {
  // Four blocks fill the buffer exactly, the boundary at which the list goes to a file.
  setCapacity(4);
  writePool({{"d", "b", "c", "a"}});
  StorageBlocksReader reader(task, safesetReader(), 3, 4);
  reader.loadSafesetBlocks();
  EXPECT_TRUE(reader.allBlocks().finalized());
  // Only the merged list is left; the chunk files it was made from are gone.
  EXPECT_EQ(std::vector<std::string>{"safeset-3-4-all-blocks-info.tmp"}, listFiles());
  const std::vector<PoolBlockRecord> all = allBlocks(reader);
  ASSERT_EQ(4u, all.size());
  // The list is ordered by hash, not by the order in which the blocks were written.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), Pool::ComparePoolBlockRecordsByHash()));
  for (const PoolBlockRecord& r : all) EXPECT_EQ(0u, r.second.fileIndex);
}

TEST_F(StorageBlocksReaderTest, HashesOfOtherSizesAndStreamsTooLongAreRefused) {
  writePool({{"x", "y"}});
  DrumletReaderOptions options;
  options.hashBytes = 20;
  StorageBlocksReader wide(task, safesetReader(options), 1, 2);
  EXPECT_EQ("Block hash size is not compatible with VautlHash @ File 0 , Stream 0 , Block 0 [ size = 20 ]",
            vault_test::raisedText([&] { wide.loadSafesetBlocks(); }));

  // Back to an accepted size, so that the hash check can't fail ahead of the count check.
  options.hashBytes = 16;
  // 4294967296 is one more than a 32-bit number can hold. The pool has just two blocks, so the
  // refusal rests on the reported count. The shift needs the 64-bit type, as shifting an int by 32
  // is undefined.
  options.reportedBlocks = std::uint64_t{1} << 32;
  StorageBlocksReader longer(task, safesetReader(options), 1, 2);
  EXPECT_EQ("Too many blocks for 32-bit block numbers @ File 0 , Stream 0 [ count = 4294967296 ]",
            vault_test::raisedText([&] { longer.loadSafesetBlocks(); }));
}

TEST_F(StorageBlocksReaderTest, RequiredBlocksComeBackInAddressOrderThroughFewEngineObjects) {
  setCapacity(2);  // both lists spill to files
  // Streams of two blocks: file 0 has streams 0 (p, q) and 1 (r); file 1
  // has stream 0 (s, t) and 1 (u); the safeset-2 block is not listed.
  writePool({{"p", "q", "other", "r"}, {"s", "t", "u"}});
  DrumletReaderOptions options;
  options.blocksPerStream = 2;
  StorageBlocksReader reader(task, safesetReader(options), 1, 2);
  // Set before loading, since loading passes it on to each stream it opens: four streams give
  // validateOff 4.
  reader.setDoValidatePoolBlocks(false);
  reader.loadSafesetBlocks();
  EXPECT_EQ(6u, reader.allBlocks().count());
  DrumletReaderCalls after = calls();
  // Listing reads the info of each block once, for the 6 blocks of safeset 1.
  EXPECT_EQ(6, after.infoReads);
  EXPECT_EQ(4, after.validateOff);
  EXPECT_EQ(0, after.validateOn);
  // Clears the call counts for the second phase, but not the live objects: the safeset reader
  // opened earlier is still counted at the end.
  engine().reset();

  // The engine wants every block but "t", as the hash order lists them.
  for (auto it = reader.allBlocks().begin(); it != reader.allBlocks().end(); ++it) {
    // The address of "t": file 1, stream 0, block 1.
    if (!(it->second.fileIndex == 1 && it->second.streamIndex == 0 && it->second.blockIndex == 1)) {
      reader.addRequiredBlock(*it);
    }
  }
  // Turns the hash-ordered additions into address order and makes them the range for getNext,
  // without a call to setRange.
  reader.finalizeRequiredBlocks();
  EXPECT_EQ((std::vector<std::string>{"safeset-1-2-all-blocks-info.tmp", "safeset-1-2-required-blocks-info.tmp"}),
            listFiles());
  EXPECT_EQ((std::vector<std::string>{"p", "q", "r", "s", "u"}), handedOut(reader));
  after = calls();
  // Address order keeps neighbours together, so each file and stream is opened once. In hash order
  // the reader could jump back and forth and open them again.
  EXPECT_EQ(2, after.files);    // file 0 for p, q and r; file 1 for s and u
  EXPECT_EQ(4, after.streams);  // (0,0) (0,1) (1,0) (1,1)
  // "t" was not required and is not read.
  EXPECT_EQ(5, after.blockReads);
  EXPECT_EQ(4, after.validateOff);
  // The range is done: the file and stream are let go.
  EXPECT_EQ(1, after.liveObjects);  // the safeset reader alone
}

TEST_F(StorageBlocksReaderTest, AChangedBlockStopsTheIterationWithBothHashes) {
  writePool({{"first", "second", ""}});
  StorageBlocksReader reader(task, safesetReader(), 1, 2);
  reader.loadSafesetBlocks();
  for (auto it = reader.allBlocks().begin(); it != reader.allBlocks().end(); ++it) reader.addRequiredBlock(*it);
  // Loading leaves out blocks with empty hashes, so the record for the third block, at file 0,
  // stream 0, block 2, is made by hand.
  PoolBlockRecord emptyBlock;
  emptyBlock.first.clear();
  emptyBlock.second = BlockRecord(0, 0, 2);
  reader.addRequiredBlock(emptyBlock);
  reader.finalizeRequiredBlocks();

  const drumlet::Block before = drumlet::makeBlock(1, "second");
  const drumlet::Block after = drumlet::makeBlock(1, "changed");
  // Written after the lists were built: they still hold the hash of "second", while the engine now
  // returns that of "changed".
  drumlet::writePoolFile(pool + "/a.pf", {drumlet::makeBlock(1, "first"), after, drumlet::makeBlock(1, "")});
  StreamDataBlock block;
  ASSERT_TRUE(reader.getNext(block));
  EXPECT_EQ("first", block.data->bytes);
  // The listed hash comes first, the one read back second.
  const std::string expected = "Block hashes are different @ File 0 , Stream 0 , Block 1 [ " + hashText(before) +
                               " != " + hashText(after) + " ]";
  EXPECT_EQ(expected, vault_test::raisedText([&] { reader.getNext(block); }));
  // The position stays on the failing block.
  EXPECT_EQ(expected, vault_test::raisedText([&] { reader.getNext(block); }));

  // With the old content restored, the same position succeeds and the iteration goes on from
  // there.
  drumlet::writePoolFile(pool + "/a.pf", {drumlet::makeBlock(1, "first"), before, drumlet::makeBlock(1, "")});
  ASSERT_TRUE(reader.getNext(block));
  EXPECT_EQ("second", block.data->bytes);
  // An empty listed hash is refused in its own right, with no comparison of two hashes in the
  // message.
  EXPECT_EQ("Block hash is empty @ File 0 , Stream 0 , Block 2",
            vault_test::raisedText([&] { reader.getNext(block); }));
}

// Hands out the engine's objects, but readBlock gives every hash a 17th byte.
class LongerHashes : public Pool::SafesetReader {
 public:
  explicit LongerHashes(boost::shared_ptr<Pool::SafesetReader> engine) : engine_(engine) {}
  boost::shared_ptr<Pool::SafesetFile> getFile(std::uint64_t file) override {
    // Files and streams are wrapped in turn, as the change has to happen in the stream's
    // readBlock.
    return boost::make_shared<File>(engine_->getFile(file));
  }
  std::uint64_t getFileCount() override { return engine_->getFileCount(); }

 private:
  class Stream : public Pool::SafesetStream {
   public:
    explicit Stream(boost::shared_ptr<Pool::SafesetStream> engine) : engine_(engine) {}
    void readBlock(std::uint64_t block, StreamDataBlock& out) override {
      engine_->readBlock(block, out);
      // The first 16 bytes stay as they were, so the hash differs in length alone.
      out.hash.push_back(0);
    }
    // Passed on unchanged: loading goes through this call and refuses hashes of another size, so
    // the test would stop before any block was read back.
    void readBlockInfo(std::uint64_t block, StreamDataBlock& out) override { engine_->readBlockInfo(block, out); }
    std::uint64_t getBlockCount() override { return engine_->getBlockCount(); }
    void setValidate(bool validate) override { engine_->setValidate(validate); }

   private:
    boost::shared_ptr<Pool::SafesetStream> engine_;
  };
  class File : public Pool::SafesetFile {
   public:
    explicit File(boost::shared_ptr<Pool::SafesetFile> engine) : engine_(engine) {}
    boost::shared_ptr<Pool::SafesetStream> getStream(std::uint64_t stream) override {
      return boost::make_shared<Stream>(engine_->getStream(stream));
    }
    std::uint64_t getStreamCount() override { return engine_->getStreamCount(); }

   private:
    boost::shared_ptr<Pool::SafesetFile> engine_;
  };

  boost::shared_ptr<Pool::SafesetReader> engine_;
};

TEST_F(StorageBlocksReaderTest, AHashOfAnotherLengthReadBackDiffers) {
  writePool({{"only"}});
  StorageBlocksReader reader(task, boost::make_shared<LongerHashes>(safesetReader()), 1, 2);
  reader.loadSafesetBlocks();
  // The all-blocks list serves as the range directly, with no required list built.
  reader.setRange(reader.allBlocks().begin(), reader.allBlocks().end());
  const std::string listed = hashText(drumlet::makeBlock(1, "only"));
  StreamDataBlock block;
  // The added zero byte shows as the trailing "00"; a comparison of only the listed 16 bytes would
  // miss it.
  EXPECT_EQ("Block hashes are different @ File 0 , Stream 0 , Block 0 [ " + listed + " != " + listed + "00 ]",
            vault_test::raisedText([&] { reader.getNext(block); }));
}

TEST_F(StorageBlocksReaderTest, TheRangeCanBeAnyPartOfEitherList) {
  writePool({{"a", "b", "c"}});
  StorageBlocksReader reader(task, safesetReader(), 1, 2);
  reader.loadSafesetBlocks();
  StreamDataBlock block;
  EXPECT_FALSE(reader.getNext(block));  // no range set yet
  // The all-blocks list, in memory, from its second record on.
  StorageBlocksReader::Position from = reader.allBlocks().begin();
  // Skips the first record in hash order. Which block that is depends on the digests, so the test
  // checks how many come back, not which.
  ++from;
  reader.setRange(from, reader.allBlocks().end());
  EXPECT_EQ(2u, handedOut(reader).size());
  EXPECT_FALSE(reader.getNext(block));
}

TEST_F(StorageBlocksReaderTest, TemporaryFilesAreGoneAfterDestruction) {
  // Seven blocks against a capacity of 2 force both lists out to files.
  setCapacity(2);
  writePool({{"1", "2", "3", "4", "5"}, {"6", "7"}});
  {
    StorageBlocksReader reader(task, safesetReader(), 9, 9);
    reader.loadSafesetBlocks();
    for (auto it = reader.allBlocks().begin(); it != reader.allBlocks().end(); ++it) reader.addRequiredBlock(*it);
    // Left spilled but not finalised: chunk files only.
    EXPECT_FALSE(reader.requiredBlocks().chunkFiles().empty());
    EXPECT_FALSE(listFiles().empty());
  }
  // The reader was destroyed at the closing brace, and with it went the finished list as well as
  // the unmerged chunks.
  EXPECT_TRUE(listFiles().empty());
  // The reader held the last reference to the safeset reader, so that is gone too.
  EXPECT_EQ(0, calls().liveObjects);
}

}  // namespace
