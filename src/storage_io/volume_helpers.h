#pragma once
// Small helpers of the file layer shared by several subsystems.

#include <cstdint>
#include <string>

// Whether `path` exists, asked through the file services (so it holds for
// UNC and cloud paths too); one trailing backslash is ignored ("C:\" asks
// about "C:"). The first argument is not used.
bool qo_FileExists(void* unused, const char* path);

namespace VaultUtilities {

// h = h * 31 + byte over `length` bytes taken as signed chars, from 0,
// modulo 2^32: the key of lock and cache tables.
std::uint32_t getHashCode(const char* text, std::uint32_t length);

// A copy with every character through the C library's toupper.
std::string upperCaseCopy(const std::string& text);

// Removes the leading blanks (spaces only) in place; a copy of the result.
std::string stripLeadingBlanks(std::string& text);

// Removes the trailing blanks (spaces only) in place; a copy of the
// result. A text of blanks only stays as it is.
std::string stripTrailingBlanks(std::string& text);

}  // namespace VaultUtilities
