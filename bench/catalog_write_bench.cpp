// Writing 1 M catalog entries (version 4 and version 5, 1 000 directories
// of 1 000 files) beside the plain sequential write of the bytes the writer
// produced, in 64 KiB writes. Goal: at least 0.5 of the reference's rate.
// Closing a catalog syncs it to the disk, so the reference syncs its file
// as well, and the rates are of real time, since both wait for the disk.
// Each benchmark stands alone: the reference takes the catalog's
// bytes from a write of it made once, untimed, when no other benchmark has.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/catalog_stream_v4.h"
#include "formats/catalog_stream_v5.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

const int kDirectories = vault_bench::fullOrSmoke(1000, 10);
const int kFiles = vault_bench::fullOrSmoke(1000, 100);

std::vector<VCatalogEntry> makeEntries() {
  std::vector<VCatalogEntry> entries;
  entries.reserve(static_cast<std::size_t>(kDirectories) * kFiles);
  for (int d = 0; d < kDirectories; ++d) {
    const std::string directory = "C:\\Users\\someone\\Documents\\project" + std::to_string(d) + "\\";
    for (int f = 0; f < kFiles; ++f) {
      VCatalogEntry entry;
      entry.name = VFileName(directory + "file" + std::to_string(f) + ".dat");
      entry.type = 3;
      entry.value1 = VBigInt(static_cast<unsigned>(f * 4096 + 17));
      entry.value2 = VBigInt(static_cast<unsigned>(f));
      entry.id = d;
      entry.date = isotime(2026, 12, 12, 22, f % 60, 0);
      entries.push_back(entry);
    }
  }
  return entries;
}

const std::vector<VCatalogEntry>& entries() {
  static const std::vector<VCatalogEntry> all = makeEntries();
  return all;
}

std::string posix(const char* name) { return vault_bench::temporaryRoot() + "/drives/c/Bench/" + name; }

const char* catalogName(int version) { return version == 4 ? "w4.CAT" : "w5.CAT"; }

// Writes and closes the catalog of `version` from `copy`; its size.
std::int64_t writeCatalog(int version, std::vector<VCatalogEntry>& copy) {
  const char* name = catalogName(version);
  ::unlink(posix(name).c_str());
  std::unique_ptr<VCatalogStream> catalog;
  if (version == 4) {
    catalog.reset(new VCatalogStreamV4);
  } else {
    catalog.reset(new VCatalogStreamV5);
  }
  if (!catalog->OpenNew((std::string("C:\\Bench\\") + name).c_str())) std::abort();
  for (VCatalogEntry& entry : copy) {
    if (!catalog->WriteEntry(&entry)) std::abort();
  }
  if (!catalog->Close(nullptr)) std::abort();
  struct stat st {};
  if (::stat(posix(name).c_str(), &st) != 0) std::abort();
  return st.st_size;
}

// Each version's catalog of the entries, as the writer made it; the
// reference writes these bytes. Made once, untimed, when no other benchmark
// has written the catalog yet, so any order of runs gives the same figures.
std::vector<unsigned char>& knownBytes(int version) {
  static std::vector<unsigned char> bytes[2];
  return bytes[version == 4 ? 0 : 1];
}

void keepCatalogBytes(int version) {
  std::vector<unsigned char>& bytes = knownBytes(version);
  const int fd = ::open(posix(catalogName(version)).c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  bytes.resize(static_cast<std::size_t>(st.st_size));
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

const std::vector<unsigned char>& catalogBytes(int version) {
  if (knownBytes(version).empty()) {
    std::vector<VCatalogEntry> copy = entries();
    writeCatalog(version, copy);
    keepCatalogBytes(version);
  }
  return knownBytes(version);
}

void writeCatalogs(benchmark::State& state, int version) {
  std::vector<VCatalogEntry> copy = entries();
  std::int64_t bytes = 0;
  for (auto _ : state) bytes = writeCatalog(version, copy);
  if (knownBytes(version).empty()) keepCatalogBytes(version);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void BM_CatalogV4_Write(benchmark::State& state) { writeCatalogs(state, 4); }
BENCHMARK(BM_CatalogV4_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatalogV5_Write(benchmark::State& state) { writeCatalogs(state, 5); }
BENCHMARK(BM_CatalogV5_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain sequential write of the catalog's own bytes, in 64 KiB
// writes, with the same sync as the catalog's close.
void sequentialWrite(benchmark::State& state, int version) {
  const std::vector<unsigned char>& bytes = catalogBytes(version);
  if (bytes.empty()) std::abort();
  const std::string path = posix("seq.bin");
  constexpr std::size_t kBlock = 64 * 1024;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, bytes.size() - at);
      if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

void BM_Sequential_V4Bytes(benchmark::State& state) { sequentialWrite(state, 4); }
BENCHMARK(BM_Sequential_V4Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sequential_V5Bytes(benchmark::State& state) { sequentialWrite(state, 5); }
BENCHMARK(BM_Sequential_V5Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(
      argc, argv, {{"BM_CatalogV4_Write/real_time", "BM_Sequential_V4Bytes/real_time"},
                  {"BM_CatalogV5_Write/real_time", "BM_Sequential_V5Bytes/real_time"}});
}
