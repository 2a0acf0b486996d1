/*
 * Copies customer and location records from the management protocol into the database's data
 * objects. Each conversion sets its own ids and names, then hands the contact fields to one shared
 * template.
 */
#include "vault_protocol/customer_records.h"

namespace DIVA {

namespace {

// Works for both record types because their contact members have the same names; a field renamed
// in one of them stops compiling here.
template <class Record>
void toContactFields(const Record& record, DataObjects::CustomerInfoDataObject& object) {
  object.phone = record.phone;
  object.email = record.email;
  object.address = record.address;
  object.city = record.city;
  object.postalCode = record.postalCode;
  object.state = record.state;
  object.country = record.country;
  object.url = record.url;
  object.contactPerson = record.contactPerson;
  object.note = record.notes;
}

}  // namespace

void toDataObject(const DIVACustomer& customer, DataObjects::CustomerDataObject& object) {
  object.id = customer.id;
  object.name = customer.name;
  object.shortName = customer.shortName;
  toContactFields(customer, object);
}

void toDataObject(const DIVACustomerLocation& location, DataObjects::LocationDataObject& object) {
  object.id = location.id;
  // A location also carries its customer's id and its billing id, which may be 0.
  object.customerId = location.customerId;
  object.billingId = location.billingId;
  object.name = location.name;
  toContactFields(location, object);
}

}  // namespace DIVA
