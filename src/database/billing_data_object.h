#pragma once
// A billing code of a customer; unique in the vault.

#include <string>

#include "database/data_object.h"

namespace DataObjects {

class BillingDataObject : public DataObject {
 public:
  std::string billingCode;
};

}  // namespace DataObjects
