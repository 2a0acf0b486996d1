/*
 * Follows the base links (`synchcmp`) of a set in both directions. Going up, the walk looks up one
 * base after another until a listed safeset of the right class turns up; going down, one pass over
 * the whole set picks the entries that point straight at a number. Both directions compare the
 * class bits of the storage word, and neither changes the set.
 */
#include "pool/safeset_dependencies.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/error.h"
#include "platform/case_blind.h"

namespace Pool {
namespace {

// Bits 16 to 23 of the storage word.
std::uint32_t storageClassOf(const VSynchEntry& entry) { return entry.peripheral & 0xFF0000u; }

}  // namespace

// Entries are found active or not: the chain of a safeset runs through
// inactive bases as well.
unsigned int determineParent(const VSynchEntry& entry, const VSynchSet& set, const std::vector<int>& candidates) {
  const std::uint32_t storageClass = storageClassOf(entry);
  std::uint32_t base = entry.synchcmp;
  // A chain never revisits a number; a damaged set that loops ends here.
  for (std::uint32_t steps = set.NumEntries() + 1; base != 0 && steps > 0; --steps) {
    const auto found = set.FindEntryIterator(base);
    const VSynchEntry* next = found != set.end() ? found->second : nullptr;
    if (!next) {
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to find sync entry %d", static_cast<int>(base)));
    }
    const bool candidate =
        std::find(candidates.begin(), candidates.end(), static_cast<int>(base)) != candidates.end();
    // A candidate of another class does not end the search; the walk goes on to its base.
    if (candidate && storageClassOf(*next) == storageClass) return base;
    base = next->synchcmp;
  }
  return 0;
}

std::map<unsigned int, bool> dependantSafesets(const boost::shared_ptr<VSynchSet>& set, unsigned int number) {
  const VSynchEntry* base = nullptr;
  // A null set and an unknown number leave `base` null alike and end in the same error.
  if (set) {
    const auto found = set->FindEntryIterator(number);
    if (found != set->end()) base = found->second;
  }
  if (!base) throw std::runtime_error("Pool::dependantSafesets - Failed to retrieve the safeset object");
  const std::uint32_t storageClass = storageClassOf(*base);
  std::map<unsigned int, bool> result;
  for (auto it = set->begin(); it != set->end(); ++it) {
    const VSynchEntry* entry = it->second;
    if (!entry) throw std::runtime_error("Pool::dependantSafesets - Failed to enumerate safesets objects");
    // Only direct links count: with 2 built on 1 and 4 built on 2, asking for 1 gives 2 but not 4.
    if (!entry->active || storageClassOf(*entry) != storageClass || entry->synchcmp != number) continue;
    result[entry->synchnum] = !platform::equal_nocase(entry->location.GetPath(), base->location.GetPath());
  }
  // The result is never empty.
  if (result.empty()) result[VSynchEntry::IMPOSSIBLE_SAFESET_NUMBER] = false;
  return result;
}

}  // namespace Pool
