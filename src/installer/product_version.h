#pragma once
// The product version of a program or library: the text of the ELF note
// ("Vault", type 1) our build writes into each of them, in place of a
// version resource.

#include <cstddef>
#include <string>

namespace Corvell {

constexpr unsigned kProductVersionNoteType = 1;
extern const char* const kProductVersionNoteOwner;  // "Vault"

// True with the note's text (up to its first zero) in `version`; false
// when the file is no ELF file or holds no such note.
bool readProductVersion(const std::string& posixPath, std::string& version);
// The same for ELF bytes in memory.
bool readProductVersion(const char* data, std::size_t size, std::string& version);

}  // namespace Corvell
