#pragma once
// A vault's customers and their locations as the management protocol
// carries them, and their conversion into the database's data objects.

#include <cstdint>
#include <string>

#include "database/customer_data_object.h"
#include "database/location_data_object.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

struct DIVACustomer {
  std::uint32_t id = 0;  // 0 in a new record
  std::string name;
  std::string shortName;  // unique on the vault
  std::string phone;
  std::string email;
  std::string address;
  std::string city;
  std::string postalCode;
  std::string state;
  std::string country;
  std::string url;
  std::string contactPerson;
  std::string notes;
};

struct DIVACustomerLocation {
  std::uint32_t id = 0;  // 0 in a new record
  std::uint32_t customerId = 0;
  std::uint32_t billingId = 0;  // 0 when the location has no billing code
  std::string name;             // unique within its customer
  std::string phone;
  std::string email;
  std::string address;
  std::string city;
  std::string postalCode;
  std::string state;
  std::string country;
  std::string url;
  std::string contactPerson;
  std::string notes;
};

// Sent as a word.
enum CustomerLocationCreationMode : std::uint32_t {
  CreateCustomerAndLocationMode = 0,
  CreateCustomerOnly = 1,    // the location is sent but not created
  CreateLocationOnly = 2,    // for the customer named by the location's customer id
};

// Field by field; what the record does not carry stays as it was.
void toDataObject(const DIVACustomer& customer, DataObjects::CustomerDataObject& object);
void toDataObject(const DIVACustomerLocation& location, DataObjects::LocationDataObject& object);

namespace RPCXDR {

// The customer's own wire order: the texts alphabetically by the vault's
// names, the id last.
template <>
struct XdrFields<DIVACustomer> {
  static const auto& fields() {
    using R = DIVACustomer;
    static const auto table =
        std::make_tuple(field(&R::address), field(&R::city), field(&R::contactPerson), field(&R::country),
                        field(&R::name), field(&R::email), field(&R::notes), field(&R::phone), field(&R::postalCode),
                        field(&R::shortName), field(&R::state), field(&R::url), field(&R::id));
    return table;
  }
};

template <>
struct XdrFields<DIVACustomerLocation> {
  static const auto& fields() {
    using R = DIVACustomerLocation;
    static const auto table = std::make_tuple(
        field(&R::id), field(&R::customerId), field(&R::billingId), field(&R::name), field(&R::phone),
        field(&R::email), field(&R::address), field(&R::city), field(&R::postalCode), field(&R::state),
        field(&R::country), field(&R::url), field(&R::contactPerson), field(&R::notes));
    return table;
  }
};

inline void encode(XDRWriter& writer, CustomerLocationCreationMode mode) {
  encode(writer, static_cast<std::uint32_t>(mode));
}

}  // namespace RPCXDR
}  // namespace DIVA
