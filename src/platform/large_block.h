#pragma once
// Large blocks of process memory for caches that fill many megabytes at
// once. A block is aligned to huge pages, so that a system that gives them
// unasked backs it with them; it is not advised to take them, as the kernel
// then compacts memory at each fault to find one, which on a busy machine
// stalls the fault for up to seconds (a cache of a few hundred megabytes
// then took twenty times longer to fill). Its bytes are undefined until written.

#include <cstddef>

namespace platform {

// A block of `bytes` (rounded up to whole huge pages), all zeros, or null
// when the system has no memory for it.
unsigned char* allocate_large_block(std::size_t bytes);
// Backs `bytes` of a new block from `block` on (whole pages around them)
// with memory in one call, before they are used: far cheaper than a fault
// at the first touch of each page (two when the first touch reads). Best
// effort: a system without the call leaves the pages to their faults.
void populate_large_block(unsigned char* block, std::size_t bytes);
// Gives back a block from allocate_large_block of the same `bytes`.
void free_large_block(unsigned char* block, std::size_t bytes);

}  // namespace platform
