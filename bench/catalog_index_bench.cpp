// Writing and closing a version-5 catalog of 1 000 000 entries in 100 000
// directories (the close builds the directory index) beside one sequential
// write of as many bytes as the closed catalog holds. Goal: close at most 3
// times the write (the close timed alone, its catalog written untimed; the
// write and close together are shown too). Real time, as the close waits
// for the disk. Then one directory's search of that catalog's index beside
// a version-4 catalog of the same entries (a full scan) and a search of a
// sorted in-memory vector of the same paths. Goal: the index search at least
// 10 times faster than the version-4 scan. The same for a catalog whose
// 100 000 directories all hang off the drive.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/catalog_stream_v4.h"
#include "formats/catalog_stream_v5.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

constexpr int kDirectories = 100000;
constexpr int kFilesPerDirectory = 10;

std::string posix(const char* name) { return vault_bench::temporaryRoot() + "/drives/c/Bench/" + name; }

// kFilesPerDirectory files in each of kDirectories directories, the
// directory of number d given by `directoryOf`.
template <class DirectoryOf>
std::vector<VCatalogEntry> makeEntries(DirectoryOf directoryOf) {
  std::vector<VCatalogEntry> made;
  made.reserve(static_cast<std::size_t>(kDirectories) * kFilesPerDirectory);
  for (int d = 0; d < kDirectories; ++d) {
    const std::string directory = directoryOf(d);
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
}

const std::vector<VCatalogEntry>& entries() {
  // Three levels: 100 top directories, 10 below each, 100 below those.
  static const std::vector<VCatalogEntry> all = makeEntries([](int d) {
    return "C:\\top" + std::to_string(d % 100) + "\\mid" + std::to_string(d / 100 % 10) + "\\leaf" +
           std::to_string(d / 1000) + "\\";
  });
  return all;
}

std::int64_t& closedBytes() {
  static std::int64_t bytes = 0;
  return bytes;
}

// Writes the entries to a new "i5.CAT" and closes it, the close alone timed
// when `closeOnly`.
void writeAndClose(benchmark::State& state, bool closeOnly) {
  std::vector<VCatalogEntry> copy = entries();
  for (auto _ : state) {
    if (closeOnly) state.PauseTiming();
    ::unlink(posix("i5.CAT").c_str());
    VCatalogStreamV5 catalog;
    if (!catalog.OpenNew("C:\\Bench\\i5.CAT")) std::abort();
    for (VCatalogEntry& entry : copy) {
      if (!catalog.WriteEntry(&entry)) std::abort();
    }
    if (closeOnly) state.ResumeTiming();
    if (!catalog.Close(nullptr)) std::abort();
  }
  struct stat st {};
  ::stat(posix("i5.CAT").c_str(), &st);
  closedBytes() = st.st_size;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * st.st_size);
}

void BM_CatalogV5_WriteAndClose(benchmark::State& state) { writeAndClose(state, false); }
BENCHMARK(BM_CatalogV5_WriteAndClose)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatalogV5_Close(benchmark::State& state) { writeAndClose(state, true); }
BENCHMARK(BM_CatalogV5_Close)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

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
BENCHMARK(BM_Sequential_SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

const char kSearched[] = "C:\\top42\\mid3\\leaf7\\*.*";

std::size_t searchAll(VCatalogStream& catalog) {
  VCatalogEntry entry;
  std::size_t found = 0;
  for (bool first = true; catalog.ReadEntry(kSearched, -1, 0, first, entry); first = false) ++found;
  return found;
}

void BM_CatalogV5_SearchOneDirectory(benchmark::State& state) {
  if (closedBytes() == 0) std::abort();  // the write benchmark made the catalog
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting("C:\\Bench\\i5.CAT"));
  if (!catalog) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(searchAll(*catalog));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CatalogV5_SearchOneDirectory)->Unit(benchmark::kMicrosecond);

void BM_CatalogV4_FullScan(benchmark::State& state) {
  {
    ::unlink(posix("i4.CAT").c_str());
    std::vector<VCatalogEntry> copy = entries();
    VCatalogStreamV4 catalog;
    if (!catalog.OpenNew("C:\\Bench\\i4.CAT")) std::abort();
    for (VCatalogEntry& entry : copy) {
      if (!catalog.WriteEntry(&entry)) std::abort();
    }
    if (!catalog.Close(nullptr)) std::abort();
  }
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting("C:\\Bench\\i4.CAT"));
  if (!catalog) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(searchAll(*catalog));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CatalogV4_FullScan)->Unit(benchmark::kMicrosecond);

void BM_SortedVector_Search(benchmark::State& state) {
  std::vector<std::string> paths;
  for (const VCatalogEntry& entry : entries()) paths.push_back(entry.name.GetPath());
  std::sort(paths.begin(), paths.end());
  const std::string directory = "C:\\top42\\mid3\\leaf7\\";
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto it = std::lower_bound(paths.begin(), paths.end(), directory);
         it != paths.end() && it->compare(0, directory.size(), directory) == 0; ++it) {
      found += it->find('\\', directory.size()) == std::string::npos;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SortedVector_Search)->Unit(benchmark::kMicrosecond);

// The same number of directories, each one level below the drive: a
// search of one of them meets the drive's whole child list.
std::vector<VCatalogEntry> flatEntries() {
  return makeEntries([](int d) { return "C:\\leaf" + std::to_string(d) + "\\"; });
}

// Writes the flat catalog of version `version` once, untimed.
const char* flatCatalog(int version) {
  static bool written[2] = {false, false};
  const char* name = version == 5 ? "C:\\Bench\\f5.CAT" : "C:\\Bench\\f4.CAT";
  if (written[version - 4]) return name;
  vault_bench::temporaryRoot();  // makes the drive
  std::vector<VCatalogEntry> copy = flatEntries();
  std::unique_ptr<VCatalogStream> catalog;
  if (version == 5) {
    catalog.reset(new VCatalogStreamV5);
  } else {
    catalog.reset(new VCatalogStreamV4);
  }
  if (!catalog->OpenNew(name)) std::abort();
  for (VCatalogEntry& entry : copy) {
    if (!catalog->WriteEntry(&entry)) std::abort();
  }
  if (!catalog->Close(nullptr)) std::abort();
  written[version - 4] = true;
  return name;
}

const char kFlatSearched[] = "C:\\leaf77777\\*.*";

void searchFlat(benchmark::State& state, int version) {
  std::unique_ptr<VCatalogStream> catalog(VCatalogStream::OpenExisting(flatCatalog(version)));
  if (!catalog) std::abort();
  for (auto _ : state) {
    VCatalogEntry entry;
    std::size_t found = 0;
    for (bool first = true; catalog->ReadEntry(kFlatSearched, -1, 0, first, entry); first = false) ++found;
    if (found != kFilesPerDirectory) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CatalogV5_SearchFlatDrive(benchmark::State& state) { searchFlat(state, 5); }
BENCHMARK(BM_CatalogV5_SearchFlatDrive)->Unit(benchmark::kMicrosecond);

void BM_CatalogV4_FlatFullScan(benchmark::State& state) { searchFlat(state, 4); }
BENCHMARK(BM_CatalogV4_FlatFullScan)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv, {{"BM_CatalogV5_SearchOneDirectory", "BM_CatalogV4_FullScan"},
                                                  {"BM_CatalogV5_SearchOneDirectory", "BM_SortedVector_Search"},
                                                  {"BM_CatalogV5_SearchFlatDrive", "BM_CatalogV4_FlatFullScan"}},
                                {{"BM_CatalogV5_Close/iterations:2/real_time", "BM_Sequential_SameBytes/real_time"},
                                 {"BM_CatalogV5_WriteAndClose/real_time", "BM_Sequential_SameBytes/real_time"}});
}
