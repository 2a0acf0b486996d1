#pragma once
// Encodings made by libtirpc, the independent reference for the aligned
// subset of the agent RPC's XDR variant. Kept apart from rpc/xdr.h, whose
// names would meet libtirpc's in one translation unit.

#include <cstdint>
#include <string>

namespace tirpc_coder {

std::string encodeInt(std::int32_t value);
std::string encodeUInt(std::uint32_t value);
std::string encodeHyper(std::uint64_t value);
std::string encodeOpaque(const std::string& bytes);  // size divisible by 4
std::string encodeBytes(const std::string& bytes);   // size divisible by 4
// A call header with null credential and verifier, then an int argument.
std::string encodeCall(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                       std::int32_t argument);
// An accepted success reply with a null verifier and an int result.
std::string encodeSuccessReply(std::uint32_t xid, std::int32_t result);
// Decoders: false when libtirpc refuses the bytes.
bool decodeHyper(const std::string& wire, std::uint64_t* value);
bool decodeBytes(const std::string& wire, std::string* bytes);
bool decodeCall(const std::string& wire, std::uint32_t* xid, std::uint32_t* procedure, std::int32_t* argument);
bool decodeSuccessReply(const std::string& wire, std::uint32_t* xid, std::int32_t* result);

// A reply that is not a success, as libtirpc's xdr_replymsg reads it.
struct ErrorReply {
  std::uint32_t xid = 0;
  bool accepted = false;
  int acceptStatus = -1;  // accepted
  int rejectStatus = -1;  // denied: 0 RPC_MISMATCH, 1 AUTH_ERROR
  int authStatus = -1;    // AUTH_ERROR
  std::uint32_t low = 0;  // PROG_MISMATCH, RPC_MISMATCH
  std::uint32_t high = 0;
  std::uint32_t trailing = 0;  // bytes after what xdr_replymsg read
};
bool decodeErrorReply(const std::string& wire, ErrorReply* reply);

}  // namespace tirpc_coder
