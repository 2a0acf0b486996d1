#include "platform/process_heap.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/last_error.h"

namespace {

char g_process_heap;  // its address is the handle

std::mutex g_sink_mutex;
platform::DebugOutputSink g_sink;

BOOL invalid() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

HANDLE GetProcessHeap() { return &g_process_heap; }

BOOL HeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS informationClass, void* information,
                        std::size_t length) {
  // glibc always aborts on a heap it finds damaged, so termination on
  // corruption is in force already; Windows ignores the handle for it.
  if (informationClass == HeapEnableTerminationOnCorruption) return TRUE;
  if (heap != GetProcessHeap() || informationClass != HeapCompatibilityInformation || !information ||
      length < sizeof(ULONG)) {
    return invalid();
  }
  ULONG value;
  std::memcpy(&value, information, sizeof value);
  return value == 0 || value == 2 ? TRUE : invalid();
}

void OutputDebugStringA(const char* text) {
  if (!text) return;
  platform::DebugOutputSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) {
    sink(text);
  } else if (std::getenv("VAULT_DEBUG_OUTPUT")) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
  }
}

namespace platform {

DebugOutputSink set_debug_output_sink(DebugOutputSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  std::swap(g_sink, sink);
  return sink;
}

}  // namespace platform
