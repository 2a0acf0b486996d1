// Fuzzes the server runtime's record reading and call header decoding on a
// connection-managed transport fed with pre-read pieces. Input: a byte
// choosing the transport (odd: DES records), then pieces, each a length byte
// and that many bytes. A complete call never claims more than the buffer,
// and its credential bodies are within the limit of 64 bytes.

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "rpc/rpc_server.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static Svc_Handle* handle = [] {
    Svc_Handle* h = new Svc_Handle;
    h->connMgr().setBrtpVersion(SvrConnMgr::NEW_BRTP_VERSION);
    return h;
  }();
  // The transport's socket value is never a real one: a record error closes nothing.
  svcxprt* t = svc_fd_create_wt(handle, INVALID_SOCKET, 256, 256, 0);
  check(t != nullptr);
  if (data[0] & 1) check(svc_secure(t, "fuzz session key") == 1);
  for (std::size_t at = 1; at < size;) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    char* piece = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data + at + 1));
    rpc_msg m;
    const int result = svc_recv(t, &m, &piece, static_cast<int>(n));
    at += n + 1;
    if (!result) break;
    if (m.rm_length > 0) {
      check(m.rm_length <= t->xp_stream.size && m.rm_length >= 8);
      check(m.rm_call.cb_cred.oa_length <= MAX_AUTH_BYTES && m.rm_call.cb_verf.oa_length <= MAX_AUTH_BYTES);
      std::free(m.rm_call.cb_cred.oa_base);
      std::free(m.rm_call.cb_verf.oa_base);
    }
  }
  svc_destroy_wt(t);
  return 0;
}
