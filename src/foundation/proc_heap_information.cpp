/*
 * Reads one setting and makes up to two independent HeapSetInformation calls from it; a failure is
 * only reported to the debugger output, and the next option is still tried.
 */
#include "foundation/proc_heap_information.h"

#include "foundation/error.h"
#include "foundation/settings.h"
#include "platform/last_error.h"
#include "platform/process_heap.h"

namespace {

void debugOutput(BOOL done, const char* success, const char* failure) {
  // The error code is read only on failure, before another system call can replace it.
  const std::string text =
      done ? std::string(success) : VaultUtilities::formatMessage(failure, static_cast<int>(GetLastError()));
  OutputDebugStringA(text.c_str());
}

}  // namespace

ProcHeapInformation::ProcHeapInformation() {
  unsigned int stored = 3;
  sys_getconfignum("SetHeapInfo", &stored, 3);
  // A stored 0xFFFFFFFF becomes -1 here and so switches on nothing.
  const int mode = static_cast<int>(stored);
  if (mode <= 0) return;
  // This test and the one for 1 are separate, so 3 or 7 passes both.
  if (mode != 2) {
    debugOutput(HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0),
                "Heap terminate-on-corruption has been enabled.\n",
                "Failed to enable heap terminate-on-corruption with LastError %d.\n");
  }
  if (mode != 1) {
    ULONG lowFragmentation = 2;
    debugOutput(HeapSetInformation(GetProcessHeap(), HeapCompatibilityInformation, &lowFragmentation,
                                   sizeof lowFragmentation),
                "The low-fragmentation heap has been enabled.\n",
                "Failed to enable the low-fragmentation heap with LastError %d.\n");
  }
}
