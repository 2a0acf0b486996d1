#pragma once
// Synchronisation entries as tests of sets make them: a full backup of
// 1 May 2026 with 1000 original bytes per safeset number.

#include <cstdint>
#include <string>

#include "formats/synch_entry.h"

namespace vault_test {

// Owned by the caller (or by the set it is added to).
inline VSynchEntry* newSynchEntry(std::uint32_t number, std::uint32_t previous = 0,
                                  std::uint32_t peripheral = VSynchEntry::ONLINE,
                                  const char* location = nullptr) {
  VSynchEntry* e = new VSynchEntry;
  e->synchnum = number;
  e->synchcmp = previous;
  e->flags = 1;
  e->backuptime = isotime(2026, 5, 1, 10, 0, 0);
  e->peripheral = peripheral;
  e->originalBytes = VBigInt(1000u * number);
  // No location: one of the safeset's own.
  e->location = VFileName(location ? std::string(location) : "C:\\Vault\\T\\" + std::to_string(number));
  return e;
}

}  // namespace vault_test
