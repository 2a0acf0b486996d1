// The replication hash of a file beside raw POSIX reads with OpenSSL's MD5 on
// the same bytes: FileObject::computeFileHash of a 256 MiB file (warm cache)
// against read + EVP_md5. Goal: at least 0.8 times the reference's rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "database/file_object.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

// Both benchmarks hash the same generated file, which files() writes on its first call, before any
// timed loop. That call also returns the two names of the file: the drive path goes to FileObject
// and the POSIX path to the reference. Rates are computed from kSize, so the file must hold
// exactly that many bytes.
const std::size_t kSize = vault_bench::fullOrSmoke<std::size_t>(256u << 20, 1u << 20);
// Serves as both the write step and the reference's read size. It has to divide kSize, or the last
// write would run past it.
constexpr std::size_t kPiece = 64u << 10;

struct Files {
  std::string windows;  // the file to hash, as the system names it
  std::string posix;
};

const Files& files() {
  static Files f = [] {
    Files made;
    const std::string root = vault_bench::temporaryRoot();
    made.windows = "C:\\Bench\\data.bin";
    made.posix = root + "/drives/c/Bench/data.bin";
    std::vector<char> piece(kPiece);
    const int fd = ::open(made.posix.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; done < kSize; done += kPiece) {
      // The pattern depends on the offset in the file, not in the piece, so it runs on across
      // pieces: the first begins with 0, the second with 65536 * 131 % 251 = 12.
      for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>((done + i) * 131 % 251);
      if (::write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
    }
    ::close(fd);
    return made;
  }();
  return f;
}

void BM_FileHash_ComputeFileHash(benchmark::State& state) {
  DataObjects::FileObject file;
  // The name is the input and file.hash the output, both in one object that is reused by every
  // iteration.
  file.name = files().windows;
  for (auto _ : state) {
    DataObjects::FileObject::computeFileHash(file);
    if (file.hash.size() != DataObjects::FileObject::HASH_SIZE) state.SkipWithError("no hash");
    benchmark::DoNotOptimize(file.hash.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_FileHash_ComputeFileHash)->Unit(benchmark::kMillisecond);

void BM_FileHash_ReadMd5(benchmark::State& state) {
  const Files& f = files();
  std::vector<unsigned char> buffer(kPiece);
  // One context serves all iterations, keeping its allocation out of the timing; EVP_DigestInit_ex
  // starts a fresh digest in it each time.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    const int fd = ::open(f.posix.c_str(), O_RDONLY);
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(context, buffer.data(), n);
    ::close(fd);
    // Room for the largest digest OpenSSL makes; MD5 fills 16 bytes, a known length, so the final
    // call is not asked for it.
    unsigned char digest[EVP_MAX_MD_SIZE];
    EVP_DigestFinal_ex(context, digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_FileHash_ReadMd5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_FileHash_ComputeFileHash", "BM_FileHash_ReadMd5"}});
}
