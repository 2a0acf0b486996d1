#include "tests/support/management_service.h"

#include "tests/support/hex_text.h"

namespace vault_test {

void ManagementService::setVersions(std::uint32_t protocol, std::uint32_t major, std::uint32_t minor,
                                    std::uint32_t build) {
  // setVersions(5, 8, 60, 12) sends "versions 5 8 60 12".
  command("versions " + std::to_string(protocol) + " " + std::to_string(major) + " " + std::to_string(minor) + " " +
          std::to_string(build));
}

// Sent as hex, so blanks in the password cannot split the argument.
void ManagementService::setPassword(const std::string& password) { command("password " + hex(password)); }

}  // namespace vault_test
