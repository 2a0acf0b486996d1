/*
 * Checks that blocks come back aligned, zeroed and writable up to the last requested byte, and
 * that two live blocks of one size do not overlap.
 */
#include "platform/large_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(LargeBlock, BlocksAreAlignedWritableAndApart) {
  // The third size is one byte over a huge page, so its last byte lies in a second one.
  const std::size_t sizes[] = {1, 4096, (2u << 20) + 1, 9u << 20};
  for (std::size_t bytes : sizes) {
    unsigned char* a = platform::allocate_large_block(bytes);
    unsigned char* b = platform::allocate_large_block(bytes);
    ASSERT_NE(a, nullptr) << bytes;
    ASSERT_NE(b, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % (2u << 20), 0u) << bytes;
    platform::populate_large_block(a, bytes);
    EXPECT_EQ(a[0], 0) << bytes;
    EXPECT_EQ(a[bytes - 1], 0) << bytes;
    std::memset(a, 0xA5, bytes);
    std::memset(b, 0x5A, bytes);
    EXPECT_EQ(a[0], 0xA5);
    EXPECT_EQ(a[bytes - 1], 0xA5);
    EXPECT_EQ(b[bytes - 1], 0x5A);
    platform::free_large_block(a, bytes);
    platform::free_large_block(b, bytes);
  }
}

}  // namespace
