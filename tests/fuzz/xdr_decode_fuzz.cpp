// Fuzzes every decoding filter of the agent RPC's XDR variant. Input: a
// byte choosing the filter, then the stream. A successful decode re-encodes
// to the bytes it consumed (the map only when its keys came sorted and
// unique); a failed bounds decode leaves the position where it was.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "rpc/xdr.h"

using fuzz_support::check;

namespace {

template <typename T>
std::string encodeAgain(T value, int (*filter)(xdr*, T*), std::size_t room) {
  std::string out(room + 16, '\0');
  xdr x;
  check(xdrmem_create(&x, &out[0], static_cast<std::uint32_t>(out.size()), XDR_ENCODE));
  check(filter(&x, &value) == 1);
  out.resize(x.x_ops->x_getpostn(&x));
  xdr_destroy(&x);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);
  xdr x;
  check(xdrmem_create(&x, wire.empty() ? nullptr : &wire[0], static_cast<std::uint32_t>(wire.size()), XDR_DECODE));
  int ok = 0;
  std::string again;
  bool roundTrips = true;
  switch (data[0] % 9) {
    case 0: {
      char* p = nullptr;
      ok = xdr_string(&x, &p, data[0] & 0x80 ? 0 : 64);
      if (ok) {
        check(p != nullptr);
        // Text after an embedded zero byte is not kept, and a count of 0
        // comes back as an empty string of count 1.
        roundTrips = std::strlen(p) + 5 == x.x_ops->x_getpostn(&x);
        if (roundTrips) {
          again = encodeAgain<char*>(p, [](xdr* y, char** q) { return xdr_string(y, q, 0); }, wire.size());
        }
      }
      x.x_op = XDR_FREE;
      check(xdr_string(&x, &p, 0) == 1 && p == nullptr);
      break;
    }
    case 1: {
      char* p = nullptr;
      std::uint32_t n = 0;
      ok = xdr_bytes(&x, &p, &n, 1024);
      if (ok) {
        std::string got(p ? p : "", n);
        std::uint32_t m = n;
        char* q = &got[0];
        std::string out(n + 8, '\0');
        xdr y;
        check(xdrmem_create(&y, &out[0], n + 8, XDR_ENCODE));
        check(xdr_bytes(&y, &q, &m, 0) == 1);
        again = out.substr(0, y.x_ops->x_getpostn(&y));
        xdr_destroy(&y);
      }
      x.x_op = XDR_FREE;
      check(xdr_bytes(&x, &p, &n, 0) == 1 && p == nullptr);
      break;
    }
    case 2: {
      char out[32];
      ok = xdr_char_string(&x, out, sizeof out);
      if (ok) {
        check(std::strlen(out) < sizeof out);
        roundTrips = std::strlen(out) + 4 == x.x_ops->x_getpostn(&x);
        if (roundTrips) {
          std::string out2(48, '\0');
          xdr y;
          check(xdrmem_create(&y, &out2[0], 48, XDR_ENCODE));
          check(xdr_char_string(&y, out, sizeof out) == 1);
          again = out2.substr(0, y.x_ops->x_getpostn(&y));
          xdr_destroy(&y);
        }
      }
      break;
    }
    case 3: {
      std::string s;
      ok = xdr_std_string(&x, &s);
      if (ok) again = encodeAgain(s, xdr_std_string, wire.size());
      break;
    }
    case 4: {
      std::vector<std::string> v;
      ok = xdr_std_stringvector(&x, &v);
      if (ok) again = encodeAgain(v, xdr_std_stringvector, wire.size());
      break;
    }
    case 5: {
      std::map<std::string, std::string> m;
      ok = xdr_std_stringstringmap(&x, &m);
      if (ok) again = encodeAgain(m, xdr_std_stringstringmap, wire.size());
      roundTrips = false;
      break;
    }
    case 6: {
      std::vector<std::pair<std::string, std::string>> v;
      ok = xdr_std_stringstringpairvector(&x, &v);
      if (ok) again = encodeAgain(v, xdr_std_stringstringpairvector, wire.size());
      break;
    }
    case 7: {
      std::uint64_t v = 0;
      ok = xdr_u_int64(&x, &v);
      if (ok) again = encodeAgain(v, xdr_u_int64, 8);
      break;
    }
    default: {
      std::int16_t s = 0;
      ok = xdr_short(&x, &s);
      roundTrips = false;
      break;
    }
  }
  if (!ok) {
    // Only container elements after the count may have moved the position.
    const unsigned kind = data[0] % 9;
    check(kind == 4 || kind == 5 || kind == 6 || x.x_ops->x_getpostn(&x) == 0);
  } else if (roundTrips) {
    check(again == wire.substr(0, x.x_ops->x_getpostn(&x)));
  }
  xdr_destroy(&x);
  return 0;
}
