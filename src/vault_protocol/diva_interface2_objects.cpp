// DIVAInterface2's operations on a vault's account tree.

#include "vault_protocol/diva_interface2.h"
#include "vault_protocol/diva_object_calls.h"

namespace DIVA {
namespace DIVAInterface {

using namespace DIVAClient;

bool DIVAInterface2::sendsWholeLists() const {
  return version_.major > 5 || (version_.major == 5 && version_.minor >= 5);
}

// ---- Customers and locations ----

long DIVAInterface2::CustomerList(unsigned firstBatch, std::list<DIVACustomer>* customers) {
  if (firstBatch == 0 && sendsWholeLists()) {
    customers->clear();
    return 0;
  }
  CustomerListCall::Result page{customers};
  invoke<CustomerListCall>(*client_, {firstBatch}, page);
  return page.status;
}

long DIVAInterface2::ChangeCustomer(DIVACustomer* customer, unsigned action) {
  return invoke<ChangeCustomerCall>(*client_, {action, *customer}).status;
}

long DIVAInterface2::CustomerLocationList(unsigned firstBatch, unsigned customerId,
                                          std::list<DIVACustomerLocation>* locations) {
  if (firstBatch == 0 && sendsWholeLists()) {
    locations->clear();
    return 0;
  }
  CustomerLocationListCall::Result page{locations};
  invoke<CustomerLocationListCall>(*client_, {firstBatch, customerId}, page);
  return page.status;
}

void DIVAInterface2::CustomerLocationListAsync(unsigned firstBatch, unsigned customerId, HWND window,
                                               unsigned message) {
  invokeAsync<CustomerLocationListCall>(*client_, {firstBatch, customerId}, window, message);
}

long DIVAInterface2::CustomerLocationListReceive(std::list<DIVACustomerLocation>& locations) {
  CustomerLocationListCall::Result page{&locations};
  client_->receiveAsync(page);
  return page.status;
}

long DIVAInterface2::ChangeCustomerLocation(DIVACustomerLocation* location, unsigned action) {
  const auto reply = invoke<ChangeCustomerLocationCall>(*client_, {*location, action});
  location->id = reply.locationId;
  return reply.status;
}

long DIVAInterface2::LocationExists(std::string name) {
  return invoke<LocationExistsCall>(*client_, {std::move(name)}).status;
}

long DIVAInterface2::CreateCustomerAndLocation(DIVACustomer* customer, DIVACustomerLocation* location,
                                               CustomerLocationCreationMode mode) {
  const auto reply = invoke<CreateCustomerAndLocationCall>(
      *client_, {*customer, *location, static_cast<std::uint32_t>(mode)});
  const std::int32_t status = std::get<2>(reply);
  if (status > 0) {
    customer->id = std::get<0>(reply);
    location->id = std::get<1>(reply);
  }
  return status;
}

long DIVAInterface2::GetCustomerById(unsigned id, DataObjects::CustomerDataObject& customer) {
  const auto reply = invoke<GetCustomerByIdCall>(*client_, {id});
  toDataObject(reply.record, customer);
  return reply.status;
}

long DIVAInterface2::GetCustomerByShortName(std::string shortName, DIVACustomer& customer) {
  auto reply = invoke<GetCustomerByShortNameCall>(*client_, {std::move(shortName)});
  customer = std::move(reply.record);
  return reply.status;
}

long DIVAInterface2::GetCustomerLocationById(unsigned id, DataObjects::LocationDataObject& location) {
  const auto reply = invoke<GetCustomerLocationByIdCall>(*client_, {id});
  toDataObject(reply.record, location);
  return reply.status;
}

}  // namespace DIVAInterface
}  // namespace DIVA
