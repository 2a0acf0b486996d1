// 100 000 name blocks appended to the spilling name vector and read back in
// order, beside buffered stdio writing and reading the same record bytes to
// a temporary file. Goal: the vector at half the reference's rate or better.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/file_names_vector.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

const std::uint32_t kBlocks = vault_bench::fullOrSmoke(100000u, 5000u);  // past the 1000 held in memory

// The number goes into the first list cut to 16 bits, so block 65536 holds 0 again, while the path
// keeps it whole. Both benchmarks add up this entry when reading back.
fnsblk block(std::uint32_t i) {
  fnsblk b;
  b.name_space = 8;
  b.first_count = 2;
  b.first_list[0] = static_cast<std::uint16_t>(i);
  b.first_list[1] = 7;
  b.path_name = "C:\\data\\projects\\2024\\report-" + std::to_string(i) + ".doc";
  return b;
}

// Made once and before either timed loop, so that building the strings is not measured and both
// benchmarks store the same blocks.
const std::vector<fnsblk>& blocks() {
  static const std::vector<fnsblk> all = [] {
    std::vector<fnsblk> made;
    made.reserve(kBlocks);
    for (std::uint32_t i = 0; i < kBlocks; ++i) made.push_back(block(i));
    return made;
  }();
  return all;
}

// A block's bytes as the vector stores them: 80 fixed bytes, the name and its zero.
std::int64_t recordBytes() {
  // Block 0 has a path of 34 characters and so counts 81 + 34 = 115 bytes; a five-digit number
  // makes it 119.
  std::int64_t total = 0;
  for (const fnsblk& b : blocks()) total += 81 + static_cast<std::int64_t>(b.path_name.size());
  return total;
}

void BM_NameVector(benchmark::State& state) {
  vault_bench::temporaryRoot();
  const std::vector<fnsblk>& all = blocks();
  for (auto _ : state) {
    // A fresh vector each time, so that creating it, spilling and cleaning up all belong to the
    // figure.
    FileNamesVector names;
    for (const fnsblk& b : all) names.push_back(b);
    std::uint32_t sum = 0;
    // Reads in the order of writing. The sum gives the loop a result that the compiler cannot
    // drop.
    for (std::uint32_t i = 0; i < kBlocks; ++i) sum += names[i].first_list[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * recordBytes());
}
BENCHMARK(BM_NameVector)->Unit(benchmark::kMillisecond);

void BM_NameVector_Stdio(benchmark::State& state) {
  const std::string path = vault_bench::temporaryRoot() + "/names.raw";
  const std::vector<fnsblk>& all = blocks();
  std::vector<unsigned char> record;
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    if (!file) std::abort();
    for (const fnsblk& b : all) {
      // Clearing keeps the capacity, so after the first few blocks a record is built without
      // allocating.
      record.clear();
      coding::append_le32(record, b.name_space);
      coding::append_le32(record, static_cast<std::uint32_t>(b.first_count));
      for (std::uint16_t v : b.first_list) coding::append_le16(record, v);
      coding::append_le32(record, static_cast<std::uint32_t>(b.second_count));
      for (std::uint16_t v : b.second_list) coding::append_le16(record, v);
      // Ends the 80 fixed bytes: four 32-bit values take 16 and the two lists the other 64, which
      // puts this length at offset 76. It includes the closing zero.
      coding::append_le32(record, static_cast<std::uint32_t>(b.path_name.size() + 1));
      record.insert(record.end(), b.path_name.begin(), b.path_name.end());
      record.push_back(0);
      if (std::fwrite(record.data(), 1, record.size(), file) != record.size()) std::abort();
    }
    // A stream open for both needs a repositioning between writing and reading; this one also
    // sends the buffered bytes out.
    std::rewind(file);
    std::uint32_t sum = 0;
    unsigned char fixed[80];
    char name[600];
    // A read of fewer than 80 bytes, as at the end of the file, ends the loop.
    while (std::fread(fixed, 1, sizeof fixed, file) == sizeof fixed) {
      const std::uint32_t n = coding::get_le32(fixed + 76);
      // The length is checked against the buffer before it is used for the read.
      if (n > sizeof name || std::fread(name, 1, n, file) != n) std::abort();
      // Offset 8 follows the name space and the first count, so this is first_list[0], the entry
      // the vector's loop adds up.
      sum += coding::get_le16(fixed + 8);
    }
    benchmark::DoNotOptimize(sum);
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * recordBytes());
  std::remove(path.c_str());
}
BENCHMARK(BM_NameVector_Stdio)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_NameVector", "BM_NameVector_Stdio"}});
}
