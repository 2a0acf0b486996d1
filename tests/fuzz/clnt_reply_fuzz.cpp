// Fuzzes the client runtime's reply reading and decoding: the input after a
// byte choosing the handle (odd: DES records) is what the server sends back
// before closing its end. Whatever arrives, the call ends with a status and
// the handle stays usable for clnt_destroy.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rpc/rpc_client.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  check(::write(ends[1], data + 1, size - 1) == static_cast<ssize_t>(size - 1));
  ::shutdown(ends[1], SHUT_WR);
  client* h = clnt_fd_create(static_cast<SOCKET>(ends[0]), nullptr, 4, 4, 512, 512);
  check(h != nullptr);
  if (data[0] & 1) check(clnt_secure(h, "fuzz session key") == 1);
  std::vector<std::string> results;
  const clnt_stat status = clnt_call_record(h, 1, nullptr, nullptr, xdr_proc<xdr_std_stringvector>, &results, 5);
  check(status >= RPC_SUCCESS && status <= RPC_PRIORFAIL);
  clnt_destroy(h);
  ::close(ends[1]);
  return 0;
}
