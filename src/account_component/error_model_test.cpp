/*
 * Checks the error model from the caller's side: each test makes a call, then compares the
 * returned code and the error information left on the thread. takeErrorInfo reads that information
 * and empties the slot, so one check cannot see what an earlier one left. The slot belongs to the
 * thread, so call and check must run on the same one.
 */
#include "account_component/error_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "account_component/manager_exception.h"
#include "foundation/error.h"
#include "platform/error_info.h"
#include "vault_protocol/diva_comm_error.h"

namespace {

using namespace Tolvern;

// The present flag tells an empty slot from an error object whose texts are empty.
struct Left {
  bool present = false;
  GUID guid;
  std::string source, description;
};

Left takeErrorInfo() {
  Left left;
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the object and clears the slot; with none set it returns S_FALSE, and
  // present stays false.
  if (GetErrorInfo(0, &info) != S_OK) return left;
  left.present = true;
  BSTR source = nullptr, description = nullptr;
  info->GetGUID(&left.guid);
  info->GetSource(&source);
  info->GetDescription(&description);
  left.source = platform::utf8_from_bstr(source);
  left.description = platform::utf8_from_bstr(description);
  // The caller owns the strings the getters hand out, as well as the reference released below.
  SysFreeString(source);
  SysFreeString(description);
  info->Release();
  return left;
}

TEST(ErrorModelTest, EachCaughtKindGivesItsCodeTextAndErrorInformation) {
  struct Case {
    const char* kind;
    std::function<void()> raise;
    // Unsigned because 0x80040015 does not fit a signed 32-bit HRESULT and brace initialisation
    // refuses the narrowing; the cast in the comparison gives the matching negative value.
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {"Error*", [] { throw new VaultUtilities::Error(1, 4096, std::string("disk gone")); }, 0x80040015, "disk gone"},
      {"Error", [] { throw VaultUtilities::Error(1, 4096, std::string("no access")); }, 0x80040015, "no access"},
      {"numbered Error", [] { throw VaultUtilities::Error(1, 4096, 5u); }, 0x80040015, "Error Number=5"},
      {"HRESULT", [] { throw static_cast<HRESULT>(0x80070005); }, 0x80040016, "Internal com error. (0x80070005)"},
      {"ManagerException",
       [] { throw ManagerException("Failed to create account/user.", static_cast<HRESULT>(0x80040013)); }, 0x80040013,
       "Failed to create account/user."},
      {"DIVACommAuthroizeError", [] { throw DIVA::DIVAClient::DIVACommAuthroizeError("Login failed"); }, 0x80040009,
       "Login failed"},
      {"DIVACommError", [] { throw DIVA::DIVAClient::DIVACommError("Connection lost", "why"); }, 0x80040008,
       "Connection lost"},
      {"std::exception", [] { throw std::runtime_error("bad thing"); }, 0x80040017, "bad thing"},
      {"anything else", [] { throw 42.0; }, 0x80040018, "Internal error."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<HRESULT>(c.code), runGuarded(c.raise)) << c.kind;
    const Left left = takeErrorInfo();
    ASSERT_TRUE(left.present) << c.kind;
    EXPECT_EQ(c.text, left.description) << c.kind;
    EXPECT_EQ("Tolvern.Manager.1", left.source) << c.kind;
    EXPECT_EQ(GUID(), left.guid) << c.kind;
  }
}

TEST(ErrorModelTest, TheAfterStepSeesTheFailureAndMayAddToItsText) {
  std::string seen;
  const HRESULT hr = runGuarded([] { throw ManagerException("Create failed.", static_cast<HRESULT>(0x8004000B)); },
                                [&](Failure& failure) {
                                  seen = failure.text;
                                  // The Failure comes by reference, so this reaches the report;
                                  // seen was copied first and keeps the bare text.
                                  failure.text += " Rollback: customer 7 deleted.";
                                });
  EXPECT_EQ(static_cast<HRESULT>(0x8004000B), hr);
  EXPECT_EQ("Create failed.", seen);
  EXPECT_EQ("Create failed. Rollback: customer 7 deleted.", takeErrorInfo().description);

  bool after = false;
  EXPECT_EQ(S_OK, runGuarded([] {}, [&](Failure&) { after = true; }));
  EXPECT_FALSE(after);
  // Relies on the takeErrorInfo above having emptied the slot, as a successful runGuarded neither
  // sets nor clears it.
  EXPECT_FALSE(takeErrorInfo().present);
}

TEST(ErrorModelTest, PointerFailuresLeaveNoErrorInformation) {
  // Plants stale information, so the test passes only if pointerFailure clears the slot.
  platform::set_error_info(GUID(), "stale", "from an earlier call");
  EXPECT_EQ(E_POINTER, pointerFailure());
  EXPECT_FALSE(takeErrorInfo().present);
}

}  // namespace
