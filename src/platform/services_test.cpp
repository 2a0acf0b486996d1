#include "platform/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/last_error.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Where systemd does not run the system (a container, a chroot), a call
// that needs the manager says so, in systemctl's own words, instead of
// reporting a service that did not answer in time.
TEST(SystemdServices, AManagerThatCannotBeReachedIsNamed) {
  if (::access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs here";
  const std::string units = vault_test::root() + "/units";
  vault_test::make_dirs(units);
  platform::set_service_unit_directory(units);
  platform::set_service_manager(nullptr);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(CreateServiceA(manager, "VaultProbe", "Probe", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  const std::string reason = platform::service_manager_reason(RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(reason.rfind("the service manager cannot be reached (systemctl: ", 0), 0u) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  EXPECT_EQ(platform::service_manager_reason(ERROR_SERVICE_REQUEST_TIMEOUT), "");
  std::string unit;
  EXPECT_FALSE(platform::find_service_unit("VaultProbe", unit));
  CloseServiceHandle(manager);
  platform::set_service_unit_directory("");
}

}  // namespace
