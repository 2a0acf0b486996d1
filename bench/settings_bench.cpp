// Reading a setting by name on the hot path (every log line asks for
// "LogTraceLevel") beside a look-up in an in-memory map of the same names:
// the registry store when nothing changed (a stored setting, and one that is
// absent so its default applies), and the shared-memory copy. After the
// usual table, each read's median time per call is printed as a multiple
// of the map look-up's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "config/config_accessor_factory.h"
#include "foundation/settings.h"
#include "ratio_reporter.h"
#include "temporary_root.h"

namespace {

void set_up() {
  static bool done = false;
  if (done) return;
  done = true;
  vault_bench::temporaryRoot();  // removed when the program ends
  ::setenv("VAULT_IPC_PREFIX", ("vb" + std::to_string(::getpid()) + ".").c_str(), 1);
  for (int i = 0; i < 40; ++i) sys_setconfignum(("Setting" + std::to_string(i)).c_str(), i);
  sys_setconfignum("LogTraceLevel", 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settled values are cached
}

}  // namespace

static void BM_MapLookup(benchmark::State& state) {
  std::map<std::string, unsigned> settings;
  for (int i = 0; i < 40; ++i) settings["Setting" + std::to_string(i)] = i;
  settings["LogTraceLevel"] = 3;
  for (auto _ : state) {
    // The name arrives as a C string, as it does at a settings call.
    auto it = settings.find(std::string("LogTraceLevel"));
    benchmark::DoNotOptimize(it == settings.end() ? 0u : it->second);
  }
}
BENCHMARK(BM_MapLookup);

// Reads a number setting through the registry accessor.
void read_registry_number(benchmark::State& state, const char* name) {
  set_up();
  CConfigAccessorFactory::instance(CConfigAccessorFactory::RegistryAccessor);
  for (auto _ : state) {
    unsigned value = 0;
    sys_getconfignum(name, &value, 7);
    benchmark::DoNotOptimize(value);
  }
}

static void BM_RegistrySetting(benchmark::State& state) { read_registry_number(state, "LogTraceLevel"); }
BENCHMARK(BM_RegistrySetting);

// A setting that is not stored: its default applies.
static void BM_RegistrySettingAbsent(benchmark::State& state) { read_registry_number(state, "NeverStoredSetting"); }
BENCHMARK(BM_RegistrySettingAbsent);

static void BM_RegistrySettingText(benchmark::State& state) {
  set_up();
  CConfigAccessorFactory::instance(CConfigAccessorFactory::RegistryAccessor);
  sys_setconfigstr("LoggingDateTimeFormat", "%Y-%m-%d %H:%M:%S");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto _ : state) {
    std::string value;
    sys_getconfigstr("LoggingDateTimeFormat", value, "");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RegistrySettingText);

static void BM_SharedMemorySetting(benchmark::State& state) {
  set_up();
  CConfigAccessorFactory::instance(CConfigAccessorFactory::SharedMemoryAccessor);
  for (int i = 0; i < 40; ++i) sys_setconfignum(("Setting" + std::to_string(i)).c_str(), i);
  sys_setconfignum("LogTraceLevel", 3);
  for (auto _ : state) {
    unsigned value = 0;
    sys_getconfignum("LogTraceLevel", &value, 0);
    benchmark::DoNotOptimize(value);
  }
  CConfigAccessorFactory::instance(CConfigAccessorFactory::RegistryAccessor);
}
BENCHMARK(BM_SharedMemorySetting);

int main(int argc, char** argv) {
  return vault_bench::runWithRatios(argc, argv,
                                    {{"BM_RegistrySetting", "BM_MapLookup"},
                                     {"BM_RegistrySettingAbsent", "BM_MapLookup"},
                                     {"BM_RegistrySettingText", "BM_MapLookup"},
                                     {"BM_SharedMemorySetting", "BM_MapLookup"}});
}
