#pragma once
// The record of a customer location (site).

#include <cstdint>
#include <string>

#include "database/customer_info_data_object.h"

namespace DataObjects {

class LocationDataObject : public CustomerInfoDataObject {
 public:
  std::uint32_t customerId = 0;
  std::string name;
  std::uint32_t billingId = 0;  // the location's billing code
};

}  // namespace DataObjects
