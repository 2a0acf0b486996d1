#pragma once
// Call and reply headers of the agent RPC records, in the XDR variant of
// rpc/xdr.h. Every record starts with its own total length (padding
// included); an enciphered record is padded to whole 8-byte blocks.

#include <cstdint>

#include "rpc/xdr.h"

enum msg_type { CALL = 0, REPLY = 1 };
enum reply_stat { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
enum accept_stat { SUCCESS = 0, PROG_UNAVAIL = 1, PROG_MISMATCH = 2, PROC_UNAVAIL = 3, GARBAGE_ARGS = 4, SYSTEM_ERR = 5 };
enum reject_stat { RPC_MISMATCH = 0, AUTH_ERROR = 1 };
enum { AUTH_NONE = 0, AUTH_EV = 4 };  // credential flavours
const std::uint32_t MAX_AUTH_BYTES = 64;

struct opaque_auth {
  std::int32_t oa_flavor = AUTH_NONE;
  char* oa_base = nullptr;  // decoding allocates it (malloc)
  std::uint32_t oa_length = 0;
};

// The credential of flavour 4.
struct authev_parms {
  std::int32_t ap_word1 = 0;
  std::uint32_t ap_word2 = 0;
};

struct call_body {
  std::uint32_t cb_rpcvers = 2;
  std::uint32_t cb_prog = 0;
  std::uint32_t cb_vers = 0;
  std::uint32_t cb_proc = 0;
  opaque_auth cb_cred;
  opaque_auth cb_verf;
};

struct rpc_mismatch_info {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
};

struct accepted_reply {
  opaque_auth ar_verf;
  std::int32_t ar_stat = SUCCESS;
  // Success: the results and their filter (encoding only; decoding stops
  // before the results). Statuses 1 to 5: the two words.
  void* ar_where = nullptr;
  xdrproc_t ar_proc = nullptr;
  rpc_mismatch_info ar_vers;
};

struct rejected_reply {
  std::int32_t rj_stat = RPC_MISMATCH;
  rpc_mismatch_info rj_vers;  // RPC_MISMATCH
  std::int32_t rj_why = 0;    // AUTH_ERROR
};

struct reply_body {
  std::int32_t rp_stat = MSG_ACCEPTED;
  accepted_reply rp_acpt;
  rejected_reply rp_rjct;
};

struct rpc_msg {
  std::uint32_t rm_length = 0;  // the whole record, this word included
  std::uint32_t rm_xid = 0;
  std::int32_t rm_direction = CALL;
  call_body rm_call;
  reply_body rm_reply;
};

// Credential errors of an AUTH_ERROR reply.
struct rpc_callerror {
  std::int32_t ce_word1 = 0;
  std::uint32_t ce_word2 = 0;
  std::int32_t ce_enum = 0;
};

int xdr_opaque_auth(xdr* stream, opaque_auth* auth);
int xdr_authev_parms(xdr* stream, authev_parms* parms);
int xdr_callmsg(xdr* stream, rpc_msg* message);
int xdr_replymsg(xdr* stream, rpc_msg* message);
int xdr_callerror(xdr* stream, rpc_callerror* error);

// Appends 8 - (L mod 8) bytes (1 to 8) of "4163303" and its zero byte to
// the L bytes encoded so far; 1, or 0 when they do not fit.
int rpc_padrecord(xdr* stream);
// Writes the position as the record length at offset 0, leaving the
// position where it was; 1 or 0.
int rpc_setrecordlength(xdr* stream);
