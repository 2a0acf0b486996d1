#pragma once
// The error model of the manager's operations: the kinds of failure a
// guarded operation catches, in order, each with its HRESULT and text, and
// the COM error information it leaves (description = the text, source =
// the manager's ProgID, interface GUID null, no help file or context).
//
//   VaultUtilities::Error* (deleted once read)   0x80040015  its message
//   VaultUtilities::Error                        0x80040015  its message
//   HRESULT (an inner COM call's failure)        0x80040016  "Internal com error. (0x%x)"
//   ManagerException                             its code    its text
//   DIVA::DIVAClient::DIVACommAuthroizeError     0x80040009  its what() text
//   DIVA::DIVAClient::DIVACommError              0x80040008  its what() text
//   any other std::exception                     0x80040017  its what() text
//   anything else                                0x80040018  "Internal error."
//
// A null pointer argument is E_POINTER with no error information at all.

#include <functional>
#include <string>

#include "platform/com_base.h"

namespace Tolvern {

// The general codes; each operation's own codes live with the operation.
constexpr HRESULT kInnerStepFailed = static_cast<HRESULT>(0x80040001u);
constexpr HRESULT kNoVaultConnection = static_cast<HRESULT>(0x80040002u);
constexpr HRESULT kNoCustomerObject = static_cast<HRESULT>(0x80040003u);
constexpr HRESULT kNoLocationObject = static_cast<HRESULT>(0x80040004u);
constexpr HRESULT kNoAccountObject = static_cast<HRESULT>(0x80040005u);
constexpr HRESULT kNoUserObject = static_cast<HRESULT>(0x80040006u);
constexpr HRESULT kVaultProtocolFailure = static_cast<HRESULT>(0x80040008u);
constexpr HRESULT kVaultCredentialsRejected = static_cast<HRESULT>(0x80040009u);
constexpr HRESULT kSystemError = static_cast<HRESULT>(0x80040015u);
constexpr HRESULT kInnerComError = static_cast<HRESULT>(0x80040016u);
constexpr HRESULT kStandardException = static_cast<HRESULT>(0x80040017u);
constexpr HRESULT kUnknownFailure = static_cast<HRESULT>(0x80040018u);
constexpr HRESULT kMissingString = static_cast<HRESULT>(0x8004002Au);
constexpr HRESULT kVaultVersionTooNew = static_cast<HRESULT>(0x80040050u);

// The texts of the general codes that carry an inner HRESULT (%x).
constexpr const char kNoVaultConnectionText[] = "Failed to create vault connection object. hr=0x%x";
constexpr const char kNoProcessObjectText[] = "Failed to create Process object. hr=0x%x";
constexpr const char kNoCustomerObjectText[] = "Failed to create customer object. hr=0x%x";
constexpr const char kNoLocationObjectText[] = "Failed to create location object. hr=0x%x";
constexpr const char kNoAccountObjectText[] = "Failed to create account object. hr=0x%x";
constexpr const char kNoUserObjectText[] = "Failed to create user object. hr=0x%x";
constexpr const char kMissingStringText[] = "Invalid Parameter nullptr";

// The source of the manager's error information: its ProgID.
const char* managerSource();

struct Failure {
  HRESULT code;
  std::string text;
};

// Inside a catch block: the failure in flight, by the first kind above that matches.
Failure caughtFailure();

// Leaves the failure as this thread's error information, with `source`
// (the manager's ProgID when null); returns its code.
HRESULT reportFailure(const Failure& failure, const char* source = nullptr);

// The guarded region of an operation: runs `body`; on a failure, turns it
// into its code and text, lets `after` act on it (run a rollback and add
// its messages, write the log lines) and reports it. S_OK when `body`
// returns. `after` must not throw. `source` as for reportFailure.
HRESULT runGuarded(const std::function<void()>& body, const std::function<void(Failure&)>& after = nullptr,
                   const char* source = nullptr);

// A null pointer argument: E_POINTER, and no error information is left.
HRESULT pointerFailure();

}  // namespace Tolvern
