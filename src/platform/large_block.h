#pragma once
// Large blocks of process memory for caches that fill many megabytes at
// once. The system backs such a block a page at a time on first touch, and
// each of those faults is costly (under some hypervisors tens of
// microseconds), so a large block is aligned and advised to be backed by
// huge pages where the kernel has them: one fault per 2 MiB. Its bytes are
// undefined until written.

#include <cstddef>

namespace platform {

// A block of `bytes` (rounded up to whole huge pages), all zeros, or null
// when the system has no memory for it.
unsigned char* allocate_large_block(std::size_t bytes);
// Gives back a block from allocate_large_block of the same `bytes`.
void free_large_block(unsigned char* block, std::size_t bytes);

}  // namespace platform
