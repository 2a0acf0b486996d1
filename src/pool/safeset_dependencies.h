#pragma once
// Which safesets of a task a safeset depends on and which depend on it, by
// the base numbers (`synchcmp`) of the entries of a loaded synchronisation
// set; nothing is read from disk.

#include <cstdint>
#include <map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "formats/synch_entry.h"
#include "formats/synch_set.h"

namespace Pool {

// The nearest safeset up `entry`'s base chain that is among `candidates`
// and has the entry's storage class; 0 when none. std::runtime_error
// "Failed to find sync entry %d" when the chain names a missing entry.
unsigned int determineParent(const VSynchEntry& entry, const VSynchSet& set, const std::vector<int>& candidates);

// The active safesets of `number`'s storage class built directly on it,
// each with whether its file name differs from `number`'s (case ignored);
// the one pair (IMPOSSIBLE_SAFESET_NUMBER, false) when there are none.
// std::runtime_error when `number` has no entry.
std::map<unsigned int, bool> dependantSafesets(const boost::shared_ptr<VSynchSet>& set, unsigned int number);

}  // namespace Pool
