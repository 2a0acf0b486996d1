// Reading a registry value (held key, present and absent, and an
// open-read-close) beside reading the same few bytes from a plain file, and
// writing a new value into keys of 10 to 10^4 values beside the bare
// temporary file, fsync and rename in a folder of as many files, without and
// with the folder's fsync. Writes are timed by the clock on the wall: an
// fsync waits for the disk, which the processor's time does not see.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "temporary_root.h"

namespace {

const char kConfig[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";

std::string set_up() {
  static std::string root;
  if (root.empty()) {
    root = vault_bench::temporaryRoot();  // removed when the program ends
    HKEY key;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kConfig, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    DWORD value = 809;
    RegSetValueExA(key, "AgentPortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    std::ofstream(root + "/plain.bin", std::ios::binary).write(reinterpret_cast<const char*>(&value), sizeof(value));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settled values are cached
  }
  return root;
}

}  // namespace

// Reads `name` through a key held open, as the settings do.
void query_held_key(benchmark::State& state, const char* name) {
  set_up();
  HKEY key;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfig, 0, KEY_READ, &key);
  for (auto _ : state) {
    DWORD value = 0, size = sizeof(value), type = 0;
    benchmark::DoNotOptimize(RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
  }
  RegCloseKey(key);
}

static void BM_RegistryQueryHeldKey(benchmark::State& state) { query_held_key(state, "AgentPortNumber"); }
BENCHMARK(BM_RegistryQueryHeldKey);

// A value that is not there (a setting left at its default).
static void BM_RegistryQueryHeldKeyAbsent(benchmark::State& state) { query_held_key(state, "NeverStored"); }
BENCHMARK(BM_RegistryQueryHeldKeyAbsent);

static void BM_RegistryOpenQueryClose(benchmark::State& state) {
  set_up();
  for (auto _ : state) {
    HKEY key;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfig, 0, KEY_READ, &key);
    DWORD value = 0, size = sizeof(value), type = 0;
    benchmark::DoNotOptimize(
        RegQueryValueExA(key, "agentportnumber", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
    RegCloseKey(key);
  }
}
BENCHMARK(BM_RegistryOpenQueryClose);

static void BM_PlainFileRead(benchmark::State& state) {
  std::string path = set_up() + "/plain.bin";
  for (auto _ : state) {
    DWORD value = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, &value, sizeof(value)));
    ::close(fd);
  }
}
BENCHMARK(BM_PlainFileRead);

namespace {

// A key of `count` values, made by copying one value's file (the registry
// reads the folder once, as after any outside change).
HKEY full_key(int count) {
  std::string name = "SOFTWARE\\Full" + std::to_string(count);
  HKEY key;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  DWORD value = 1;
  RegSetValueExA(key, "Value_0", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  std::string dir = set_up() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Full" + std::to_string(count) + "/";
  std::ifstream in(dir + "@Value_0", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int i = 1; i < count; ++i) std::ofstream(dir + "@Value_" + std::to_string(i), std::ios::binary) << content;
  DWORD size = sizeof(value);
  RegQueryValueExA(key, "value_absent", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  return key;
}

}  // namespace

static void BM_RegistryWriteNewValue(benchmark::State& state) {
  HKEY key = full_key(static_cast<int>(state.range(0)));
  int next = 0;
  for (auto _ : state) {
    DWORD value = static_cast<DWORD>(next);
    std::string name = "New_" + std::to_string(next++);
    RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  RegCloseKey(key);
}
BENCHMARK(BM_RegistryWriteNewValue)->ArgsProduct({vault_bench::sizes({10, 1000, 10000})})->UseRealTime();

// The bare write: temporary file, fsync, rename into a folder of `count`
// files; `durable` adds the folder's fsync that makes the new name survive
// a power cut, as every acknowledged registry write does.
void bare_write(benchmark::State& state, bool durable) {
  const int count = static_cast<int>(state.range(0));
  std::string dir = set_up() + (durable ? "/durable" : "/bare") + std::to_string(count);
  ::mkdir(dir.c_str(), 0700);
  for (int i = 0; i < count; ++i) std::ofstream(dir + "/@Value_" + std::to_string(i)) << "x";
  int next = 0;
  for (auto _ : state) {
    DWORD value = static_cast<DWORD>(next);
    std::string temp = dir + "/.tmp", name = dir + "/@New_" + std::to_string(next++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    benchmark::DoNotOptimize(::write(fd, &value, sizeof(value)));
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), name.c_str());
    if (durable) {
      int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(folder);
      ::close(folder);
    }
  }
}

static void BM_BareWrite(benchmark::State& state) { bare_write(state, false); }
BENCHMARK(BM_BareWrite)->ArgsProduct({vault_bench::sizes({10, 1000, 10000})})->UseRealTime();

static void BM_BareDurableWrite(benchmark::State& state) { bare_write(state, true); }
BENCHMARK(BM_BareDurableWrite)->ArgsProduct({vault_bench::sizes({10, 1000, 10000})})->UseRealTime();

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(
      argc, argv,
      {{"BM_RegistryQueryHeldKey", "BM_PlainFileRead"},
       {"BM_RegistryQueryHeldKeyAbsent", "BM_PlainFileRead"},
       {"BM_RegistryOpenQueryClose", "BM_PlainFileRead"},
       {"BM_RegistryWriteNewValue/10/real_time", "BM_BareWrite/10/real_time"},
       {"BM_RegistryWriteNewValue/1000/real_time", "BM_BareWrite/1000/real_time"},
       {"BM_RegistryWriteNewValue/10000/real_time", "BM_BareWrite/10000/real_time"},
       {"BM_RegistryWriteNewValue/10/real_time", "BM_BareDurableWrite/10/real_time"},
       {"BM_RegistryWriteNewValue/1000/real_time", "BM_BareDurableWrite/1000/real_time"},
       {"BM_RegistryWriteNewValue/10000/real_time", "BM_BareDurableWrite/10000/real_time"}});
}
