/*
 * Turns whatever a guarded body throws into an HRESULT and COM error information. runGuarded
 * catches it, and caughtFailure rethrows it to sort it by type. An optional step may edit the
 * resulting Failure before reportFailure publishes it.
 */
#include "account_component/error_model.h"

#include <memory>

#include "account_component/manager_exception.h"
#include "account_component/tolvern_types.h"
#include "foundation/error.h"
#include "platform/error_info.h"
#include "vault_protocol/diva_comm_error.h"

namespace Tolvern {

const char* managerSource() { return kClass_CManager.prog_id; }

Failure caughtFailure() {
  try {
    // Needs an exception in flight, else it ends in std::terminate. Handlers are tried top down,
    // so a derived kind must stand above its base.
    throw;
  } catch (VaultUtilities::Error* raised) {
    std::unique_ptr<VaultUtilities::Error> error(raised);  // thrown by pointer: ours to delete
    if (!error) return {kSystemError, std::string()};
    std::string text = error->getErrorMessage();
    // what() stands in for an empty message; the text is copied before the unique_ptr deletes the
    // error.
    return {kSystemError, text.empty() ? error->what() : text};
  } catch (const VaultUtilities::Error& error) {
    std::string text = error.getErrorMessage();
    return {kSystemError, text.empty() ? error.what() : text};
  } catch (HRESULT hr) {
    return {kInnerComError, VaultUtilities::formatMessage("Internal com error. (0x%x)", static_cast<unsigned>(hr))};
  } catch (const ManagerException& error) {
    return {error.code(), error.what()};
  } catch (const DIVA::DIVAClient::DIVACommAuthroizeError& error) {
    return {kVaultCredentialsRejected, error.what()};
  } catch (const DIVA::DIVAClient::DIVACommError& error) {
    return {kVaultProtocolFailure, error.what()};
  } catch (const std::exception& error) {
    return {kStandardException, error.what()};
  } catch (...) {
    return {kUnknownFailure, "Internal error."};
  }
}

HRESULT reportFailure(const Failure& failure, const char* source) {
  platform::set_error_info(GUID(), source ? source : managerSource(), failure.text);
  return failure.code;
}

HRESULT runGuarded(const std::function<void()>& body, const std::function<void(Failure&)>& after, const char* source) {
  Failure failure;
  try {
    body();
    return S_OK;
  } catch (...) {
    failure = caughtFailure();
  }
  // Runs before the report, so text it appends reaches the description, and outside the try, so a
  // throw from it would escape.
  if (after) after(failure);
  return reportFailure(failure, source);
}

HRESULT pointerFailure() {
  // Otherwise a caller could take an earlier call's information for this failure's.
  SetErrorInfo(0, nullptr);
  return E_POINTER;
}

}  // namespace Tolvern
