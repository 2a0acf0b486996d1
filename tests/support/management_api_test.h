#pragma once
// A fixture for tests of DIVAInterface2 against the stand-in management
// service: a fresh service per test, accepting the password "secret", and
// connections to it at the versions a test chooses.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

  // The calls of `procedure` so far, each expected to have matched its layout.
  std::vector<ManagementService::Call> callsOf(std::uint32_t procedure) {
    std::vector<ManagementService::Call> out;
    for (const auto& call : service->calls())
      if (call.procedure == procedure) {
        EXPECT_TRUE(call.decoded) << procedure;
        out.push_back(call);
      }
    return out;
  }
  // The argument of its last call; a failure when there was none.
  std::vector<std::string> lastArgument(std::uint32_t procedure) {
    const auto calls = callsOf(procedure);
    if (calls.empty()) {
      ADD_FAILURE() << "no call of " << procedure;
      return {};
    }
    return calls.back().argument;
  }

  SkippedSleeps noWaits;
  std::unique_ptr<ManagementService> service;
};

}  // namespace vault_test
