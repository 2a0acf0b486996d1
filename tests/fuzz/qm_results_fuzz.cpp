// Fuzzes the queue manager's result records: the first byte chooses the
// record, the rest is what the service sent. A decoder returns 1 or 0,
// stays inside the bytes and never fills a page past its ten items.

#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "jobs/qm_interface.h"

using fuzz_support::check;
using namespace QmInterface;

namespace {

template <typename Record>
Record* run(int (*codec)(xdr*, Record*), const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<Record> record;
  record.reset(new Record);
  std::vector<char> buffer(data, data + size);
  buffer.push_back('\0');
  xdr x;
  check(xdrmem_create(&x, buffer.data(), static_cast<std::uint32_t>(size), XDR_DECODE));
  const int result = codec(&x, record.get());
  check(result == 0 || result == 1);
  check(x.x_ops->x_getpostn(&x) <= size);
  xdr_destroy(&x);
  return record.get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 70000) return 0;
  const std::uint8_t* wire = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 8) {
    case 0: run(xdr_Ui32AndUi64, wire, n); break;
    case 1: run(xdr_Ui32AndUi32, wire, n); break;
    case 2: run(xdr_QueueItemAndUi32, wire, n); break;
    case 3: run(xdr_ListOfQueueParamsAndUi32, wire, n); break;
    case 4: check(run(xdr_PartialListOfQueueItemsAndUi32, wire, n)->page.count <= 10); break;
    case 5: run(xdr_StringAndUi32, wire, n); break;
    case 6: run(xdr_ListOfJobStatusAndUi32, wire, n); break;
    case 7: run(xdr_Ui32AndUi64AndUi64, wire, n); break;
  }
  return 0;
}
