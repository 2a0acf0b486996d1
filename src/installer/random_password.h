#pragma once
// Random passwords for the vault's service account, drawn from the
// operating system's generator (OpenSSL's RAND_bytes), each character
// uniformly one of the 70 of kPasswordAlphabet.

#include <cstddef>
#include <string>

namespace Corvell {

extern const char kPasswordAlphabet[];  // 70 characters
constexpr std::size_t kPasswordAlphabetSize = 70;

// `length` characters; raises std::runtime_error when the generator fails.
std::string randomPassword(std::size_t length);

}  // namespace Corvell
