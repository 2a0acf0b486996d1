// LZW compression and expansion of text, binary records and random bytes
// beside zlib's level-1 deflate and inflate of the same 1 MiB. The counter
// "size" is the compressed size over the original.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/lzw_compressor.h"
#include "ratio_reporter.h"
#include "smoke.h"

namespace {

using Bytes = std::vector<unsigned char>;
// 1 MiB is 1048576 bytes, the smoke size 65536. The type is spelled out because both literals
// would otherwise make it an int.
const std::size_t kSize = vault_bench::fullOrSmoke<std::size_t>(1 << 20, 64 << 10);

// Strings together words drawn from the list, with a line break after about one in twelve and a
// space after the others. The fixed seed gives the same text on every run, so compressed sizes can
// be compared between runs.
Bytes textCorpus() {
  static const char* const words[] = {"the",       "vault", "backup", "of",      "safeset",  "data",   "and",
                                      "file",      "is",    "stored", "server",  "agent",    "task",   "to",
                                      "a",         "job",   "with",   "catalog", "in",       "pool",   "copy",
                                      "retention", "days",  "for",    "each",    "computer", "policy", "new"};
  std::mt19937 random(1);
  Bytes out;
  while (out.size() < kSize) {
    const std::string word = words[random() % (sizeof words / sizeof *words)];
    out.insert(out.end(), word.begin(), word.end());
    out.push_back(random() % 12 == 0 ? '\n' : ' ');
  }
  // The last word usually runs past the end; cutting it makes the corpus exactly kSize bytes.
  out.resize(kSize);
  return out;
}

// Fixed-size records: a counter, a small type, a size and a time stamp.
Bytes binaryCorpus() {
  std::mt19937 random(2);
  Bytes out;
  std::uint32_t time = 1300000000;
  for (std::uint32_t i = 0; out.size() < kSize; ++i) {
    // Each step adds 0 to 59, so the stamps never go backwards and neighbouring records share
    // their high bytes.
    time += static_cast<std::uint32_t>(random() % 60);
    // Initialisers in braces are evaluated left to right, so the type is drawn before the size on
    // every compiler and the seed fixes the whole corpus.
    const std::uint32_t fields[] = {i, static_cast<std::uint32_t>(random() % 8),
                                    static_cast<std::uint32_t>(random() % 70000), time};
    // Writes each field low byte first: 69999, which is 0x1116F, becomes 6F 11 01 00. A record
    // takes 16 bytes, so 1 MiB holds exactly 65536 of them.
    for (std::uint32_t f : fields)
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(f >> (8 * b)));
  }
  out.resize(kSize);
  return out;
}

// Keeps the low eight bits of each draw. Such bytes offer no repetition to exploit, which makes
// this the case where output can outgrow its input.
Bytes randomCorpus() {
  std::mt19937 random(3);
  Bytes out(kSize);
  for (auto& b : out) b = static_cast<unsigned char>(random());
  return out;
}

// Builds all three corpora on the first call and hands out references to them afterwards. The
// callers fetch theirs before the timed loop. `which` is not checked and must be 0, 1 or 2.
const Bytes& corpus(int which) {
  static const Bytes corpora[] = {textCorpus(), binaryCorpus(), randomCorpus()};
  return corpora[which];
}

// In the order of the array in corpus(), since one index picks both the label and the data.
const char* const kNames[] = {"text", "binary", "random"};

// Prepares the input of the expansion benchmark. The buffer has twice the input's size plus 16
// bytes, 2097168 for 1 MiB, and is then cut to the `n` bytes written, so that the vector's size is
// the stream's length.
Bytes lzwCompressed(const Bytes& in) {
  std::unique_ptr<VCompressor> lzw(cmp_create(3));
  Bytes out(in.size() * 2 + 16);
  int n = 0;
  lzw->Compress(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()), &n);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// compress2 reads `n` as the room available and overwrites it with the size produced;
// compressBound supplies a room that is enough for incompressible input too.
Bytes zlibCompressed(const Bytes& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  Bytes out(n);
  compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 1);
  out.resize(n);
  return out;
}

// The compressor is made anew in each iteration, so its set-up is timed, just as compress2 sets up
// and frees its state in every call. The output buffer is shared by the iterations.
void lzwCompress(benchmark::State& state, int which) {
  const Bytes& in = corpus(which);
  Bytes out(in.size() * 2 + 16);
  int n = 0;
  for (auto _ : state) {
    std::unique_ptr<VCompressor> lzw(cmp_create(3));
    lzw->Compress(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()), &n);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  // Taken from the last iteration, which is enough because the input does not change. Half a MiB
  // out of 1 MiB would show as 0.5.
  state.counters["size"] = static_cast<double>(n) / static_cast<double>(in.size());
}

void zlibDeflate(benchmark::State& state, int which) {
  const Bytes& in = corpus(which);
  Bytes out(compressBound(static_cast<uLong>(in.size())));
  uLongf n = 0;
  for (auto _ : state) {
    // Has to be set again each time, because compress2 left the compressed size in it and would
    // take that as the room for the next call.
    n = out.size();
    compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 1);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["size"] = static_cast<double>(n) / static_cast<double>(in.size());
}

void lzwExpand(benchmark::State& state, int which) {
  const Bytes& original = corpus(which);
  const Bytes stream = lzwCompressed(original);
  Bytes out(original.size());
  int n = 0;
  for (auto _ : state) {
    std::unique_ptr<VCompressor> lzw(cmp_create(3));
    lzw->Expand(stream.data(), static_cast<int>(stream.size()), out.data(), static_cast<int>(out.size()), &n);
    benchmark::DoNotOptimize(n);
  }
  // Compared once after the loop, so that the check costs no measured time.
  if (out != original) state.SkipWithError("expansion differs");
  // Counts the expanded bytes, not the compressed ones, so the rate does not depend on how well
  // each method had packed the data.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}

void zlibInflate(benchmark::State& state, int which) {
  const Bytes& original = corpus(which);
  const Bytes stream = zlibCompressed(original);
  Bytes out(original.size());
  for (auto _ : state) {
    uLongf n = out.size();
    uncompress(out.data(), &n, stream.data(), static_cast<uLong>(stream.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int which = 0; which < 3; ++which) {
    const std::string name = kNames[which];
    // The order matters: the pairs below take entries 0 and 1 as compression and its reference, 2
    // and 3 as expansion and its reference.
    const std::pair<std::string, void (*)(benchmark::State&, int)> runs[] = {
        {"lzw compress " + name, lzwCompress},
        {"zlib deflate " + name, zlibDeflate},
        {"lzw expand " + name, lzwExpand},
        {"zlib inflate " + name, zlibInflate},
    };
    // Registered at run time because the names are put together here, for example "lzw compress
    // text". Three corpora give twelve benchmarks and six pairs.
    for (const auto& [label, function] : runs) benchmark::RegisterBenchmark(label.c_str(), function, which);
    pairs.emplace_back(runs[0].first, runs[1].first);
    pairs.emplace_back(runs[2].first, runs[3].first);
  }
  return vault_bench::runWithRatios(argc, argv, pairs);
}
