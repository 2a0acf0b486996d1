#pragma once
// Wiping a secret (a password) from memory once it is used: explicit_bzero,
// since a plain fill before the memory is freed may be left out by the
// compiler.

#include <string.h>

#include <string>

namespace platform {

// Zeroes `secret`'s characters and empties it.
inline void wipe_secret(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(&secret[0], secret.size());
  secret.clear();
}

}  // namespace platform
