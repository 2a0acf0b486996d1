#pragma once
// The process heap's settings and the debugger output channel.
//
// HeapSetInformation on the process heap: termination on corruption is
// what glibc does anyway (it aborts on a heap it finds damaged);
// compatibility value 2 (the low-fragmentation heap) is accepted as it
// stands, since glibc already serves small blocks from size-class bins.
// Any other heap, class or value fails with ERROR_INVALID_PARAMETER.
//
// OutputDebugStringA goes where a debugger would see it: to an installed
// sink (tests), else to standard error when VAULT_DEBUG_OUTPUT is set,
// else nowhere, as on a machine without a debugger.

#include <cstddef>
#include <functional>
#include <string>

#include "platform/win_types.h"

enum HEAP_INFORMATION_CLASS { HeapCompatibilityInformation = 0, HeapEnableTerminationOnCorruption = 1 };

HANDLE GetProcessHeap();
BOOL HeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS informationClass, void* information,
                        std::size_t length);

void OutputDebugStringA(const char* text);

namespace platform {

using DebugOutputSink = std::function<void(const std::string&)>;
// Installs a sink for OutputDebugStringA (empty: back to the default);
// returns the previous one.
DebugOutputSink set_debug_output_sink(DebugOutputSink sink);

}  // namespace platform
