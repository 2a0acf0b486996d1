// Writing and closing a version-5 catalog of 1 000 000 entries in 100 000
// directories (the close builds the directory index) beside one sequential
// write of as many bytes as the closed catalog holds. Goal: close at most 3
// times the write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "formats/catalog_stream_v5.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

constexpr int kDirectories = 100000;
constexpr int kFilesPerDirectory = 10;

std::string posix(const char* name) { return vault_bench::temporaryRoot() + "/drives/c/Bench/" + name; }

const std::vector<VCatalogEntry>& entries() {
  static const std::vector<VCatalogEntry> all = [] {
    std::vector<VCatalogEntry> made;
    made.reserve(static_cast<std::size_t>(kDirectories) * kFilesPerDirectory);
    for (int d = 0; d < kDirectories; ++d) {
      // Three levels: 100 top directories, 10 below each, 100 below those.
      const std::string directory = "C:\\top" + std::to_string(d % 100) + "\\mid" + std::to_string(d / 100 % 10) +
                                    "\\leaf" + std::to_string(d / 1000) + "\\";
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        VCatalogEntry entry;
        entry.name = VFileName(directory + "file" + std::to_string(f) + ".dat");
        entry.type = 3;
        entry.value1 = VBigInt(static_cast<unsigned>(f * 4096 + 17));
        entry.id = d;
        made.push_back(entry);
      }
    }
    return made;
  }();
  return all;
}

std::int64_t& closedBytes() {
  static std::int64_t bytes = 0;
  return bytes;
}

void BM_CatalogV5_WriteAndClose(benchmark::State& state) {
  std::vector<VCatalogEntry> copy = entries();
  for (auto _ : state) {
    ::unlink(posix("i5.CAT").c_str());
    VCatalogStreamV5 catalog;
    if (!catalog.OpenNew("C:\\Bench\\i5.CAT")) std::abort();
    for (VCatalogEntry& entry : copy) {
      if (!catalog.WriteEntry(&entry)) std::abort();
    }
    if (!catalog.Close(nullptr)) std::abort();
  }
  struct stat st {};
  ::stat(posix("i5.CAT").c_str(), &st);
  closedBytes() = st.st_size;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * st.st_size);
}
BENCHMARK(BM_CatalogV5_WriteAndClose)->Unit(benchmark::kMillisecond);

void BM_Sequential_SameBytes(benchmark::State& state) {
  const std::int64_t total = closedBytes();
  const std::string path = posix("seq.bin");
  std::vector<char> block(64 * 1024, 'x');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::int64_t left = total; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      const std::size_t n = left < static_cast<std::int64_t>(block.size()) ? static_cast<std::size_t>(left) : block.size();
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_Sequential_SameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_CatalogV5_WriteAndClose", "BM_Sequential_SameBytes"}});
}
