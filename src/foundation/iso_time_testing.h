#pragma once
// Test assertion for date records: equal byte for byte, shown as text when
// they differ.

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/iso_time.h"

inline ::testing::AssertionResult sameRecord(const isotime& expected, const isotime& actual) {
  unsigned char a[16], b[16];
  isotimeToBytes(expected, a);
  isotimeToBytes(actual, b);
  if (std::memcmp(a, b, 16) == 0) return ::testing::AssertionSuccess();
  char x[40], y[40];
  dat_iso2ascEx(x, &expected, 0);
  dat_iso2ascEx(y, &actual, 0);
  return ::testing::AssertionFailure() << "expected " << x << " got " << y;
}
