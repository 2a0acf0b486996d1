/*
 * Passes the name and hash choice to the FileObject base and itself keeps only the computer id.
 */
#include "database/computer_file_object.h"

#include "foundation/guid_gen.h"

namespace DataObjects {

ComputerFileObject::ComputerFileObject(const VFileName& name, std::uint32_t computerId, bool computeHash)
    : FileObject(name, computeHash, GUIDGen::getNullGUID(), 0xFFFF, FILE_LOCATION(0)), computerId(computerId) {}

}  // namespace DataObjects
