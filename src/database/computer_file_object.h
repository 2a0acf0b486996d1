#pragma once
// ComputerFileObject: a FileObject that belongs to one computer. It compares
// and orders as a FileObject: by name and hash, not by computer.

#include <cstdint>

#include "database/file_object.h"

namespace DataObjects {

class ComputerFileObject : public FileObject {
 public:
  ComputerFileObject() = default;
  // The null GUID text, attributes 0xFFFF and location 0.
  ComputerFileObject(const VFileName& name, std::uint32_t computerId, bool computeHash);

  static void computeFileHash(ComputerFileObject& file) { FileObject::computeFileHash(file); }

  std::uint32_t computerId = 0;
};

}  // namespace DataObjects
