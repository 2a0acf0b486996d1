#pragma once
// A vault's billing (location) codes as the management protocol carries
// them.

#include <cstdint>
#include <string>

#include "vault_protocol/xdr_codings.h"

namespace DIVA {

struct DIVABillingItem {
  std::uint32_t billingId = 0;
  std::uint32_t customerId = 0;  // the customer the code belongs to
  std::string code;
};

namespace RPCXDR {

template <>
struct XdrFields<DIVABillingItem> {
  static const auto& fields() {
    using R = DIVABillingItem;
    static const auto table = std::make_tuple(field(&R::billingId), field(&R::customerId), field(&R::code));
    return table;
  }
};

}  // namespace RPCXDR
}  // namespace DIVA
