// Binary streams over a file beside the same calls over memory plus one
// write (or read) of the whole result: 1 M WriteInt32 and 1 M WriteString of
// 16 characters, and reading them back. Goal: file mode within 3 times the
// memory reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "smoke.h"
#include "storage_io/binary_stream.h"
#include "temporary_root.h"

namespace {

const int kCalls = vault_bench::fullOrSmoke(1000000, 10000);
const char kText[] = "sixteen chars ok";  // 16 characters
// sizeof counts the terminating zero, so a pair of calls takes 4 + 17 = 21 bytes: 21000000 in a
// full run, 210000 in smoke mode. The memory benchmarks size their buffers by this with no slack,
// so it must change along with writeCalls.
const std::size_t kBytes = kCalls * (4 + sizeof kText);

void writeCalls(VBinaryStream& stream) {
  for (int i = 0; i < kCalls; ++i) {
    stream.WriteInt32(static_cast<std::uint32_t>(i));
    stream.WriteString(kText);
  }
}

// Must read in the order writeCalls wrote, an integer and then a string, as nothing here looks for
// where a record starts.
void readCalls(VBinaryStream& stream) {
  std::int32_t value = 0;
  char text[32];
  for (int i = 0; i < kCalls; ++i) {
    stream.ReadInt32(value);
    stream.ReadString(text, sizeof text);
  }
  benchmark::DoNotOptimize(value);
}

void BM_Write_File(benchmark::State& state) {
  // Called ahead of the loop so that setting up the root is not timed.
  vault_bench::temporaryRoot();
  for (auto _ : state) {
    ::unlink((vault_bench::temporaryRoot() + "/drives/c/Bench/w.bin").c_str());
    VBinaryStream stream;
    stream.Open("C:\\Bench\\w.bin", VBinaryStream::WRITE);
    writeCalls(stream);
    // Closing stays inside the timed loop, so work the stream leaves until then counts too.
    stream.Close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Write_File)->Unit(benchmark::kMillisecond);

void BM_Write_MemoryAndOneWrite(benchmark::State& state) {
  const std::string path = vault_bench::temporaryRoot() + "/drives/c/Bench/m.bin";
  // Allocated and zero-filled once, outside the timing; each iteration overwrites the same bytes.
  std::vector<unsigned char> buffer(kBytes);
  for (auto _ : state) {
    VBinaryStream stream;
    stream.Open(buffer.data(), static_cast<unsigned>(buffer.size()), VBinaryStream::WRITE);
    writeCalls(stream);
    // O_TRUNC drops the previous iteration's contents, as the unlink does in BM_Write_File.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Write_MemoryAndOneWrite)->Unit(benchmark::kMillisecond);

// The file both read benchmarks read, written once by whichever runs
// first, so either can run alone or in any order.
void makeReadInput() {
  // Static because the library may call a benchmark function several times while it settles the
  // iteration count; the input is still written once.
  static bool made = false;
  if (made) return;
  vault_bench::temporaryRoot();
  VBinaryStream stream;
  stream.Open("C:\\Bench\\r.bin", VBinaryStream::WRITE);
  writeCalls(stream);
  stream.Close();
  made = true;
}

void BM_Read_File(benchmark::State& state) {
  makeReadInput();
  for (auto _ : state) {
    VBinaryStream stream;
    stream.Open("C:\\Bench\\r.bin", VBinaryStream::READ);
    readCalls(stream);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Read_File)->Unit(benchmark::kMillisecond);

void BM_Read_OneReadAndMemory(benchmark::State& state) {
  makeReadInput();
  // The file makeReadInput wrote as C:\Bench\r.bin, under its path on the host.
  const std::string path = vault_bench::temporaryRoot() + "/drives/c/Bench/r.bin";
  std::vector<unsigned char> buffer(kBytes);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    // A file shorter than kBytes ends the run here, so the 21 bytes per pair are checked against
    // what the stream really wrote.
    if (::read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
    ::close(fd);
    VBinaryStream stream;
    stream.Open(buffer.data(), static_cast<unsigned>(buffer.size()), VBinaryStream::READ);
    readCalls(stream);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Read_OneReadAndMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // In each pair the file benchmark comes first and its memory reference second. The names must
  // match the registered ones; Unit adds no suffix to them.
  return vault_bench::runWithRatios(
      argc, argv, {{"BM_Write_File", "BM_Write_MemoryAndOneWrite"}, {"BM_Read_File", "BM_Read_OneReadAndMemory"}});
}
