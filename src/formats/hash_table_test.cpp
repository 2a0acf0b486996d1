#include "formats/hash_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/error.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
std::string path(const std::string& name) { return "C:\\Data\\" + name; }

class Probe : public VHashTableCAT {
 public:
  // `denseMost`: the most slots the table may take in memory; 0 reaches it
  // in its file's layout, as a table past the bound is.
  explicit Probe(std::size_t denseMost = kDenseMost) { denseMost_ = denseMost; }
  using VHashTable::HashString;
  using VHashTable::InMemory;
  using VHashTable::kCacheBytes;
  using VHashTable::kDenseMost;
  using VHashTable::MapHashKeyToAddress;
  std::uint32_t slots() const { return SlotCount(); }
};

// A key of 64 letters whose hash is `target`. The hash is affine over
// GF(2) in the choice of letter at each position, so a basis of the
// positions' differences reaches any target.
std::string keyWithHash(const Probe& table, std::uint32_t target, char a = 'a', char b = 'b') {
  const std::size_t n = 64;
  const std::string base(n, a);
  const std::uint32_t h0 = table.HashString(base.c_str());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> basis;  // vector, positions used
  for (std::size_t i = 0; i < n; ++i) {
    std::string flipped = base;
    flipped[i] = b;
    std::uint32_t v = table.HashString(flipped.c_str()) ^ h0;
    std::uint64_t mask = std::uint64_t{1} << i;
    for (const auto& row : basis) {
      if ((v ^ row.first) < v) {
        v ^= row.first;
        mask ^= row.second;
      }
    }
    if (v) basis.emplace_back(v, mask);
    std::sort(basis.begin(), basis.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  }
  std::uint32_t want = target ^ h0;
  std::uint64_t mask = 0;
  for (const auto& row : basis) {
    if ((want ^ row.first) < want) {
      want ^= row.first;
      mask ^= row.second;
    }
  }
  if (want != 0) return a == 'y' ? std::string() : keyWithHash(table, target, static_cast<char>(a + 1), static_cast<char>(b + 1));
  std::string key = base;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask >> i & 1) key[i] = b;
  }
  return key;
}

// `n` keys "C:\<prefix><i>\" whose probes start at slot `slot`.
std::vector<std::string> keysAt(const Probe& table, std::uint32_t slot, std::size_t n, const std::string& prefix) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < n && i < 1000000; ++i) {
    std::string key = "C:\\" + prefix + std::to_string(i) + "\\";
    if (table.MapHashKeyToAddress(table.StoredHash(key.c_str())) == slot * 8) keys.push_back(key);
  }
  return keys;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = w << 8 | static_cast<unsigned char>(bytes[at + i]);
  return w;
}

// Probes the bytes of a table's file as its format says, for `key` whose
// records' offsets `keyAt` tells: from the slot the hash maps to, slot
// after slot towards the end, without wrapping. The address of the key's
// slot (`found`) or of the empty slot that ends the probe; a probe that
// runs past the end of the file throws std::out_of_range.
std::size_t probeFile(const std::string& bytes, const Probe& table, const std::string& key,
                      const std::map<std::uint32_t, std::string>& keyAt, bool& found) {
  const std::uint32_t h = table.StoredHash(key.c_str());
  found = false;
  for (std::size_t at = table.MapHashKeyToAddress(h);; at += 8) {
    if (at + 4 > bytes.size()) throw std::out_of_range("probe past the end of the file");
    const std::uint32_t k = le32(bytes, at);
    if (k == 0) return at;
    const auto record = keyAt.find(le32(bytes, at + 4));
    if (k == h && record != keyAt.end() && record->second == key) {
      found = true;
      return at;
    }
  }
}

// Update over the bytes of a table's file as its format says: the slot of
// the key gets the value, or the empty slot that ends the probe gets the
// key (the file grows when that slot ends past it).
int updateFile(std::string& bytes, const Probe& table, const std::string& key, std::uint32_t value,
               const std::map<std::uint32_t, std::string>& keyAt) {
  bool found = false;
  const std::size_t at = probeFile(bytes, table, key, keyAt, found);
  if (bytes.size() < at + 8) bytes.resize(at + 8);
  const std::uint32_t words[2] = {table.StoredHash(key.c_str()), value};
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < 4; ++i) bytes[at + 4 * w + i] = static_cast<char>(words[w] >> (8 * i));
  }
  return found ? 1 : 0;
}

// The filled slots of a table's file, as "slot: hash value".
std::vector<std::string> filledSlots(const std::string& bytes) {
  std::vector<std::string> slots;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    if (le32(bytes, at) == 0) continue;
    slots.push_back(std::to_string(at / 8) + ": " + std::to_string(le32(bytes, at)) + " " +
                    std::to_string(le32(bytes, at + 4)));
  }
  return slots;
}

class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix(""));
    data.Open(path("data.bin").c_str(), VBinaryStream::UPDATE);
  }

  // Appends an Index1-like record (a 4-byte word, then the key) and
  // returns its offset.
  std::uint32_t addKey(const std::string& key) {
    data.MoveCurFilePosEND();
    std::int64_t at = 0;
    data.GetCurFilePos(at);
    data.WriteInt32(0xFFFFFFFFu);
    data.WriteString(key);
    return static_cast<std::uint32_t>(at);
  }

  // Three rounds of updates of `keys` (the second in reverse order), each
  // made over `table` and over `expected`, the bytes of its file as its
  // format says, with the same new record of the key: the answers agree
  // and the value replaced is the one stored before. `keyAt` gets the
  // records' keys, `latest` each key's last value; `after(i)` runs after
  // the first round's update of keys[i].
  template <class After>
  void updateBoth(Probe& table, std::string& expected, const std::vector<std::string>& keys,
                  std::map<std::uint32_t, std::string>& keyAt, std::map<std::string, std::uint32_t>& latest,
                  After after) {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[round == 1 ? keys.size() - 1 - i : i];
        const std::uint32_t value = addKey(key);
        keyAt[value] = key;
        std::uint32_t previous = 0;
        ASSERT_EQ(round ? 1 : 0, table.Update(key.c_str(), value, previous, data)) << round << " " << key;
        if (round) {
          EXPECT_EQ(latest[key], previous) << key;
        }
        latest[key] = value;
        EXPECT_EQ(round ? 1 : 0, updateFile(expected, table, key, value, keyAt)) << key;
        if (round == 0) after(i);
      }
    }
  }

  VBinaryStream data;
};

// Cases run with the table held densely, in its file's layout, and held
// densely until it passes a bound of 16 slots (8 keys), where it moves
// into its file.
class HashTableLayoutTest : public HashTableTest, public ::testing::WithParamInterface<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(AllForms, HashTableLayoutTest, ::testing::Values(Probe::kDenseMost, 0, 16),
                         [](const auto& info) -> std::string {
                           if (info.param == 0) return "FileLayout";
                           return info.param == Probe::kDenseMost ? "Dense" : "MovesToItsFile";
                         });

// The hash of a key of known length, which works its bytes side by side,
// is the byte-by-byte hash: for short and long keys (past 32 bytes the
// turns wrap), all byte values, and the keys whose hashes are stored as
// other values (0 and all ones).
TEST_F(HashTableTest, HashOfAKnownLengthIsTheHash) {
  Probe table;
  std::vector<std::string> keys = {"", "a", "C:\\dir\\", std::string(31, 'x'), std::string(33, 'y'),
                                   std::string(200, 'z')};
  std::string every;
  for (int c = 1; c < 256; ++c) every.push_back(static_cast<char>(c));
  keys.push_back(every);
  for (const std::uint32_t target : {0u, 0xFFFFFFFFu, 0x12345678u}) keys.push_back(keyWithHash(table, target));
  for (const std::string& key : keys) {
    EXPECT_EQ(table.StoredHash(key.c_str()), table.StoredHash(key.c_str(), key.size())) << key;
  }
  EXPECT_EQ(1u, table.StoredHash(keys[keys.size() - 3].c_str(), 64));
  EXPECT_EQ(0xFFFFFFFEu, table.StoredHash(keys[keys.size() - 2].c_str(), 64));
}

// A cleared table has no keys and takes them anew, in the same file; a
// table not open cannot be cleared.
TEST_P(HashTableLayoutTest, ClearedTableStartsEmptyInItsFile) {
  Probe table(GetParam());
  EXPECT_FALSE(table.Clear());
  table.Create(path("clear.tmp").c_str(), 8, 10, 0.1f);
  struct stat before {};
  ASSERT_EQ(0, ::stat(posix("clear.tmp").c_str(), &before));
  const std::uint32_t at = addKey("C:\\kept\\") + 4;  // the key itself
  std::uint32_t value = at;
  EXPECT_EQ(0, table.Hash("C:\\kept\\", data, value, 1));
  EXPECT_EQ(1, table.Hash("C:\\kept\\", data, value, 0));
  ASSERT_TRUE(table.Clear());
  EXPECT_EQ(0, table.Hash("C:\\kept\\", data, value, 0));
  value = at;
  EXPECT_EQ(0, table.Hash("C:\\kept\\", data, value, 1));
  EXPECT_EQ(1, table.Hash("C:\\kept\\", data, value, 0));
  EXPECT_EQ(at, value);
  struct stat after {};
  ASSERT_EQ(0, ::stat(posix("clear.tmp").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_size, after.st_size);
}

TEST_F(HashTableTest, SizeOfOneKeyTable) {
  Probe table;
  table.Create(path("one.tmp").c_str(), 8, 1, 0.1f);
  struct stat st {};
  ASSERT_EQ(0, ::stat(posix("one.tmp").c_str(), &st));
  EXPECT_EQ(88, st.st_size);
  table.Close(1);
  EXPECT_NE(0, ::stat(posix("one.tmp").c_str(), &st));
}

// Whether a table is held in memory is decided by the memory it takes
// there (a power of two of slots at least twice its keys, within the bound),
// not by its file's size: a table whose file passes the page cache's bound
// is held in memory up to the bound, past which its file is used, and both
// find what they were given.
TEST_F(HashTableTest, HeldInMemoryUpToTheBoundOfItsOwnSize) {
  ASSERT_EQ(std::size_t{1} << 23, Probe::kDenseMost);
  const struct {
    int keys;
    bool inMemory;
  } cases[] = {
      {1, true},
      {1677721, true},   // the last whose file fits the page cache
      {1677722, true},   // its file does not
      {2000000, true},   // a file of 160 MB
      {4194304, true},   // half of the bound
      {4194305, false},  // past it
  };
  for (const auto& c : cases) {
    Probe table;
    table.Create(path("sized.tmp").c_str(), 8, c.keys, 0.1f);
    struct stat st {};
    ASSERT_EQ(0, ::stat(posix("sized.tmp").c_str(), &st));
    if (c.keys > 1677721) {
      EXPECT_GT(static_cast<std::uint64_t>(st.st_size), Probe::kCacheBytes) << c.keys;
    }
    EXPECT_EQ(c.inMemory, table.InMemory()) << c.keys;
    std::map<std::string, std::uint32_t> offsets;
    for (const char* key : {"C:\\a\\", "C:\\a\\b\\", "D:\\"}) {
      std::uint32_t previous = 0;
      offsets[key] = addKey(key);
      EXPECT_EQ(0, table.Update(key, offsets[key], previous, data)) << c.keys << " " << key;
    }
    for (const auto& [key, value] : offsets) {
      std::uint32_t previous = 0;
      EXPECT_EQ(1, table.Update(key.c_str(), value + 1, previous, data)) << c.keys << " " << key;
      EXPECT_EQ(value, previous) << c.keys << " " << key;
    }
  }
}

// A table held in memory that outgrows its bound moves into its file and
// goes on there: the file is laid out as the same updates made over the
// file lay it out, keys already in keep being found, and new keys are
// added.
TEST_F(HashTableTest, ATableOutgrowingItsBoundGoesOnInItsFile) {
  Probe table(32);  // up to 16 keys in memory
  table.Create(path("moved.tmp").c_str(), 8, 16, 0.1f);
  ASSERT_TRUE(table.InMemory());
  std::string expected = vault_test::file_contents(posix("moved.tmp"));
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back("C:\\moved" + std::to_string(i) + "\\");
  std::map<std::uint32_t, std::string> keyAt;
  std::map<std::string, std::uint32_t> latest;
  updateBoth(table, expected, keys, keyAt, latest, [&](std::size_t i) { EXPECT_EQ(i < 16, table.InMemory()) << i; });
  std::uint32_t value = 0;
  EXPECT_EQ(0, table.Hash("C:\\absent\\", data, value, 0));
  table.Close(0);
  const std::string bytes = vault_test::file_contents(posix("moved.tmp"));
  EXPECT_EQ(filledSlots(expected), filledSlots(bytes));
  EXPECT_TRUE(expected == bytes);
  ::unlink(posix("moved.tmp").c_str());
}

TEST_F(HashTableTest, LargeTableIsSparseAndDeletedWithTheObject) {
  {
    Probe table;
    table.Create(path("big.tmp").c_str(), 8, 200000, 0.1f);
    struct stat st {};
    ASSERT_EQ(0, ::stat(posix("big.tmp").c_str(), &st));
    // 0.1f is a little above 0.1: the area is 80 x 200000 - 1 bytes.
    EXPECT_EQ(80 * 200000 - 1 + 8 + 1, st.st_size);
    EXPECT_LT(st.st_blocks * 512, st.st_size / 100);
  }
  struct stat st {};
  EXPECT_NE(0, ::stat(posix("big.tmp").c_str(), &st));
}

TEST_P(HashTableLayoutTest, AgreesWithAMapModel) {
  Probe table(GetParam());
  const int count = 400;
  table.Create(path("model.tmp").c_str(), 8, count, 0.1f);
  std::vector<std::string> keys;
  // Colliding keys, the empty key and keys hashing to 0 and all ones.
  const std::uint32_t shared = table.HashString("C:\\shared\\");
  keys.push_back("C:\\shared\\");
  for (std::uint32_t target : {shared, shared, 0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 1u, 0xFFFFFFFEu}) {
    std::string key = keyWithHash(table, target, static_cast<char>('a' + keys.size() % 3),
                                  static_cast<char>('m' + keys.size() % 5));
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(target, table.HashString(key.c_str()));
    keys.push_back(key);
  }
  keys.push_back("");
  std::mt19937 random(7);
  while (keys.size() < static_cast<std::size_t>(count)) keys.push_back("D:\\dir" + std::to_string(random()) + "\\");

  std::unordered_map<std::string, std::uint32_t> model;
  std::map<std::string, std::uint32_t> offsets;
  for (const std::string& key : keys) {
    if (offsets.count(key)) continue;
    offsets[key] = addKey(key);
  }
  for (int round = 0; round < 3; ++round) {
    for (const std::string& key : keys) {
      const std::uint32_t value = offsets[key];
      std::uint32_t previous = 0;
      const int present = table.Update(key.c_str(), value, previous, data);
      ASSERT_EQ(model.count(key) ? 1 : 0, present) << key;
      if (present) {
        EXPECT_EQ(model[key], previous) << key;
      }
      model[key] = value;
    }
  }
  std::uint32_t value = 0;
  EXPECT_EQ(0, table.Hash("E:\\absent\\", data, value, 0));
}

TEST_P(HashTableLayoutTest, HashFindsKeysAtTheirOffsetsAndInsertsOnce) {
  Probe table(GetParam());
  table.Create(path("plain.tmp").c_str(), 8, 10, 0.1f);
  // Hash compares the key at the value's offset itself.
  data.MoveCurFilePosEND();
  std::int64_t at = 0;
  data.GetCurFilePos(at);
  data.WriteString("alpha");
  std::uint32_t value = static_cast<std::uint32_t>(at);
  EXPECT_EQ(0, table.Hash("alpha", data, value, 1));
  std::uint32_t found = 99;
  EXPECT_EQ(1, table.Hash("alpha", data, found, 0));
  EXPECT_EQ(value, found);
  EXPECT_EQ(1, table.Hash("alpha", data, value, 1));
  // The data stream's position is kept.
  std::int64_t now = 0;
  data.GetCurFilePos(now);
  EXPECT_EQ(at + 6, now);
}

// A probe goes on into the slot after the slot area, which the file holds,
// and wraps to the first slot where it would run past the end of the file.
// A reader of the kept file that does not wrap finds the keys before the
// end and runs past the end for the others, as a table that did not wrap
// would have failed to take them.
TEST_P(HashTableLayoutTest, ProbeWrapsAtTheEndAndAFullTableFails) {
  Probe table(GetParam());
  table.Create(path("wrap.tmp").c_str(), 8, 1, 0.1f);
  const std::uint32_t slots = table.slots();  // 79 bytes of area and the 8 after them: 11 slots
  ASSERT_EQ(11u, slots);
  // Keys that all map to the last slot of the area.
  const std::vector<std::string> keys = keysAt(table, slots - 2, slots + 1, "k");
  ASSERT_EQ(slots + 1, keys.size());
  std::map<std::uint32_t, std::string> keyAt;
  for (std::uint32_t i = 0; i < slots; ++i) {
    std::uint32_t previous = 0;
    const std::uint32_t at = addKey(keys[i]);
    keyAt[at] = keys[i];
    EXPECT_EQ(0, table.Update(keys[i].c_str(), at, previous, data)) << i;
  }
  for (std::uint32_t i = 0; i < slots; ++i) {
    std::uint32_t previous = 0;
    const std::uint32_t again = addKey(keys[i]);
    keyAt[again] = keys[i];
    EXPECT_EQ(1, table.Update(keys[i].c_str(), again, previous, data)) << i;
  }
  std::uint32_t previous = 0;
  try {
    table.Update(keys[slots].c_str(), addKey(keys[slots]), previous, data);
    ADD_FAILURE() << "a full table took a key";
  } catch (const VaultUtilities::Error& error) {
    EXPECT_STREQ("hash file is too small", error.what());
  }
  // Looking for a key a full table lacks fails as well.
  std::uint32_t value = 0;
  EXPECT_THROW(table.Hash("absent", data, value, 0), VaultUtilities::Error);

  table.Close(0);
  const std::string bytes = vault_test::file_contents(posix("wrap.tmp"));
  ASSERT_EQ(88u, bytes.size());
  for (std::uint32_t i = 0; i < slots; ++i) {
    bool found = false;
    if (i < 2) {
      EXPECT_EQ((slots - 2 + i) * 8, probeFile(bytes, table, keys[i], keyAt, found)) << i;
      EXPECT_TRUE(found) << i;
    } else {
      EXPECT_THROW(probeFile(bytes, table, keys[i], keyAt, found), std::out_of_range) << i;
      EXPECT_EQ(keys[i], keyAt[le32(bytes, (i - 2) * 8 + 4)]) << "wrapped to the first slots in turn";
    }
  }
  ::unlink(posix("wrap.tmp").c_str());
}

// A kept table's file is laid out as the same updates made one after
// another over the file lay it out: a key keeps the slot it first took,
// keys whose probes meet take the slots after in the order they came, the
// slot after the slot area takes a key, and the file then reads the same
// to a reader probing it.
TEST_P(HashTableLayoutTest, AKeptTableIsLaidOutAsUpdatesOverItsFile) {
  Probe table(GetParam());
  table.Create(path("replay.tmp").c_str(), 8, 5, 0.1f);
  const std::uint32_t last = table.MapHashKeyToAddress(0xFFFFFFFFu) / 8;  // the last slot a probe starts at
  const std::vector<std::string> atLast = keysAt(table, last, 2, "z");
  const std::vector<std::string> at10 = keysAt(table, 10, 3, "t");
  const std::vector<std::string> at11 = keysAt(table, 11, 1, "e");
  ASSERT_EQ(2u, atLast.size());
  ASSERT_EQ(3u, at10.size());
  ASSERT_EQ(1u, at11.size());
  // z0 -> last, t0 -> 10, e0 -> 11, t1 -> 12, z1 -> past the area, t2 -> 13.
  const std::vector<std::string> keys = {atLast[0], at10[0], at11[0], at10[1], atLast[1], at10[2]};
  std::string expected = vault_test::file_contents(posix("replay.tmp"));
  std::map<std::uint32_t, std::string> keyAt;
  std::map<std::string, std::uint32_t> latest;
  // The second round updates in another order than the keys came in.
  updateBoth(table, expected, keys, keyAt, latest, [](std::size_t) {});
  table.Close(0);
  const std::string bytes = vault_test::file_contents(posix("replay.tmp"));
  EXPECT_EQ(filledSlots(expected), filledSlots(bytes));
  EXPECT_EQ(expected.size(), bytes.size());
  EXPECT_TRUE(expected == bytes);
  for (const std::string& key : keys) {
    bool found = false;
    const std::size_t at = probeFile(bytes, table, key, keyAt, found);
    EXPECT_TRUE(found) << key;
    EXPECT_EQ(latest[key], le32(bytes, at + 4)) << key;
  }
  ::unlink(posix("replay.tmp").c_str());
}

// A table kept by Close(0) holds its keys in the file's layout: each is
// met by probing from the slot its hash maps to, slot after slot and
// wrapping at the end, before an empty slot. The table took five times
// the keys it was made for.
TEST_P(HashTableLayoutTest, AKeptTableIsWrittenInTheFilesLayout) {
  Probe table(GetParam());
  table.Create(path("kept.tmp").c_str(), 8, 20, 0.1f);
  const std::uint32_t slots = table.slots();
  std::map<std::uint32_t, std::uint32_t> stored;  // value, hash
  for (int i = 0; i < 100; ++i) {
    const std::string key = "C:\\kept" + std::to_string(i) + "\\";
    std::uint32_t value = addKey(key);
    ASSERT_EQ(0, table.Hash(key.c_str(), data, value, 1)) << i;
    stored[value] = table.StoredHash(key.c_str());
  }
  std::map<std::uint32_t, std::uint32_t> starts;  // value, first slot probed
  for (const auto& [value, h] : stored) starts[value] = table.MapHashKeyToAddress(h) / 8;
  table.Close(0);
  const std::string bytes = vault_test::file_contents(posix("kept.tmp"));
  ASSERT_LE(static_cast<std::size_t>(slots) * 8, bytes.size());
  auto word = [&](std::size_t at) {
    std::uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = w << 8 | static_cast<unsigned char>(bytes[at + i]);
    return w;
  };
  std::map<std::uint32_t, std::uint32_t> found;
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    if (const std::uint32_t h = word(slot * 8ull)) found[word(slot * 8ull + 4)] = h;
  }
  EXPECT_EQ(stored, found);
  for (const auto& [value, h] : stored) {
    std::uint32_t slot = starts[value];
    while (!(word(slot * 8ull) == h && word(slot * 8ull + 4) == value)) {
      ASSERT_NE(0u, word(slot * 8ull)) << "key at " << value << " is past an empty slot";
      slot = (slot + 1) % slots;
    }
  }
  ::unlink(posix("kept.tmp").c_str());
}

}  // namespace
