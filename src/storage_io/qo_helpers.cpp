/*
 * Answers directory questions through a FileServices object made for the one call, and offers
 * small text and number helpers that keep no state between calls.
 */
#include "storage_io/qo_helpers.h"

#include <cctype>
#include <cmath>

#include "storage_io/file_services.h"

bool qo_PathExists(const char* path) { return path && FileServices().__PathIsDirectory(path) != 0; }

bool qo_PathEmpty(const char* path) { return path && FileServices().__PathIsDirectoryEmpty(path) != 0; }

bool qo_HasDriveNumber(const char* path) {
  return path && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

void qo_strcpy(char* dst, const char* src, unsigned size) {
  if (!dst || size == 0) return;
  unsigned n = 0;
  if (src)
    for (; n + 1 < size && src[n] != '\0'; ++n) dst[n] = src[n];
  dst[n] = '\0';
}

int strcpyUpper(char* dst, const char* src) {
  int n = 0;
  for (; src && src[n] != '\0'; ++n) {
    // isalpha and toupper are undefined for negative values, which a plain char above 0x7F can
    // have.
    const auto c = static_cast<unsigned char>(src[n]);
    dst[n] = static_cast<char>(std::isalpha(c) ? std::toupper(c) : c);
  }
  dst[n] = '\0';
  return n;
}

// 1234.5678 to one place: 0.5678 * 10 splits into 5 and 0.678, so 6 / 10 is added to 1234. For a
// negative value the rest is never positive, so nothing is rounded up.
void roundToDecimals(double* value, int decimals) {
  const double factor = decimals == 0 ? 1.0 : std::pow(10.0, decimals);
  double integral;
  const double fraction = std::modf(*value, &integral);
  double scaled;
  const double rest = std::modf(fraction * factor, &scaled);
  *value = integral + (rest >= 0.5 ? scaled + 1 : scaled) / factor;
}
