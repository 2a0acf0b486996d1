#include "platform/large_block.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

namespace {

constexpr std::size_t kHugePage = 2u << 20;

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

unsigned char* allocate_large_block(std::size_t bytes) {
  const std::size_t size = rounded(bytes == 0 ? 1 : bytes);
  // One huge page more, so that the block can start on a huge-page boundary.
  void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned != start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = aligned + size;
  const std::uintptr_t mappedEnd = start + size + kHugePage;
  if (mappedEnd != end) ::munmap(reinterpret_cast<void*>(end), mappedEnd - end);
  auto* block = reinterpret_cast<unsigned char*>(aligned);
  // Not advised to take huge pages: the kernel then compacts memory at the
  // fault to find them, which on a busy machine stalls for seconds.
  return block;
}

void populate_large_block(unsigned char* block, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  if (!block || bytes == 0) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block) / kPage * kPage;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes + kPage - 1) / kPage * kPage;
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)bytes;
#endif
}

void free_large_block(unsigned char* block, std::size_t bytes) {
  if (block) ::munmap(block, rounded(bytes == 0 ? 1 : bytes));
}

}  // namespace platform
