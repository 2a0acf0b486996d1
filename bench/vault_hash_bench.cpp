// The digest of pool data blocks beside OpenSSL's MD5 of the same bytes:
// Pool::PoolRecordUtils::calculateHash of a 64 KiB SIDF stream block
// (stream header, data, trailer) against EVP_Digest with MD5, on 1 and 8
// threads. Goal: at least 0.95 times the reference's rate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/sidf.h"
#include "pool/pool_record_utils.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kBlock = 64u << 10;

// A stream block of 64 KiB: header, data, trailer, in the coder's coding.
const std::vector<unsigned char>& streamBlock() {
  static const std::vector<unsigned char> block = [] {
    std::vector<unsigned char> out(kBlock);
    std::unique_ptr<sidf> s(sidf_create(0, false));
    s->smh.sequence = 1;
    s->smh.block_size = 4096;
    sidf_set_buffer(s.get(), out.data(), static_cast<std::uint32_t>(out.size()));
    std::uint32_t header = 0;
    if (sidf_put_fldtbl(s.get(), 0x1D, &header) != 1) std::abort();
    std::vector<unsigned char> trailer(256);
    sidf_set_buffer(s.get(), trailer.data(), static_cast<std::uint32_t>(trailer.size()));
    std::uint32_t trailerSize = 0;
    if (sidf_put_fldtbl(s.get(), 0x1E, &trailerSize) != 1) std::abort();
    // Again with the stream size that fills the block.
    s->smh.stream_size = static_cast<std::uint32_t>(kBlock - header - trailerSize);
    sidf_set_buffer(s.get(), out.data(), static_cast<std::uint32_t>(out.size()));
    if (sidf_put_fldtbl(s.get(), 0x1D, &header) != 1) std::abort();
    for (std::size_t i = header; i < kBlock; ++i) out[i] = static_cast<unsigned char>((i * 131) % 251);
    std::copy(trailer.begin(), trailer.begin() + trailerSize, out.end() - trailerSize);
    return out;
  }();
  return block;
}

void calculateHash(benchmark::State& state) {
  const std::vector<unsigned char> block = streamBlock();
  Pool::VaultHash hash;
  for (auto _ : state) {
    Pool::PoolRecordUtils::calculateHash(block.data(), static_cast<std::uint32_t>(block.size()), hash);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}

void opensslMd5(benchmark::State& state) {
  const std::vector<unsigned char> block = streamBlock();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(block.data(), block.size(), digest, &size, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}

}  // namespace

int main(int argc, char** argv) {
  streamBlock();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int threads : {1, 8}) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark("calculateHash", calculateHash)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("OpenSSL MD5", opensslMd5)->Threads(threads)->UseRealTime();
    pairs.emplace_back("calculateHash" + suffix, "OpenSSL MD5" + suffix);
  }
  return vault_bench::runWithRatios(argc, argv, pairs);
}
