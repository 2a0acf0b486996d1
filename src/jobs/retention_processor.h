#pragma once
// RetentionProcessor: which safesets of one task and storage class have
// expired. It reads the task's synchronisation entries, applies the
// retention rules in a fixed order (marked for deletion, days, generations,
// work area, parents, satellite limits), traces each decision and hands the
// expired entries out one by one in ascending safeset number. It deletes
// and writes nothing. Used by one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "formats/synch_entry.h"
#include "foundation/iso_time.h"

class VSynchSet;

namespace DataObjects {
class TaskDataObject;
}

class RetentionProcessor {
 public:
  // A test on the peripheral word choosing the storage class.
  typedef bool (*StorageClassTest)(unsigned peripheral);

  struct SynchEntryData {
    bool expiredByDays = false;
    bool expiredByGens = false;
    // 0 not applicable, 1 expire, 2 keep (the normal rules decide).
    std::uint32_t SatelliteVaultRetention = 0;
    bool notUpdatedYet = false;
    bool markedForDeletion = false;
    bool keptAsParent = false;
    VSynchEntry entry;  // backup time adjusted into sequence
  };

  static const std::uint32_t maxRetentionDays;    // 999
  static const std::uint32_t maxRetentionCopies;  // 9999
  // The satellite values' "not set".
  static constexpr std::uint32_t NOT_SET = 0xFFFFFFFFu;

  // An all-zero reference time means the present, fixed at first use.
  explicit RetentionProcessor(StorageClassTest test = onlineTest(), const isotime& referenceTime = NULL_ISOTIME,
                              bool totalRetention = false);
  RetentionProcessor(const RetentionProcessor&) = default;
  RetentionProcessor& operator=(const RetentionProcessor&) = default;
  virtual ~RetentionProcessor() = default;

  RetentionProcessor& SetIsSatellite(bool satellite);
  RetentionProcessor& SetSatelliteSafesetPolicyHours(unsigned hours);
  RetentionProcessor& SetSatelliteSafesetRetentionDays(unsigned days);
  RetentionProcessor& SetSatelliteSafesetRetentionCopies(unsigned copies);

  // Opens the set on `directory` for reading and prepares the verdicts: 1
  // (also for a set without entries), 0 on failure (logged).
  int constructArrays(boost::shared_ptr<VSynchSet> set, const DataObjects::TaskDataObject& task,
                      const std::string& directory, bool satellite);
  // Prepares the verdicts from a loaded set; false on failure (logged),
  // with nothing to hand out.
  bool prepareExpiredEntries(boost::shared_ptr<VSynchSet> set, bool satellite);

  // The next expired entry, its retention option carrying its class's
  // generations; null when none is left (the results are then dropped).
  // The pointer lives until null is returned, the next preparation or the
  // processor's end.
  VSynchEntry* getExpiredEntry();
  int getExpiredEntryCount() const;

  // Whether the entry's own retention ends no earlier than `policyHours`
  // after the reference time (always, when the hours are not set).
  bool IsForReplication(const VSynchEntry& entry, unsigned policyHours);

  static StorageClassTest onlineTest();
  static StorageClassTest offlineTest();
  static StorageClassTest workareaTest();

 protected:
  bool Matches(const VSynchEntry& entry) const;
  bool Matches(const SynchEntryData& data) const { return Matches(data.entry); }
  void loadArrayValues(const SynchEntryData& data);
  void setMarkedForDeletion();
  void setExpiredByDays();
  void setExpiredByGens();
  void setNotUpdatedYet();
  void setParentsNonExpired();
  void setSatelliteRetentions(bool satellite);
  void verifyRetentionSettings(unsigned notSet) const;

 private:
  struct RetentionClass {
    std::uint32_t retopt[6] = {0, 0, 0, 0, 0, 0};
    std::vector<std::size_t> indexes;  // ascending safeset number
  };

  static bool IsExpiredAgent(const SynchEntryData& data);
  static bool isExpired(const SynchEntryData& data);
  // Replaces an all-zero reference time by the local time; raises
  // `invalidText` when the time is not valid.
  void settleReferenceTime(const char* invalidText);
  // The entry's retention days; all three periods for the offline test or
  // when `total`, summed without wrapping.
  std::uint32_t retentionDays(const VSynchEntry& entry, bool total) const;
  void clearResults();

  RetentionClass classes_[16];
  std::vector<SynchEntryData> entries_;
  std::size_t cursor_ = 0;  // an index, so copies keep their place
  std::unordered_map<std::uint32_t, std::size_t> numbers_;
  StorageClassTest test_;
  isotime referenceTime_;
  std::int32_t isSatellite_ = -1;
  std::uint32_t m_safesetPolicyHours = NOT_SET;
  std::uint32_t m_safesetRetentionDays = NOT_SET;
  std::uint32_t m_safesetRetentionCopies = NOT_SET;
  bool totalRetention_;
};
