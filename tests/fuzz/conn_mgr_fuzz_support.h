#pragma once
// Shared by the fuzz targets of the server connection manager: the codes a
// failure may carry, and a machine whose sleeps (the resumption's pauses)
// are not waited out.

#include "foundation/os_time.h"
#include "fuzz_support.h"

namespace fuzz_support {

inline bool knownConnMgrCode(int code) {
  return code == -65536 || code == -65535 || code == -65534 || code == -65531 || code == -65530 ||
         (code >= 100 && code <= 109) || code > 0;
}

inline int connMgrMachine() {
  os_time::Source source = os_time::systemSource();
  source.sleep = [](DWORD) {};
  os_time::setSource(source);
  return quietMachine();
}

}  // namespace fuzz_support
