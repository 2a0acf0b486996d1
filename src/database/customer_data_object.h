#pragma once
// The customer record of the vault database.

#include <string>

#include "database/customer_info_data_object.h"

namespace DataObjects {

class CustomerDataObject : public CustomerInfoDataObject {
 public:
  std::string name;
  std::string shortName;  // unique among customers; names the customer's directory when those are in use
};

}  // namespace DataObjects
