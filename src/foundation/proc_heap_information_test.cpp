/*
 * Builds ProcHeapInformation under several setting values and compares what a sink catches from
 * the debugger output, then calls HeapSetInformation directly to check which heap, values and
 * sizes it takes.
 */
#include "foundation/proc_heap_information.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/settings.h"
#include "platform/process_heap.h"

namespace {

const char kTerminate[] = "Heap terminate-on-corruption has been enabled.\n";
const char kLowFragmentation[] = "The low-fragmentation heap has been enabled.\n";

TEST(ProcHeapInformationTest, SettingChoosesTheHeapOptions) {
  struct Case {
    int setting;  // -1: not stored
    std::string output;
  };
  // The unstored case must come first: nothing here removes a setting once a later case has stored
  // it.
  const Case cases[] = {
      {-1, std::string(kTerminate) + kLowFragmentation},
      {1, kTerminate},
      {2, kLowFragmentation},
      {3, std::string(kTerminate) + kLowFragmentation},
      {0, ""},
  };
  std::string output;
  platform::set_debug_output_sink([&](const std::string& text) { output += text; });
  for (const Case& c : cases) {
    if (c.setting >= 0) sys_setconfignum("SetHeapInfo", static_cast<unsigned>(c.setting));
    // The sink appends, so the text of the case before must go.
    output.clear();
    ProcHeapInformation apply;
    EXPECT_EQ(c.output, output) << "SetHeapInfo " << c.setting;
  }
  sys_setconfignum("SetHeapInfo", 0xFFFFFFFFu);  // negative: nothing
  output.clear();
  ProcHeapInformation none;
  EXPECT_EQ("", output);
  // The sink refers to the local output and must be removed before that goes out of scope.
  platform::set_debug_output_sink(nullptr);
}

TEST(ProcHeapInformationTest, OnlyTheProcessHeapAndKnownValuesAreAccepted) {
  ULONG value = 2;
  EXPECT_TRUE(HeapSetInformation(GetProcessHeap(), HeapCompatibilityInformation, &value, sizeof value));
  value = 1;
  EXPECT_FALSE(HeapSetInformation(GetProcessHeap(), HeapCompatibilityInformation, &value, sizeof value));
  value = 2;
  EXPECT_FALSE(HeapSetInformation(&value, HeapCompatibilityInformation, &value, sizeof value));
  // The value is the accepted 2, but a size of 1 is less than a ULONG.
  EXPECT_FALSE(HeapSetInformation(GetProcessHeap(), HeapCompatibilityInformation, &value, 1));
}

}  // namespace
