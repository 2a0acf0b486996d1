#pragma once
// The contact fields that customers and their locations share; all carried.

#include <string>

#include "database/data_object.h"

namespace DataObjects {

class CustomerInfoDataObject : public DataObject {
 public:
  std::string phone;
  std::string email;
  std::string address;
  std::string city;
  std::string postalCode;
  std::string state;
  std::string country;
  std::string url;
  std::string contactPerson;
  std::string note;
};

}  // namespace DataObjects
