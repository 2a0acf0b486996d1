/*
 * Moves the call and reply headers between an rpc_msg and an XDR stream, with the stream's x_op
 * deciding whether a filter reads or writes. Chained filters stop at the first field that fails,
 * so a result of 0 can leave earlier fields already transferred. A sender encodes the header and
 * results first, then pads, then stores the length, because the length word has to count the
 * padding.
 */
#include "rpc/rpc_msg.h"

int xdr_opaque_auth(xdr* x, opaque_auth* auth) {
  return xdr_enum(x, &auth->oa_flavor) && xdr_bytes(x, &auth->oa_base, &auth->oa_length, MAX_AUTH_BYTES);
}

int xdr_authev_parms(xdr* x, authev_parms* parms) {
  return xdr_int(x, &parms->ap_word1) && xdr_u_int(x, &parms->ap_word2);
}

int xdr_callerror(xdr* x, rpc_callerror* error) {
  return xdr_int(x, &error->ce_word1) && xdr_u_int(x, &error->ce_word2) && xdr_enum(x, &error->ce_enum);
}

namespace {

int xdrHead(xdr* x, rpc_msg* m) {
  return xdr_u_int(x, &m->rm_length) && xdr_u_int(x, &m->rm_xid) && xdr_enum(x, &m->rm_direction);
}

int xdrMismatch(xdr* x, rpc_mismatch_info* info) { return xdr_u_int(x, &info->low) && xdr_u_int(x, &info->high); }

}  // namespace

int xdr_callmsg(xdr* x, rpc_msg* m) {
  call_body& c = m->rm_call;
  return xdrHead(x, m) && xdr_u_int(x, &c.cb_rpcvers) && xdr_u_int(x, &c.cb_prog) && xdr_u_int(x, &c.cb_vers) &&
         xdr_u_int(x, &c.cb_proc) && xdr_opaque_auth(x, &c.cb_cred) && xdr_opaque_auth(x, &c.cb_verf);
}

int xdr_replymsg(xdr* x, rpc_msg* m) {
  reply_body& r = m->rm_reply;
  if (!xdrHead(x, m) || !xdr_enum(x, &r.rp_stat)) return 0;
  if (r.rp_stat == MSG_ACCEPTED) {
    accepted_reply& a = r.rp_acpt;
    if (!xdr_opaque_auth(x, &a.ar_verf) || !xdr_enum(x, &a.ar_stat)) return 0;
    if (a.ar_stat == SUCCESS) {
      // A decoded reply leaves its results to the caller's filter.
      if (x->x_op != XDR_ENCODE || !a.ar_proc) return 1;
      return a.ar_proc(x, a.ar_where);
    }
    if (a.ar_stat >= PROG_UNAVAIL && a.ar_stat <= SYSTEM_ERR) return xdrMismatch(x, &a.ar_vers);
    // A status outside 0 to 5 carries nothing further and still counts as a good reply.
    return 1;
  }
  if (r.rp_stat == MSG_DENIED) {
    rejected_reply& j = r.rp_rjct;
    if (!xdr_enum(x, &j.rj_stat)) return 0;
    if (j.rj_stat == RPC_MISMATCH) return xdrMismatch(x, &j.rj_vers);
    if (j.rj_stat == AUTH_ERROR) return xdr_enum(x, &j.rj_why);
  }
  return 0;
}

int rpc_padrecord(xdr* x) {
  static const char kFiller[8] = {'4', '1', '6', '3', '3', '0', '3', '\0'};
  const std::uint32_t length = x->x_ops->x_getpostn(x);
  // At position 44 this adds 4 bytes and ends at 48; at 48 it adds a full 8 and ends at 56.
  return x->x_ops->x_putbytes(x, kFiller, 8 - length % 8);
}

int rpc_setrecordlength(xdr* x) {
  const std::uint32_t length = x->x_ops->x_getpostn(x);
  std::int32_t word = static_cast<std::int32_t>(length);
  int ok = x->x_ops->x_setpostn(x, 0) && x->x_ops->x_putlong(x, &word);
  // The position is put back even when the write failed, which is why this call stands before ok.
  return x->x_ops->x_setpostn(x, length) && ok;
}
