/*
 * Copies, compares and orders safesets and gives hash methods their display text. Equality and
 * order both ignore the hash, the flag and the hash method, and both compare task ids without
 * regard to case.
 */
#include "formats/safeset_object.h"

#include <strings.h>

namespace DataObjects {

namespace {

// The texts of the hash methods, by method number.
const char* const kHashDescriptions[] = {"None", "Metadata Only", "CRC Only", "Complete Data", "Synch Data Only"};

}  // namespace

const std::int32_t SafesetObject::FORCE_INCREMENTAL_BLOCK_DATA_SAFESET_PARENT = 2147483647;

SafesetObject::SafesetObject(const std::string& taskId, const VSynchEntry& entry) : taskId(taskId), synchEntry(entry) {}

// Differs from the defaulted copy constructor, which takes the hash and flag as well.
SafesetObject& SafesetObject::operator=(const SafesetObject& other) {
  taskId = other.taskId;
  synchEntry = other.synchEntry;
  transferMode = other.transferMode;
  hashMethod = other.hashMethod;
  return *this;
}

std::string SafesetObject::getHashDescription(HashMethod method) {
  // Unsigned, so the one upper bound check covers every value outside the table.
  const std::uint32_t index = method;
  if (index >= sizeof(kHashDescriptions) / sizeof(kHashDescriptions[0])) return kHashDescriptions[0];
  return kHashDescriptions[index];
}

bool SafesetObject::operator==(const SafesetObject& other) const {
  return ::strcasecmp(taskId.c_str(), other.taskId.c_str()) == 0 && transferMode == other.transferMode &&
         synchEntry.synchnum == other.synchEntry.synchnum && synchEntry.serialNumber == other.synchEntry.serialNumber;
}

// Safesets differing only in serial number are equivalent here, so a std::set would keep just one
// of them.
bool SafesetObject::operator<(const SafesetObject& other) const {
  const int tasks = ::strcasecmp(taskId.c_str(), other.taskId.c_str());
  if (tasks != 0) return tasks < 0;
  if (synchEntry.synchnum != other.synchEntry.synchnum) return synchEntry.synchnum < other.synchEntry.synchnum;
  return transferMode < other.transferMode;
}

}  // namespace DataObjects
