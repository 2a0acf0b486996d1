#pragma once
// A fixture for tests of DIVAInterface2 against the stand-in management
// service: a fresh service per test, accepting the password "secret", and
// connections to it at the versions a test chooses.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/support/management_service.h"
#include "tests/support/skipped_sleeps.h"
#include "vault_protocol/diva_interface2.h"

namespace vault_test {

class ManagementApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVA::DIVAClient::Client::sockTimeOut = -1;
    service = std::make_unique<ManagementService>();
    service->setPassword("secret");
  }

  std::unique_ptr<DIVA::DIVAInterface::DIVAInterface2> connect(std::uint32_t protocol = 5724, std::uint32_t major = 6,
                                                               std::uint32_t minor = 1, std::uint32_t build = 0) {
    service->setVersions(protocol, major, minor, build);
    return std::make_unique<DIVA::DIVAInterface::DIVAInterface2>(
        DIVA::DIVAInterface::ConnectionDetails("127.0.0.1", service->port(), "DOM", "admin", "secret"), 10,
        DIVA::DivaClientEnum{1});
  }

  // The last call of `procedure`; fails the test when there was none or it
  // did not match the procedure's layout.
  ManagementService::Call last(std::uint32_t procedure) {
    ManagementService::Call found{};
    bool seen = false;
    for (const auto& call : service->calls())
      if (call.procedure == procedure) found = call, seen = true;
    EXPECT_TRUE(seen) << procedure;
    EXPECT_TRUE(found.decoded) << procedure;
    return found;
  }
  std::size_t count(std::uint32_t procedure) {
    std::size_t n = 0;
    for (const auto& call : service->calls()) n += call.procedure == procedure;
    return n;
  }

  SkippedSleeps noWaits;
  std::unique_ptr<ManagementService> service;
};

}  // namespace vault_test
