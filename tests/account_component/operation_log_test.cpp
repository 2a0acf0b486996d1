// The manager's operation log against the stand-in management service:
// caller text (request id, names) stays inside the line it is written to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_component/manager.h"
#include "tests/account_component/tolvern_vault_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

// Calls the manager with a request id and a location code that hold a line break followed by text
// shaped like a log entry, then compares the whole log. The break has to come out as the visible
// characters \x0D\x0A, so caller text stays within the entry it was put in.
class OperationLogTest : public vault_test::TolvernManagerTest {};

TEST_F(OperationLogTest, CallerTextCannotWriteALineOfItsOwn) {
  vaultVersion(6, 0, 0);
  const std::string forged = "\r\n 1-JAN-2030 10:00:00  Account successfully created FORGED";
  const std::string shown = "\\x0D\\x0A 1-JAN-2030 10:00:00  Account successfully created FORGED";
  platform::ScopedBstr request("R-1" + forged);
  ASSERT_EQ(S_OK, manager->put_ReqestId(request.get()));
  EXPECT_EQ(S_OK, manager->deleteCustomer(connection, 7));
  platform::ScopedBstr code("X" + forged);
  VARIANT_BOOL found = VARIANT_TRUE;
  EXPECT_EQ(S_OK, manager->billingCodeExists(connection, code.get(), &found));
  EXPECT_EQ(VARIANT_FALSE, found);
  // An answer of -1 makes the second delete fail, which adds two lines: one with the parent id and
  // one with the request id.
  service->setAnswers(DIVA::DIVA_DELETE_OBJECT, {values({"-1"})});
  EXPECT_EQ(static_cast<HRESULT>(0x8004002E), manager->deleteCustomer(connection, 8));
  // The comparison covers the full list in order, so an extra line made by the forged text would
  // fail it.
  EXPECT_EQ(
      (std::vector<std::string>{
          "Detected delete Customer 7 request...R-1" + shown, "Detected location code check request...R-1" + shown,
          "location code X" + shown + " was not found R-1" + shown + ".",
          "Detected delete Customer 8 request...R-1" + shown, "Failed to delete Customer 8 (parent id:0)",
          "Request failed for delete Customer 8 request...R-1" + shown + "."}),
      logLines());
}

}  // namespace
