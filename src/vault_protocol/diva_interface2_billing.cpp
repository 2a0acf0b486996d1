// DIVAInterface2's operations on billing (location) codes.

#include "vault_protocol/diva_interface2.h"

#include <algorithm>

#include "vault_protocol/diva_object_calls.h"

namespace DIVA {
namespace DIVAInterface {

using namespace DIVAClient;

namespace {

// What a code creating or renaming call answers for a code the vault's rules refuse.
constexpr long kRefusedCode = -2;

// Serves both version rules: it is the lower bound of the 5 to 20 range and also the one exact
// length for older vaults. The message texts below spell the numbers out, so a changed limit needs
// a changed text as well.
constexpr std::size_t kShortestCode = 5;
constexpr std::size_t kLongestCode = 20;

// The reasons isBillingCodeValid gives.
const char* const kExactLengthText = "The Location (Billing) code does not contain exactly 5 characters";
const char* const kLengthRangeText = "The Location (Billing) code does not contain between 5 and 20 characters";
const char* const kCharacterText = "The Location (Billing) code contains non-alphanumeric characters";

// Vaults from program version 7.0.1 take codes of 5 to 20 characters.
bool takesLongCodes(const DIVAVersion& version) {
  // A later field counts only when the earlier ones tie: 7.0.0 fails, 7.0.1 passes by its build,
  // 7.1.0 by its minor number, and 8.0.0 by its major number alone.
  return version.major > 7 || (version.major == 7 && (version.minor > 0 || version.build > 0));
}

// Explicit ranges keep the answer independent of the C locale, and a char with a negative value
// simply fails all three, whereas std::isalnum must not be given one.
bool isAsciiAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool DIVAInterface2::isBillingCodeLengthValid(const std::string& code) const {
  if (!takesLongCodes(version_)) return code.size() == kShortestCode;
  return code.size() >= kShortestCode && code.size() <= kLongestCode;
}

// Length is tested before content, so a code with both faults gets the length text, and an empty
// code stops there. On success message keeps whatever the caller had in it.
bool DIVAInterface2::isBillingCodeValid(const std::string& code, std::string& message) const {
  if (!isBillingCodeLengthValid(code)) {
    // Uses the same version test as isBillingCodeLengthValid, so that the text names the rule that
    // was applied.
    message = takesLongCodes(version_) ? kLengthRangeText : kExactLengthText;
    return false;
  }
  if (!std::all_of(code.begin(), code.end(), isAsciiAlphanumeric)) {
    message = kCharacterText;
    return false;
  }
  return true;
}

long DIVAInterface2::DeleteBillingCode(unsigned billingId) {
  return invoke<DeleteBillingCodeCall>(*client_, {billingId}).status;
}

// A refused code returns -2 before any call is made and leaves *billingId as it was; the reason
// text is dropped. Callers who want to show it must ask isBillingCodeValid themselves.
long DIVAInterface2::CreateBillingCode(std::string code, unsigned customerId, unsigned* billingId) {
  std::string reason;
  if (!isBillingCodeValid(code, reason)) return kRefusedCode;
  *billingId = 0;
  // The id was zeroed just before, so a caller sees 0 rather than an old id if invoke throws. The
  // code may be moved from here because the check above has finished with it.
  const auto reply = invoke<CreateBillingCodeCall>(*client_, {std::move(code), customerId});
  *billingId = reply.record;
  return reply.status;
}

long DIVAInterface2::GetBillingByCustomer(unsigned firstBatch, unsigned customerId,
                                          std::list<DIVABillingItem>* items) {
  // The result object carries the caller's list pointer into the call, so entries need no copying
  // afterwards and just the status is read back from it.
  GetBillingByCustomerCall::Result page{items};
  invoke<GetBillingByCustomerCall>(*client_, {firstBatch, customerId}, page);
  return page.status;
}

long DIVAInterface2::GetBillingLocations(unsigned firstBatch, unsigned billingId,
                                         std::list<DIVACustomerLocation>* locations) {
  return listPage<GetBillingLocationsCall>({firstBatch, billingId}, locations);
}

long DIVAInterface2::UpdateBillingCode(unsigned billingId, std::string code) {
  std::string reason;
  // The same rules as for creation apply to the new code, and a refusal again returns without
  // contacting the vault.
  if (!isBillingCodeValid(code, reason)) return kRefusedCode;
  return invoke<UpdateBillingCodeCall>(*client_, {billingId, std::move(code)}).status;
}

long DIVAInterface2::GetBillingCode(unsigned billingId, unsigned* customerId, std::string* code) {
  // The reply is a tuple of customer id, code and status, in that order. It is not const so that
  // the code string can be moved out.
  auto reply = invoke<GetBillingCodeCall>(*client_, {billingId});
  *customerId = std::get<0>(reply);
  *code = std::move(std::get<1>(reply));
  return std::get<2>(reply);
}

long DIVAInterface2::GetUnassociatedBillingCodes(unsigned firstBatch, std::list<DIVABillingItem>* items) {
  return listPage<GetUnassociatedBillingCodesCall>({firstBatch}, items);
}

long DIVAInterface2::GetBillingByCode(std::string code, unsigned* billingId) {
  *billingId = 0;
  // The code goes out without the length and character checks used for creating and renaming, so a
  // lookup is never answered with kRefusedCode by this method.
  const auto reply = invoke<GetBillingByCodeCall>(*client_, {std::move(code)});
  *billingId = reply.record;
  return reply.status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
