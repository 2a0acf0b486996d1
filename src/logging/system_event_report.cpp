/*
 * Routes an error to the installed sink, or to the event log under a fixed source when none is
 * installed; one mutex guards the sink slot.
 */
#include "storage_io/system_event_report.h"

#include <mutex>

#include "logging/system_event.h"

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

}  // namespace

void reportSystemEvent(const VaultUtilities::Error& error) {
  // The sink is copied under the lock but called after its release, so it may itself call
  // setSystemEventSink without deadlock.
  SystemEventSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = installedSink();
  }
  if (sink) {
    sink(error);
  } else {
    VaultUtilities::WriteSystemEvent(error, kFileServicesEventSource, nullptr, 0);
  }
}

SystemEventSink setSystemEventSink(const SystemEventSink& sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  SystemEventSink previous = installedSink();
  installedSink() = sink;
  return previous;
}

}  // namespace VaultStorageApi
