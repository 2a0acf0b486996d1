#pragma once
// The error replies of the RPC server runtime as whole records (the length
// word, then what ONC RPC codes), written out word by word from their
// layouts: the server's tests compare what it sends with them, and the
// libtirpc tests decode them with xdr_replymsg.

#include <cstdint>
#include <string>
#include <vector>

namespace rpc_error_replies {

constexpr std::uint32_t kXid = 0x0A0B0C0D;

inline std::string words(const std::vector<std::uint32_t>& values) {
  std::string out;
  for (std::uint32_t v : values) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  return out;
}

// Accepted (status 0), null verifier, accept status, low 0, high 0.
inline std::string accepted(std::uint32_t status) { return words({36, kXid, 1, 0, 0, 0, status, 0, 0}); }
// Denied (status 1), RPC_MISMATCH (0), low 0, high 0.
inline std::string versionMismatch() { return words({28, kXid, 1, 1, 0, 0, 0}); }
// Denied (status 1), AUTH_ERROR (1), the auth status.
inline std::string authError(std::uint32_t why) { return words({24, kXid, 1, 1, 1, why}); }

}  // namespace rpc_error_replies
