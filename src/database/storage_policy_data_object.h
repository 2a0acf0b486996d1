#pragma once
// The record of a named storage policy: limits on how a location is filled
// and which file types it takes.

#include <cstdint>
#include <string>

#include "database/data_object.h"

namespace DataObjects {

class StoragePolicyDataObject : public DataObject {
 public:
  enum FileType : std::uint32_t { NoFileType = 0, IndexFileType = 1, DataFileType = 2, LogFileType = 3 };

  std::uint32_t absoluteUsageSize = 0;  // MB the vault may use on a location; 0 none
  std::uint32_t relativeUsageSize = 0;  // percent of the volume; 0 none
  std::uint32_t minFreeSpace = 0;       // MB that must stay free; 0 none
  std::string name;
  bool restrictFileTypes = false;  // when false the location takes files of every type
  bool allowFileType1 = false;     // with the restriction on: index files
  bool allowFileType2 = false;     // data files
  bool allowFileType3 = false;     // log files
};

}  // namespace DataObjects
