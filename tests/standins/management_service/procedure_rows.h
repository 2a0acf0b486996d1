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
//           n(items)  a list: count word, then each element's items
//              (value: the elements joined by the record separator \x1e,
//              each element's values by the unit separator \x1f; gates
//              apply inside too). A list of strings is n(s).
// Default values are blank-separated; "~" is the empty text and "$protocol",
// "$major", "$minor", "$build" are the versions the test set, "$packed" the
// program version packed into a word (major in the high half; from major 3
// on minor and build in a byte each, below it minor in the low half).

#include <cstdint>

namespace management_standin {

struct ProcedureRow {
  std::uint32_t procedure;
  const char* argument;
  const char* result;
  const char* defaults;
  // A check of the argument the stand-in makes before it answers, or null:
  // "password" deciphers the third value under the second and answers -1
  // when it is not the password the test expects; "ntlm" passes the token
  // to the connection's GSSAPI acceptor (gss-ntlmssp, the users of the
  // stand-in's NTLM_USER_FILE).
  const char* check = nullptr;
};

// Procedures without a row are recorded and answered "procedure
// unavailable" (accept status 3) unless the test gives a raw result.
inline const ProcedureRow kProcedureRows[] = {
    {0, "", "", ""},                    // no operation
    {1, "", "w w w", "0 $protocol 0"},  // DIVA_GETVER: unused, the protocol version, status
    {2, "", "t w", "~ 0"},              // DIVA_DISCONNECT: the vault's time, status
    // DIVA_SYSINFO: texts, numbers and bytes the vault defines, the packed
    // program version ($packed), the status last.
    {3, "", "s w s >=2:w >=4:s >=4:s w b w >=5:w >=6:b w", "text1 11 text2 65538 text3 text4 $packed 5 22 33 6 0"},
    // DIVA_AUTHORIZE: domain, user name, the password enciphered under the
    // user name, the client type; the status is -1 unless the password is
    // the one the test expects.
    {4, "s s s >=5708:w", "w", "0", "password"},
    {93, "w", "w n(w s)", "0 ~"},  // DIVA_GET_ERRORS: status, the list of code and text
    // DIVA_WIN_AUTHENTICATION: the client's NTLM token, its client type and
    // GUID; the status (1 complete, 0 go on, -1 refused) and the service's
    // token, from a real acceptor. Values a test sets replace the acceptor's
    // one by one.
    {254, "w k >=5708:w >=5712:s", "w w k", "-1 0 ~", "ntlm"},
#include "tests/standins/management_service/config_procedure_rows.inc"
};

}  // namespace management_standin
