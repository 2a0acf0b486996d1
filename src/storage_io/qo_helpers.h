#pragma once
// Small plain-function helpers of the OS layer.

// Asked through the file services (so they hold for shares and cloud
// paths too): an existing directory (a file gives false), and an existing
// empty directory.
bool qo_PathExists(const char* path);
bool qo_PathEmpty(const char* path);

// True when the path begins with a drive letter and a colon ("C:...").
bool qo_HasDriveNumber(const char* path);

// Copies at most `size` - 1 characters of `src` and always terminates
// `dst`; `size` 0 writes nothing. A null `src` copies nothing.
void qo_strcpy(char* dst, const char* src, unsigned size);

// Copies `src` with its letters in upper case and terminates `dst`, which
// must hold strlen(src) + 1 bytes; the number of characters copied.
int strcpyUpper(char* dst, const char* src);

// Rounds `*value` to `decimals` places: half up for positive values, while
// negative values lose their further digits without rounding.
void roundToDecimals(double* value, int decimals);
