#pragma once
// The stand-in management service (tests/standins/management_service/) as
// a test drives it: started as its own process on a free loopback port,
// told per procedure what to answer, asked afterwards what it received
// (rpc_standin_process.h). Ended when the object goes.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/rpc_standin_process.h"

namespace vault_test {

class ManagementService : public RpcStandinProcess {
 public:
  explicit ManagementService(const std::vector<std::string>& environment = {})
      : RpcStandinProcess("management_service", environment) {}

  void setVersions(std::uint32_t protocol, std::uint32_t major, std::uint32_t minor, std::uint32_t build);
  // The password procedure 4 accepts.
  void setPassword(const std::string& password);
};

}  // namespace vault_test
