// The data files beside raw POSIX calls with zlib's crc32 on the same bytes:
// the whole-file CRC of a 256 MiB file against read + crc32, and writing
// and committing a 256 MiB index file against write + crc32 + fsync (the
// commit's close flushes the file, and its folder once the name is new).
// Goal: each within 1.5 times its reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "smoke.h"
#include "storage_io/file_base.h"
#include "storage_io/index_file_base.h"
#include "temporary_root.h"

namespace {

// Two pairs of benchmarks are set up here, one for reading with a checksum and one for writing
// with a commit. The read pair shares data.bin, which files() creates on first use; the write pair
// produces its own output from the same in-memory piece and removes it after the timed loop.
// Windows-style names go to the storage classes and POSIX names below the temporary root to the
// references, both leading to the same Bench folder.
const std::size_t kSize = vault_bench::fullOrSmoke<std::size_t>(256u << 20, 1u << 20);
// Has to divide kSize, since the write loops advance by whole pieces: 256 MiB is 4096 of them and
// 1 MiB is 16. Otherwise they would write more than the kSize bytes that the rates count.
constexpr std::size_t kPiece = 64u << 10;

struct Files {
  std::string root;
  std::string windows;  // the file to read, as the system names it
  std::string posix;
};

// One fixed block, built once, so that filling it costs nothing inside the timed loops. Its values
// run 0, 131, 11 (262 - 251) and so on, repeating after 251 bytes.
const std::vector<char>& piece() {
  static const std::vector<char> bytes = [] {
    std::vector<char> made(kPiece);
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>(i * 131 % 251);
    return made;
  }();
  return bytes;
}

const Files& files() {
  static Files f = [] {
    Files made;
    made.root = vault_bench::temporaryRoot();
    made.windows = "C:\\Bench\\data.bin";
    made.posix = made.root + "/drives/c/Bench/data.bin";
    const int fd = ::open(made.posix.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; done < kSize; done += kPiece) {
      if (::write(fd, piece().data(), kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
    }
    ::close(fd);
    return made;
  }();
  return f;
}

void BM_FullFileCrc_FileBase(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) benchmark::DoNotOptimize(FileBase::getFullFileCRC(f.windows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_FullFileCrc_FileBase)->Unit(benchmark::kMillisecond);

void BM_FullFileCrc_ReadCrc32(benchmark::State& state) {
  const Files& f = files();
  // Sized by FileBase's own constant, so the reference follows if that changes.
  std::vector<char> buffer(FileBase::CRC_BUFFER_SIZE);
  for (auto _ : state) {
    const int fd = ::open(f.posix.c_str(), O_RDONLY);
    // zlib's CRC starts from 0, and each call continues from the previous result, so the pieces
    // add up to the CRC of the whole file.
    uLong crc = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    }
    ::close(fd);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_FullFileCrc_ReadCrc32)->Unit(benchmark::kMillisecond);

void BM_WriteCommit_IndexFile(benchmark::State& state) {
  const Files& f = files();
  const std::string path = "C:\\Bench\\written.idx";
  for (auto _ : state) {
    IndexFileBase file;
    file.open(path.c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    file.header().setTaskIdentification("{bench}");
    for (std::size_t done = 0; done < kSize; done += kPiece) file.write(piece().data(), kPiece);
    file.commit(true, nullptr);
    file.close(true);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
  // Removal waits until the loop is over, so within one run only the first iteration can find the
  // name new.
  std::filesystem::remove(f.root + "/drives/c/Bench/written.idx");
}
BENCHMARK(BM_WriteCommit_IndexFile)->Unit(benchmark::kMillisecond);

void BM_WriteCommit_WriteCrc32(benchmark::State& state) {
  const Files& f = files();
  const std::string path = f.root + "/drives/c/Bench/written.raw";
  // Stands in the place of a header: 512 zero bytes ahead of the data, which the CRC does not
  // cover.
  const std::vector<char> block(512, '\0');
  for (auto _ : state) {
    // Must be asked before the open, because O_CREAT would make the name exist in any case.
    const bool made = ::access(path.c_str(), F_OK) != 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, block.data(), block.size()) != 512) std::abort();
    uLong crc = 0;
    for (std::size_t done = 0; done < kSize; done += kPiece) {
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(piece().data()), kPiece);
      if (::write(fd, piece().data(), kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
    }
    // The CRC is known only after the last piece, so it is patched into bytes 9 to 12 of the
    // leading block. pwrite does this without moving the file position, and the fsync comes after
    // it so that the patch is flushed too.
    if (::pwrite(fd, &crc, 4, 9) != 4 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    // Flushing a file does not by itself make its new directory entry durable, so the folder is
    // flushed as well, but only when this iteration created the name.
    if (made) {
      const int folder = ::open((f.root + "/drives/c/Bench").c_str(), O_RDONLY | O_DIRECTORY);
      if (::fsync(folder) != 0) std::abort();
      ::close(folder);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriteCommit_WriteCrc32)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_FullFileCrc_FileBase", "BM_FullFileCrc_ReadCrc32"},
                                     {"BM_WriteCommit_IndexFile", "BM_WriteCommit_WriteCrc32"}});
}
