#pragma once
// atol as the system's numbers in outside text were read: blanks, a sign,
// decimal digits, anything after them ignored, 0 when there are none. A
// value beyond the 32-bit range gives the nearest bound, never an
// undefined overflow.

#include <cstdint>

std::int32_t clampedAtol(const char* text);
