#pragma once
// ProcHeapInformation: a host program makes one at start to apply the
// process-heap setting "SetHeapInfo" (default 3): 1 enables termination on
// heap corruption, 2 the low-fragmentation heap, any other positive value
// both, 0 or less neither. The outcome goes to the debugger output.

class ProcHeapInformation {
 public:
  ProcHeapInformation();
};
