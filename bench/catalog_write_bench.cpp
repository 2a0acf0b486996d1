// Writing 1 M catalog entries (version 4 and version 5, 1 000 directories
// of 1 000 files) beside a reference that reads the same input: it walks
// the same entries and serialises their fields one by one into a 64 KiB
// buffer (type, id, date, the four values, the name's length and bytes),
// and makes the same sequential writes as before: as many bytes as the
// catalog holds, in 64 KiB writes of that buffer as it fills (the plain
// serialisation is larger than the catalog; its first bytes are written).
// Goal: at least 0.5 of the reference's rate. Closing a catalog syncs it
// to the disk, so the reference syncs its file as well. Each benchmark
// stands alone: the reference learns the catalog's byte count by writing
// the catalog once, untimed, when no other benchmark has.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/catalog_stream_v4.h"
#include "formats/catalog_stream_v5.h"
#include "platform/coding.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

constexpr int kDirectories = 1000;
constexpr int kFiles = 1000;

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

// Bytes of each version's catalog of the entries, known after one write.
std::int64_t& knownBytes(int version) {
  static std::int64_t bytes[2] = {0, 0};
  return bytes[version == 4 ? 0 : 1];
}

std::int64_t catalogBytes(int version) {
  if (knownBytes(version) == 0) {
    std::vector<VCatalogEntry> copy = entries();
    knownBytes(version) = writeCatalog(version, copy);
  }
  return knownBytes(version);
}

void writeCatalogs(benchmark::State& state, int version) {
  std::vector<VCatalogEntry> copy = entries();
  std::int64_t bytes = 0;
  for (auto _ : state) bytes = writeCatalog(version, copy);
  knownBytes(version) = bytes;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void BM_CatalogV4_Write(benchmark::State& state) { writeCatalogs(state, 4); }
BENCHMARK(BM_CatalogV4_Write)->Unit(benchmark::kMillisecond);

void BM_CatalogV5_Write(benchmark::State& state) { writeCatalogs(state, 5); }
BENCHMARK(BM_CatalogV5_Write)->Unit(benchmark::kMillisecond);

// One entry's fields, plainly; the bytes put.
std::size_t putEntry(unsigned char* at, const VCatalogEntry& entry) {
  unsigned char* const start = at;
  *at++ = entry.type;
  coding::put_le32(at, static_cast<std::uint32_t>(entry.id));
  at += 4;
  coding::put_le16(at, entry.date.typeAndZone);
  coding::put_le16(at + 2, static_cast<std::uint16_t>(entry.date.year));
  at[4] = entry.date.month;
  at[5] = entry.date.day;
  at[6] = entry.date.hour;
  at[7] = entry.date.minute;
  at += 8;
  for (const VBigInt* value : {&entry.value1, &entry.value2, &entry.value3, &entry.value4}) {
    coding::put_le32(at, value->LoBits());
    coding::put_le32(at + 4, value->HiBits());
    at += 8;
  }
  const std::string& name = entry.name.GetPath();
  coding::put_le16(at, static_cast<std::uint16_t>(name.size()));
  at += 2;
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  return static_cast<std::size_t>(at - start);
}

void sequentialWrite(benchmark::State& state, int version) {
  const std::int64_t total = catalogBytes(version);
  if (total <= 0) std::abort();
  const std::vector<VCatalogEntry>& input = entries();
  const std::string path = posix("seq.bin");
  constexpr std::size_t kBlock = 64 * 1024;
  // Room for one more entry past a block's end.
  std::vector<unsigned char> block(kBlock + 1024);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    std::int64_t left = total;
    const auto writeOut = [&]() {
      const std::size_t n = left < static_cast<std::int64_t>(kBlock) ? static_cast<std::size_t>(left) : kBlock;
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= static_cast<std::int64_t>(n);
    };
    std::size_t used = 0;
    for (const VCatalogEntry& entry : input) {
      if (entry.name.GetPath().size() > 900) std::abort();
      used += putEntry(block.data() + used, entry);
      if (used >= kBlock) {
        if (left > 0) writeOut();
        used -= kBlock;
        std::memmove(block.data(), block.data() + kBlock, used);
      }
    }
    benchmark::ClobberMemory();
    while (left > 0) writeOut();
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total);
}

void BM_Sequential_V4Bytes(benchmark::State& state) { sequentialWrite(state, 4); }
BENCHMARK(BM_Sequential_V4Bytes)->Unit(benchmark::kMillisecond);

void BM_Sequential_V5Bytes(benchmark::State& state) { sequentialWrite(state, 5); }
BENCHMARK(BM_Sequential_V5Bytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(
      argc, argv, {{"BM_CatalogV4_Write", "BM_Sequential_V4Bytes"}, {"BM_CatalogV5_Write", "BM_Sequential_V5Bytes"}});
}
