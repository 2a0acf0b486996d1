// Reading a registry value (held key, present and absent, and an
// open-read-close) beside reading the same few bytes from a plain file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/registry.h"

namespace {

const char kConfig[] = "SOFTWARE\\Tarnex\\Tallowmir\\Keldmoor\\Config";

std::string set_up() {
  static std::string root;
  if (root.empty()) {
    char pattern[] = "/tmp/vault-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VAULT_ROOT", root.c_str(), 1);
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
