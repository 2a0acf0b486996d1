#pragma once
// Readable texts of coded SIDF values for listings and diagnostics, and a
// dump of a coder state. Each *2asc call writes a zero-terminated text into
// the caller's buffer, which must hold the longest text of its kind.

#include <cstdint>
#include <string>

struct sidf;

int sidf_strmtyp2asc(char* out, std::uint16_t value);
int sidf_strmfmt2asc(char* out, std::uint16_t value);
int sidf_medtyp2asc(char* out, std::uint16_t value);
// Both return 4.
int sidf_fmtnam2asc(char* out, std::uint32_t value);
int sidf_fmtver2asc(char* out, std::uint32_t value);
int sidf_medmrk2asc(char* out, std::uint32_t value);
int sidf_srcos2asc(char* out, std::uint32_t value);
int sidf_restyp2asc(char* out, std::uint32_t value);
int sidf_srcnam2asc(char* out, std::uint32_t value);
int sidf_namspc2asc(char* out, std::uint32_t value);
int sidf_buftyp2asc(char* out, std::uint32_t value);
int sidf_bckopt2asc(char* out, std::uint32_t value);
// Appends to the text already in `out`.
int sidf_bckcat2asc(char* out, std::uint32_t value);
int sidf_peripheral2asc(char* out, std::uint32_t value);
int sidf_category2asc(char* out, std::uint32_t value);

// Prints the coder's references, full-path names and a few values to
// standard output; "(none)" for a missing calculator or attribute header.
void sidf_dump(sidf* state);

namespace Sidf {
// The source OS text of 0 to 15; std::runtime_error "Source OS not recognized" otherwise.
std::string SourceOSName(unsigned value);
}  // namespace Sidf
