// Verifying a 256 MiB SIDF stream (table order, stream numbering, and the
// file CRCs over every delta block) beside memcpy plus zlib crc32 of the
// same bytes: one stream of many small files, one of few large files, fed
// in 1 MiB pieces as a caller would.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/sidf.h"
#include "formats/sidf_simple_verifier.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

using Bytes = std::vector<char>;
// A lower bound, not an exact size: files are added whole until it is reached, so a stream ends
// somewhat past it.
const std::size_t kTotal = vault_bench::fullOrSmoke(std::size_t{256} << 20, std::size_t{1} << 20);
constexpr std::size_t kPiece = 1 << 20;

class Writer {
 public:
  // The extra sixteenth (16 MiB on 256 MiB) leaves room for tables and the last file, sparing most
  // regrowth.
  Writer() : s(sidf_create(0, false)) { out.reserve(kTotal + (kTotal >> 4)); }
  // Appends one table built from the current fields of `s`, so a caller sets those fields first.
  // The scratch buffer lives only for this call and is therefore handed over anew each time.
  void table(std::uint32_t fid) {
    std::uint8_t scratch[8192];
    sidf_set_buffer(s.get(), scratch, sizeof scratch);
    std::uint32_t count = 0;
    sidf_put_fldtbl(s.get(), fid, &count);
    out.insert(out.end(), scratch, scratch + count);
  }
  // One file of `size` bytes in stream headers of up to 8 blocks of 4 KiB.
  void file(std::size_t size, std::uint32_t number) {
    table(14);
    s->flp.Init();
    fnsblk name;
    name.name_space = 8;
    name.path_name = "C:\\bench\\file" + std::to_string(number);
    s->flp.names.push_back(name);
    table(16);
    table(0x8500);
    // The blocks' CRCs, each started from 0, are XORed together; this is not one CRC run over the
    // whole file.
    std::uint32_t crc = 0;
    std::uint32_t sequence = 1;
    // Each pass writes one stream header and its data. A file of 6000 bytes needs one header, with
    // blocks of 4096 and 1904; 16 MiB needs 512 headers of 32 KiB.
    for (std::size_t left = size; left > 0; ++sequence) {
      // Starting from a fresh header clears the previous block map and sizes, which a shorter last
      // header would otherwise keep.
      s->smh = sidf_strmhdr_blk();
      s->smh.sequence = sequence;
      s->smh.block_size = 4096;
      s->smh.stream_length = size;
      std::uint32_t part = 0;
      for (int k = 0; k < 8 && left > 0; ++k) {
        std::uint32_t block = static_cast<std::uint32_t>(std::min<std::size_t>(left, 4096));
        s->smh.block_map |= 1u << k;
        s->smh.block_sizes[k] = static_cast<std::uint16_t>(block);
        part += block;
        left -= block;
      }
      s->smh.stream_size = part;
      s->smh.expanded_size = part;
      s->smh.original_size = part;
      table(29);
      // A zero size ends a partly filled header; a full one has no such end mark, so k is tested
      // first.
      for (int k = 0; k < 8 && s->smh.block_sizes[k]; ++k) {
        std::size_t at = out.size();
        out.resize(at + s->smh.block_sizes[k]);
        // One byte in 64 is set and the rest stay zero from resize, which keeps building the
        // stream cheap.
        for (std::size_t i = at; i < out.size(); i += 64) out[i] = static_cast<char>(i * 7 + number);
        crc ^= static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(&out[at]), s->smh.block_sizes[k]));
      }
      table(30);
    }
    s->filtlr.fC00FF20B = crc;
    table(15);
  }
  std::unique_ptr<sidf> s;
  Bytes out;
};

// Each stream is built on first request and kept, so both benchmarks read the same bytes and
// building stays outside the timed loops.
const Bytes& stream(int which) {
  static Bytes streams[2];
  Bytes& made = streams[which];
  if (made.empty()) {
    Writer w;
    w.table(0x808004);
    std::size_t fileSize = which == 0 ? 6000 : vault_bench::fullOrSmoke(std::size_t{16} << 20, std::size_t{256} << 10);
    for (std::uint32_t n = 0; w.out.size() < kTotal; ++n) w.file(fileSize, n);
    w.table(0x808009);
    made.swap(w.out);
  }
  return made;
}

void verify(benchmark::State& state, int which) {
  vault_bench::temporaryRoot();
  const Bytes& bytes = stream(which);
  for (auto _ : state) {
    Sidf::SimpleVerifier verifier;
    std::size_t offset = 0;
    std::size_t window = kPiece;
    bool ok = true;
    while (offset < bytes.size()) {
      std::uint32_t w = static_cast<std::uint32_t>(std::min(window, bytes.size() - offset));
      std::uint32_t consumed = 0;
      bool needMore = false;
      // The call stands before `&& ok` so that verification goes on after a failure, while one
      // false result still sticks.
      ok = verifier.verifyNextFid(bytes.data() + offset, w, &consumed, &needMore) && ok;
      offset += consumed;
      if (needMore && consumed == 0) {
        if (offset + w >= bytes.size()) break;
        // Nothing was consumed, so the same offset is offered again with a wider window, 2 MiB
        // after 1 MiB; any progress resets it.
        window = w + kPiece;
      } else {
        window = kPiece;
      }
    }
    if (!ok) state.SkipWithError("a file CRC did not match");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void copyAndCrc(benchmark::State& state, int which) {
  const Bytes& bytes = stream(which);
  Bytes copy(kPiece);
  for (auto _ : state) {
    uLong crc = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      std::size_t n = std::min(kPiece, bytes.size() - at);
      std::memcpy(copy.data(), bytes.data() + at, n);
      // The running CRC is passed back in, so the pieces give the same value as one pass over the
      // stream.
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(copy.data()), static_cast<uInt>(n));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const char* const names[] = {"small files", "large files"};
  for (int which = 0; which < 2; ++which) {
    std::string ours = std::string("verify ") + names[which];
    std::string reference = std::string("memcpy+crc32 ") + names[which];
    const benchmark::IterationCount iterations = vault_bench::fullOrSmoke(2, 1);
    benchmark::RegisterBenchmark(ours.c_str(), verify, which)->Unit(benchmark::kMillisecond)->Iterations(iterations);
    benchmark::RegisterBenchmark(reference.c_str(), copyAndCrc, which)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
    // Google Benchmark adds a fixed iteration count to the reported name, so this suffix must
    // follow the full run's count of 2.
    pairs.emplace_back(ours + "/iterations:2", reference + "/iterations:2");
  }
  return vault_bench::runWithRatios(argc, argv, pairs);
}
