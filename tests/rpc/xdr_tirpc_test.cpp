// The aligned subset of the agent RPC's XDR variant against libtirpc:
// integers, hyper, opaque data and counted bytes whose lengths are
// divisible by 4, call headers and success replies with null credentials.
// Records of the variant carry a length word in front of what ONC RPC
// codes. This binary links libtirpc and not the shared library.

#include <gtest/gtest.h>

#include "rpc/rpc_msg.h"
#include "rpc/xdr.h"
#include "tests/support/rpc_error_replies.h"
#include "tirpc_coder.h"

namespace {

template <typename Fill>
std::string ours(Fill fill) {
  char buffer[512];
  xdr x;
  EXPECT_TRUE(xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE));
  std::string out;
  if (fill(&x)) out.assign(buffer, x.x_ops->x_getpostn(&x));
  xdr_destroy(&x);
  return out;
}

TEST(XdrAgainstTirpc, NumbersAndAlignedBytesEncodeAlike) {
  for (std::int32_t v : {0, 1, -1, -2, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000)}) {
    EXPECT_EQ(tirpc_coder::encodeInt(v), ours([&](xdr* x) {
                std::int32_t c = v;
                return xdr_int(x, &c);
              }))
        << v;
  }
  for (std::uint32_t v : {0u, 0xFFFFFFFFu, 0x01020304u}) {
    EXPECT_EQ(tirpc_coder::encodeUInt(v), ours([&](xdr* x) {
                std::uint32_t c = v;
                return xdr_u_long(x, &c);
              }));
  }
  for (std::uint64_t v : {0ull, 0x100000002ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull}) {
    const std::string wire = ours([&](xdr* x) {
      std::uint64_t c = v;
      return xdr_u_int64(x, &c);
    });
    EXPECT_EQ(tirpc_coder::encodeHyper(v), wire);
    std::uint64_t back = 0;
    EXPECT_TRUE(tirpc_coder::decodeHyper(wire, &back));
    EXPECT_EQ(v, back);
  }
  for (const std::string& bytes : {std::string(), std::string("abcd"), std::string("0123456789ABCDEF")}) {
    EXPECT_EQ(tirpc_coder::encodeOpaque(bytes), ours([&](xdr* x) {
                std::string c = bytes;
                return xdr_opaque(x, &c[0], static_cast<std::uint32_t>(c.size()));
              }));
    const std::string wire = ours([&](xdr* x) {
      std::string c = bytes;
      char* p = &c[0];
      std::uint32_t n = static_cast<std::uint32_t>(c.size());
      return xdr_bytes(x, &p, &n, 1024);
    });
    EXPECT_EQ(tirpc_coder::encodeBytes(bytes), wire);
    std::string back;
    EXPECT_TRUE(tirpc_coder::decodeBytes(wire, &back));
    EXPECT_EQ(bytes, back);
  }
}

TEST(XdrAgainstTirpc, CallHeadersAreTheirsBehindTheLengthWord) {
  rpc_msg call;
  call.rm_xid = 0x11223344;
  call.rm_call.cb_prog = 4;
  call.rm_call.cb_vers = 4;
  call.rm_call.cb_proc = 7;
  const std::string wire = ours([&](xdr* x) {
    std::int32_t argument = -9;
    return xdr_callmsg(x, &call) && xdr_int(x, &argument) && rpc_setrecordlength(x);
  });
  ASSERT_EQ(48u, wire.size());
  EXPECT_EQ(tirpc_coder::encodeCall(0x11223344, 4, 4, 7, -9), wire.substr(4));
  std::uint32_t xid = 0;
  std::uint32_t procedure = 0;
  std::int32_t argument = 0;
  ASSERT_TRUE(tirpc_coder::decodeCall(wire.substr(4), &xid, &procedure, &argument));
  EXPECT_EQ(0x11223344u, xid);
  EXPECT_EQ(7u, procedure);
  EXPECT_EQ(-9, argument);
}

TEST(XdrAgainstTirpc, SuccessRepliesAreTheirsBehindTheLengthWord) {
  std::int32_t result = 12345;
  rpc_msg reply;
  reply.rm_xid = 5;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_acpt.ar_where = &result;
  reply.rm_reply.rp_acpt.ar_proc = xdr_proc<xdr_int>;
  const std::string wire = ours([&](xdr* x) { return xdr_replymsg(x, &reply) && rpc_setrecordlength(x); });
  EXPECT_EQ(tirpc_coder::encodeSuccessReply(5, 12345), wire.substr(4));
  // And theirs decodes with ours.
  std::string theirs = std::string(4, '\0') + tirpc_coder::encodeSuccessReply(6, -3);
  xdr x;
  ASSERT_TRUE(xdrmem_create(&x, &theirs[0], static_cast<std::uint32_t>(theirs.size()), XDR_DECODE));
  rpc_msg decoded;
  ASSERT_EQ(1, xdr_replymsg(&x, &decoded));
  std::int32_t back = 0;
  ASSERT_EQ(1, xdr_int(&x, &back));
  EXPECT_EQ(6u, decoded.rm_xid);
  EXPECT_EQ(-3, back);
  xdr_destroy(&x);
  std::uint32_t xid = 0;
  std::int32_t value = 0;
  ASSERT_TRUE(tirpc_coder::decodeSuccessReply(wire.substr(4), &xid, &value));
  EXPECT_EQ(5u, xid);
  EXPECT_EQ(12345, value);
}

// The runtime's error replies (the records its server tests compare with
// what it sends) read by libtirpc: the denied replies and the version
// mismatch whole; the other accepted errors carry the two words low and
// high after their status, which ONC RPC sends for a version mismatch only.
TEST(XdrAgainstTirpc, ErrorRepliesDecodeWithTheirXdrReplymsg) {
  using namespace rpc_error_replies;
  const struct {
    const char* what;
    std::string record;
    bool accepted;
    int status;  // accept or reject status
    int why;
    std::uint32_t trailing;
  } cases[] = {
      {"RPC version mismatch", versionMismatch(), false, 0, -1, 0},
      {"bad credential", authError(1), false, 1, 1, 0},
      {"rejected credential", authError(2), false, 1, 2, 0},
      {"weak authentication", authError(5), false, 1, 5, 0},
      {"program version mismatch", accepted(2), true, 2, -1, 0},
      {"procedure unavailable", accepted(3), true, 3, -1, 8},
      {"garbage arguments", accepted(4), true, 4, -1, 8},
      {"system error", accepted(5), true, 5, -1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tirpc_coder::ErrorReply reply;
    ASSERT_TRUE(tirpc_coder::decodeErrorReply(c.record.substr(4), &reply));
    EXPECT_EQ(kXid, reply.xid);
    EXPECT_EQ(c.accepted, reply.accepted);
    EXPECT_EQ(c.status, c.accepted ? reply.acceptStatus : reply.rejectStatus);
    EXPECT_EQ(c.why, reply.authStatus);
    EXPECT_EQ(0u, reply.low);
    EXPECT_EQ(0u, reply.high);
    EXPECT_EQ(c.trailing, reply.trailing);
    // Ours encodes the same message to the same record.
    rpc_msg m;
    m.rm_xid = kXid;
    m.rm_direction = REPLY;
    m.rm_reply.rp_stat = c.accepted ? MSG_ACCEPTED : MSG_DENIED;
    m.rm_reply.rp_acpt.ar_stat = c.status;
    m.rm_reply.rp_rjct.rj_stat = c.status;
    m.rm_reply.rp_rjct.rj_why = c.why;
    EXPECT_EQ(c.record, ours([&](xdr* x) { return xdr_replymsg(x, &m) && rpc_setrecordlength(x); }));
  }
}

}  // namespace
