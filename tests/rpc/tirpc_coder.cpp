/*
 * Builds and reads XDR byte strings with libtirpc, so that another coder's output can be compared
 * with the library's. Each public function passes a lambda to one of two templates, which set up a
 * memory stream, run the lambda on it and destroy it. Encoders return the bytes written; decoders
 * return a flag and fill the caller's outputs. Nothing is kept between calls.
 */
#include "tirpc_coder.h"

#include <rpc/rpc.h>

namespace tirpc_coder {

namespace {

// An encoding that fails, for instance by outgrowing the 512 bytes, comes back as an empty string,
// just as an empty opaque does.
template <typename Fill>
std::string encode(Fill fill) {
  char buffer[512];
  XDR x;
  xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
  std::string out;
  // The position after the fill is the encoded length, so unused buffer bytes stay out of the
  // result.
  if (fill(&x)) out.assign(buffer, xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

template <typename Read>
bool decode(const std::string& wire, Read read) {
  // xdrmem_create wants a writable pointer even for decoding, hence the copy of the const input.
  std::string copy = wire;
  XDR x;
  xdrmem_create(&x, &copy[0], static_cast<u_int>(copy.size()), XDR_DECODE);
  const bool ok = read(&x);
  xdr_destroy(&x);
  return ok;
}

}  // namespace

std::string encodeInt(std::int32_t value) {
  return encode([&](XDR* x) {
    int v = value;
    return xdr_int(x, &v);
  });
}

std::string encodeUInt(std::uint32_t value) {
  return encode([&](XDR* x) {
    u_int v = value;
    return xdr_u_int(x, &v);
  });
}

std::string encodeHyper(std::uint64_t value) {
  return encode([&](XDR* x) {
    u_quad_t v = value;
    return xdr_u_hyper(x, &v);
  });
}

std::string encodeOpaque(const std::string& bytes) {
  return encode([&](XDR* x) {
    std::string copy = bytes;
    return xdr_opaque(x, &copy[0], static_cast<u_int>(copy.size()));
  });
}

// Writes a count word before the data: "abcd" gives 00 00 00 04 and then the four letters, 8 bytes
// in all.
std::string encodeBytes(const std::string& bytes) {
  return encode([&](XDR* x) {
    std::string copy = bytes;
    char* p = &copy[0];
    u_int n = static_cast<u_int>(copy.size());
    return xdr_bytes(x, &p, &n, 1024);
  });
}

std::string encodeCall(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                       std::int32_t argument) {
  return encode([&](XDR* x) {
    rpc_msg m{};
    m.rm_xid = xid;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = 2;
    m.rm_call.cb_prog = program;
    m.rm_call.cb_vers = version;
    m.rm_call.cb_proc = procedure;
    m.rm_call.cb_cred = _null_auth;
    m.rm_call.cb_verf = _null_auth;
    int a = argument;
    // The header takes 40 bytes, six words and two empty authenticators of two words each; the
    // argument brings it to 44.
    return xdr_callmsg(x, &m) && xdr_int(x, &a);
  });
}

std::string encodeSuccessReply(std::uint32_t xid, std::int32_t result) {
  return encode([&](XDR* x) {
    int r = result;
    rpc_msg m{};
    m.rm_xid = xid;
    m.rm_direction = REPLY;
    m.rm_reply.rp_stat = MSG_ACCEPTED;
    m.acpted_rply.ar_verf = _null_auth;
    m.acpted_rply.ar_stat = SUCCESS;
    // xdr_replymsg itself codes the result, calling proc on where after the SUCCESS status, so r
    // must outlive that call.
    m.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&r);
    m.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_int);
    return xdr_replymsg(x, &m);
  });
}

bool decodeHyper(const std::string& wire, std::uint64_t* value) {
  return decode(wire, [&](XDR* x) {
    u_quad_t v = 0;
    const bool ok = xdr_u_hyper(x, &v);
    *value = v;
    return ok;
  });
}

bool decodeBytes(const std::string& wire, std::string* bytes) {
  return decode(wire, [&](XDR* x) {
    char* p = nullptr;
    u_int n = 0;
    if (!xdr_bytes(x, &p, &n, 1024)) return false;
    // With a null p, xdr_bytes allocates the buffer, but not for a zero count, where p stays null.
    bytes->assign(p ? p : "", n);
    free(p);
    return true;
  });
}

bool decodeCall(const std::string& wire, std::uint32_t* xid, std::uint32_t* procedure, std::int32_t* argument) {
  return decode(wire, [&](XDR* x) {
    rpc_msg m{};
    int a = 0;
    if (!xdr_callmsg(x, &m) || !xdr_int(x, &a)) return false;
    *xid = m.rm_xid;
    *procedure = m.rm_call.cb_proc;
    *argument = a;
    // The outputs are already written when this check returns false.
    return m.rm_direction == CALL && m.rm_call.cb_rpcvers == 2;
  });
}

bool decodeSuccessReply(const std::string& wire, std::uint32_t* xid, std::int32_t* result) {
  return decode(wire, [&](XDR* x) {
    int r = 0;
    rpc_msg m{};
    // Set before decoding, because xdr_replymsg reads the result through them once it meets
    // SUCCESS.
    m.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&r);
    m.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_int);
    if (!xdr_replymsg(x, &m)) return false;
    *xid = m.rm_xid;
    *result = r;
    // rp_stat is tested first since accepted and denied replies share a union.
    return m.rm_reply.rp_stat == MSG_ACCEPTED && m.acpted_rply.ar_stat == SUCCESS;
  });
}

bool decodeErrorReply(const std::string& wire, ErrorReply* reply) {
  return decode(wire, [&](XDR* x) {
    rpc_msg m{};
    if (!xdr_replymsg(x, &m) || m.rm_direction != REPLY) return false;
    // Status 3 takes 24 bytes, so a 32-byte wire leaves 8 trailing.
    reply->trailing = static_cast<std::uint32_t>(wire.size() - xdr_getpos(x));
    reply->xid = m.rm_xid;
    reply->accepted = m.rm_reply.rp_stat == MSG_ACCEPTED;
    if (reply->accepted) {
      reply->acceptStatus = m.acpted_rply.ar_stat;
      if (m.acpted_rply.ar_stat == PROG_MISMATCH) {
        reply->low = static_cast<std::uint32_t>(m.acpted_rply.ar_vers.low);
        reply->high = static_cast<std::uint32_t>(m.acpted_rply.ar_vers.high);
      }
      return m.acpted_rply.ar_verf.oa_flavor == AUTH_NONE && m.acpted_rply.ar_verf.oa_length == 0;
    }
    reply->rejectStatus = m.rjcted_rply.rj_stat;
    if (m.rjcted_rply.rj_stat == RPC_MISMATCH) {
      reply->low = static_cast<std::uint32_t>(m.rjcted_rply.rj_vers.low);
      reply->high = static_cast<std::uint32_t>(m.rjcted_rply.rj_vers.high);
    } else {
      reply->authStatus = m.rjcted_rply.rj_why;
    }
    return true;
  });
}

}  // namespace tirpc_coder
