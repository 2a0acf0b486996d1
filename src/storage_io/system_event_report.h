#pragma once
// The one road by which the file services report to the Application event
// log, under the source "Vault File Services": a final failure of the local
// provider and a log call that came back into itself. Reports go through
// VaultUtilities::WriteSystemEvent; tests may install a sink in its place.
// logging/system_event_report.cpp defines it.

#include <functional>

#include "foundation/error.h"

namespace VaultStorageApi {

extern const char* const kFileServicesEventSource;  // "Vault File Services"

void reportSystemEvent(const VaultUtilities::Error& error);

typedef std::function<void(const VaultUtilities::Error&)> SystemEventSink;
// Installs `sink` (empty: the default) and returns the one it replaces.
SystemEventSink setSystemEventSink(const SystemEventSink& sink);

}  // namespace VaultStorageApi
