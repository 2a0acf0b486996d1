/*
 * Hands each error to the installed sink or, when none is installed, appends one line to a file
 * named after the event source. The sink is a function-local static guarded by one mutex, which
 * both the report and the setter take.
 */
#include "storage_io/system_event_report.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/environment.h"

namespace VaultStorageApi {

const char* const kFileServicesEventSource = "Vault File Services";

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

SystemEventSink& installedSink() {
  static SystemEventSink sink;
  return sink;
}

void appendToEventFile(const VaultUtilities::Error& error) {
  const std::string path = platform::vault_root() + "/eventlog/" + kFileServicesEventSource + ".log";
  if (std::FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%d %u %s\n", error.getModuleId(), error.getErrorId(), error.what());
    std::fclose(file);
  }
}

}  // namespace

void reportSystemEvent(const VaultUtilities::Error& error) {
  SystemEventSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    // Copied under the lock and called after its release, so a sink may itself call
    // reportSystemEvent or setSystemEventSink without deadlocking on the non-recursive mutex.
    sink = installedSink();
  }
  if (sink) {
    sink(error);
  } else {
    appendToEventFile(error);
  }
}

SystemEventSink setSystemEventSink(const SystemEventSink& sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  SystemEventSink previous = installedSink();
  installedSink() = sink;
  return previous;
}

}  // namespace VaultStorageApi
