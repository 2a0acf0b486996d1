#pragma once
// SynchSetMerger: folds the synchronisation files of a task's secondary pool
// into the task's online set, which keeps the whole bank of its safesets.
// Safesets found only on the secondary side come in as secondary entries;
// secondary entries whose safeset is gone there are deleted and relinked.
// The online set changes in memory only; its next save writes the changes.

#include <string>

#include <boost/shared_ptr.hpp>

#include "formats/pool_storage_descriptor.h"
#include "formats/synch_set.h"

class SynchSetMerger {
 public:
  // The pool's index location 0 and its GUID.
  static void mergeWithSecondaryEntries(boost::shared_ptr<VSynchSet> online,
                                        boost::shared_ptr<Pool::PoolStorageDescriptor> secondaryPool);
  // Opens the directory read-only (a UNC one connected first) and merges it.
  static void mergeWithSecondaryEntries(boost::shared_ptr<VSynchSet> online, const std::string& secondaryDirectory,
                                        const std::string& poolGuid);
  // An empty poolGuid leaves locations as they are.
  static void mergeWithSecondaryEntries(boost::shared_ptr<VSynchSet> online, boost::shared_ptr<VSynchSet> secondary,
                                        const std::string& poolGuid);
};
