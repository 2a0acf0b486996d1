#pragma once
// The stand-in management service's procedures: one row each, saying how
// the call's argument is read and how the result is laid out, with the
// values answered when a test sets none. Typed from the protocol's own
// description, never taken from the client's codecs.
//
// Layout notation: items separated by blanks, each an optional version
// gate and a type.
//   gates   ">=N:" the item is there from protocol version N on,
//           "<N:"  only below N; gates may be chained (">=5500:<5700:w").
//   types   w  32-bit word (value: decimal, negative allowed)
//           h  16-bit value widened to a word (decimal)
//           b  one byte (decimal)
//           s  length word and the bytes, unpadded (value: the text)
//           k  count word and the bytes of a byte block (value: the bytes)
//           q  64-bit value as low word then high word (decimal)
//           t  20-byte time record (value: 40 hex digits)
//           L  count word and that many strings (value: the strings
//              joined by the unit separator \x1f)
// Default values are blank-separated; "~" is the empty text and "$protocol",
// "$major", "$minor", "$build" are the versions the test set.

#include <cstdint>

namespace management_standin {

struct ProcedureRow {
  std::uint32_t procedure;
  const char* argument;
  const char* result;
  const char* defaults;
};

// Procedures without a row are recorded and answered "procedure
// unavailable" (accept status 3) unless the test gives a raw result.
inline const ProcedureRow kProcedureRows[] = {
    {0, "", "", ""},                     // no operation
    {1, "", "w", "$protocol"},           // the vault's protocol version
};

}  // namespace management_standin
