// Fuzzes the agent record decoders: the first byte chooses the record, the
// second the protocol version (2, 3, 2200, 3000 or 6000), the rest is what an
// agent sent. A decoder returns 1 or 0, stays inside the bytes and leaves a
// record that free mode releases.

#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "rpc/agent_records.h"

using fuzz_support::check;

namespace {

// Decodes one record from the input and then sends the same record through its codec again in free
// mode. The entry point picks the codec and version from the first two bytes and passes the rest
// to run, whose record type is deduced from the codec. Both passes use the same version, since a
// codec may choose its fields by it.
const std::int32_t kVersions[] = {2, 3, 2200, 3000, 6000};

template <typename Record>
void run(int (*codec)(xdr*, Record*), std::int32_t version, const std::uint8_t* data, std::size_t size) {
  // make_unique value-initialises the record, so in a plain struct the pointers that a failed
  // decode did not reach are null when free mode gets to them.
  auto record = std::make_unique<Record>();
  std::vector<char> buffer(data, data + size);
  // Gives the buffer an allocation even when no bytes are left. The stream is told size without
  // this byte, and the position check below holds the codec to that.
  buffer.push_back('\0');
  xdr x;
  check(xdrmem_create(&x, buffer.data(), static_cast<std::uint32_t>(size), XDR_DECODE));
  x.x_version = version;
  const int result = codec(&x, record.get());
  check(result == 0 || result == 1);
  check(x.x_ops->x_getpostn(&x) <= size);
  xdr_destroy(&x);
  char unused[4];
  check(xdrmem_create(&x, unused, sizeof unused, XDR_FREE));
  x.x_version = version;
  codec(&x, record.get());  // records with names refuse free mode after their pointers
  xdr_destroy(&x);
}

// The field table reads into a session of its own.
int fieldTable(xdr* x, agent_session* session) {
  // Built anew in each pass around the same session, so what decoding stored in the session is
  // still there for the free pass.
  fldtbl field;
  field.session = session;
  return xdr_fldtbl(x, &field);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes are needed for the choices; exactly two leave an empty record, which is a valid
  // input.
  if (size < 2 || size > 70000) return 0;
  // For example, 7 % 5 is 2, which picks 2200. The divisor must match the length of kVersions.
  const std::int32_t version = kVersions[data[1] % 5];
  const std::uint8_t* wire = data + 2;
  const std::size_t n = size - 2;
  // The remainder runs from 0 to 29, and 29 falls to the default. A new case needs a larger
  // divisor, which also changes the record that existing inputs select.
  switch (data[0] % 30) {
    case 0: run(xdr_statusret, version, wire, n); break;
    case 1: run(xdr_statusexret, version, wire, n); break;
    case 2: run(xdr_loginret, version, wire, n); break;
    case 3: run(xdr_logininp, version, wire, n); break;
    case 4: run(xdr_assigninp, version, wire, n); break;
    case 5: run(xdr_synchinp, version, wire, n); break;
    case 6: run(xdr_disconnectret, version, wire, n); break;
    case 7: run(xdr_saferet, version, wire, n); break;
    case 8: run(xdr_requestinp, version, wire, n); break;
    case 9: run(xdr_devopt, version, wire, n); break;
    case 10: run(xdr_write, version, wire, n); break;
    case 11: run(xdr_readret, version, wire, n); break;
    case 12: run(xdr_onewayrst, version, wire, n); break;
    case 13: run(xdr_timeconfig, version, wire, n); break;
    case 14: run(xdr_openFileRequest, version, wire, n); break;
    case 15: run(xdr_openFileResponse, version, wire, n); break;
    case 16: run(xdr_readFileRequest, version, wire, n); break;
    case 17: run(xdr_openinp, version, wire, n); break;
    case 18: run(xdr_openret, version, wire, n); break;
    case 19: run(xdr_synchret, version, wire, n); break;
    case 20: run(xdr_commitinp, version, wire, n); break;
    case 21: run(xdr_catgret, version, wire, n); break;
    case 22: run(xdr_fileret, version, wire, n); break;
    case 23: run(xdr_selectors, version, wire, n); break;
    case 24: run(fieldTable, version, wire, n); break;
    case 25: run(xdr_searchret, version, wire, n); break;
    case 26: run(xdr_listinp, version, wire, n); break;
    case 27: run(xdr_readFileResponse, version, wire, n); break;
    case 28: run(xdr_groupOfFileBlocks, version, wire, n); break;
    default: run(xdr_fullpath, version, wire, n); break;
  }
  return 0;
}
