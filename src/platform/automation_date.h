#pragma once
// Automation DATE: days since 1899-12-30 00:00 as a double; the fraction
// is the time of day and counts forward from midnight even when the date is
// negative (-1.25 is 1899-12-29 06:00). Dates run from 0100-01-01
// (-657434) to 9999-12-31 (2958465). Conversions are exact to the second:
// a time is rounded to the nearest second (half a second up) and
// milliseconds are neither read nor written.

#include "platform/variant.h"
#include "platform/win_time.h"

constexpr DATE kMinAutomationDate = -657434.0;
constexpr DATE kMaxAutomationDate = 2958465.99999999;

// FALSE for a value outside the range (or not a number).
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time);
// FALSE for fields that are no calendar date and time (month 13, day 0,
// hour 24, a year before 100 or after 9999).
INT SystemTimeToVariantTime(SYSTEMTIME* time, DATE* date);
