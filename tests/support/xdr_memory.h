#pragma once
// Runs an XDR filter over a memory stream, for the record tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpc/xdr.h"

namespace vault_test {

// What `filter` wrote, encoding into a buffer of `size` bytes.
inline std::string xdrEncoded(const std::function<int(xdr*)>& filter, std::uint32_t size = 4096) {
  std::vector<char> buffer(size);
  xdr x;
  EXPECT_TRUE(xdrmem_create(&x, buffer.data(), size, XDR_ENCODE));
  EXPECT_EQ(1, filter(&x));
  std::string out(buffer.data(), x.x_ops->x_getpostn(&x));
  xdr_destroy(&x);
  return out;
}

}  // namespace vault_test
