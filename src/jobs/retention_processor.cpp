/*
 * Works out which safesets of a set have expired and hands them out one at a time. Preparation
 * copies the relevant entries into entries_, files their positions by retention class and by
 * safeset number, and then runs a series of marking passes that set flags on the copies; later
 * passes read the flags of earlier ones. The verdict is drawn from those flags only when entries
 * are counted or fetched. Because the classes and the number index hold positions in entries_,
 * that vector must not be reordered or shortened between loading and the last pass. Failures
 * during preparation are logged and leave nothing to hand out.
 */
#include "jobs/retention_processor.h"

#include <algorithm>
#include <cstdarg>
#include <stdexcept>
#include <string>

#include "config/global_setting_helper_adapter.h"
#include "formats/synch_set.h"
#include "foundation/error.h"
#include "logging/log_show.h"

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16385;

const char kInternalError[] = "Internal error collecting safeset information.";

// Formats only when the trace level lets the line through.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The arguments are evaluated by the caller even when the line is then suppressed. Text that is
// not a literal goes in through "%s", so that a percent sign in it is not read as a format.
void trace(const char* format, ...) {
  if (!logCheckTraceLevel(kTrace)) return;
  va_list args;
  va_start(args, format);
  const std::string text = VaultUtilities::formatMessageV(format, args);
  va_end(args);
  log_show(nullptr, kModule, kTrace, text);
}

void logError(const std::string& text) { VaultUtilities::Error(kModule, kError, text).logShow(nullptr); }

// Adds in 64 bits and caps the result: 4294967295 + 1 + 0 gives 4294967295, where 32-bit
// arithmetic would give 0 days.
std::uint32_t saturatingSum(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const std::uint64_t sum = std::uint64_t{a} + b + c;
  return sum > RetentionProcessor::NOT_SET ? RetentionProcessor::NOT_SET : static_cast<std::uint32_t>(sum);
}

std::string asText(const isotime& time) {
  char text[40] = {0};
  dat_iso2asc(text, &time, 1, 1);
  return text;
}

}  // namespace

const std::uint32_t RetentionProcessor::maxRetentionDays = 999;
const std::uint32_t RetentionProcessor::maxRetentionCopies = 9999;
// Before C++17 the in-class constant needs this definition as soon as it is bound to a reference.
constexpr std::uint32_t RetentionProcessor::NOT_SET;

RetentionProcessor::StorageClassTest RetentionProcessor::onlineTest() {
  return static_cast<StorageClassTest>(&VSynchEntry::compareOnline);
}
// The returned pointer also serves as an identity: the day and generation rules compare test_ with
// it. A different function with the same behaviour would get the online rules.
RetentionProcessor::StorageClassTest RetentionProcessor::offlineTest() {
  return static_cast<StorageClassTest>(&VSynchEntry::compareOffline);
}
RetentionProcessor::StorageClassTest RetentionProcessor::workareaTest() {
  return static_cast<StorageClassTest>(&VSynchEntry::compareWorkarea);
}

// A null test falls back to the online one, since Matches() calls test_ without checking it.
RetentionProcessor::RetentionProcessor(StorageClassTest test, const isotime& referenceTime, bool totalRetention)
    : test_(test ? test : onlineTest()), referenceTime_(referenceTime), totalRetention_(totalRetention) {}

// Takes precedence over the `satellite` argument of the preparation calls, which counts only while
// isSatellite_ is still -1.
RetentionProcessor& RetentionProcessor::SetIsSatellite(bool satellite) {
  isSatellite_ = satellite ? 1 : 0;
  return *this;
}
// Giving any one of the three satellite values stops all three from being read from the global
// settings. With only the hours given, days and copies stay NOT_SET and no satellite limit
// applies.
RetentionProcessor& RetentionProcessor::SetSatelliteSafesetPolicyHours(unsigned hours) {
  m_safesetPolicyHours = hours;
  return *this;
}
RetentionProcessor& RetentionProcessor::SetSatelliteSafesetRetentionDays(unsigned days) {
  m_safesetRetentionDays = days;
  return *this;
}
RetentionProcessor& RetentionProcessor::SetSatelliteSafesetRetentionCopies(unsigned copies) {
  m_safesetRetentionCopies = copies;
  return *this;
}

// Ends the life of every pointer handed out by getExpiredEntry(). The classes keep their old
// positions; prepareExpiredEntries() resets them before loading again.
void RetentionProcessor::clearResults() {
  entries_.clear();
  numbers_.clear();
  cursor_ = 0;
}

int RetentionProcessor::constructArrays(boost::shared_ptr<VSynchSet> set, const DataObjects::TaskDataObject& task,
                                        const std::string& directory, bool satellite) {
  try {
    clearResults();
    int opened = 0;
    try {
      // A standard exception from Open() is logged here and leaves `opened` at 0, so the general
      // message follows it in the log and the call returns 0.
      opened = set->Open(directory, task, false);
    } catch (const std::exception& cause) {
      logError(cause.what());
    }
    if (opened < 1) throw std::runtime_error("Failed to read synch.dat information.");
    // The entries are evaluated from memory, so the set is closed before the work starts.
    set->Close(false, nullptr);
    if (set->NumEntries() == 0) return 1;
    return prepareExpiredEntries(set, satellite) ? 1 : 0;
  } catch (const std::exception& error) {
    logError(error.what());
  } catch (...) {
    logError(kInternalError);
  }
  return 0;
}

bool RetentionProcessor::Matches(const VSynchEntry& entry) const { return entry.active && test_(entry.peripheral); }

// The time is stored, so all passes, and later preparations by the same processor, measure against
// the same moment.
void RetentionProcessor::settleReferenceTime(const char* invalidText) {
  if (referenceTime_ == NULL_ISOTIME) {
    dat_lcltime(&referenceTime_);
  } else if (!ISVALID_ISOTIME(referenceTime_)) {
    throw std::runtime_error(invalidText);
  }
}

bool RetentionProcessor::prepareExpiredEntries(boost::shared_ptr<VSynchSet> set, bool satellite) {
  try {
    for (RetentionClass& retentionClass : classes_) retentionClass = RetentionClass();
    clearResults();
    entries_.reserve(set->NumEntries());
    numbers_.reserve(set->NumEntries());
    if (set->NumEntries() == 0) return true;
    settleReferenceTime("RetentionProcessor::prepareExpiredEntries(): invalid ISOTIME.");

    isotime previous = NULL_ISOTIME;
    bool warned = false;
    for (const auto& numbered : *set) {
      const VSynchEntry& entry = *numbered.second;
      // An entry marked for deletion is taken even if it is inactive or belongs to another storage
      // class.
      if (!Matches(entry) && !entry.isMarkedForDeletion()) continue;
      // Makes the backup times run in safeset order. Times of 10:00:00, 09:00:00, 09:30:00 and
      // 11:00:00 become 10:00:00, 10:00:01, 10:00:02 and 11:00:00; the warning is logged once for
      // the whole set.
      if (previous == NULL_ISOTIME || dat_compare(&previous, &entry.backuptime) <= 0) {
        previous = entry.backuptime;
      } else {
        if (!warned) {
          log_show(kModule, kWarning, "Synch entry #%d: reported backup time is before previous entry.",
                   static_cast<int>(entry.synchnum));
          log_show(kModule, kInformation, "%s",
                   "Will treat this and all subsequent entries as if they were backed up in sequential order");
          warned = true;
        }
        dat_addsecs(&previous, 1);
      }
      SynchEntryData data;
      // The adjusted time goes into the copy; the entry in the set keeps its own.
      data.entry = entry;
      data.entry.backuptime = previous;
      loadArrayValues(data);
    }

    cursor_ = 0;
    if (!entries_.empty()) {
      // The order matters: the parent pass reads the deletion and work-area flags, and the
      // satellite pass needs all the flags before it.
      setMarkedForDeletion();
      setExpiredByDays();
      setExpiredByGens();
      setNotUpdatedYet();
      setParentsNonExpired();
      setSatelliteRetentions(satellite);
    }
    return true;
  } catch (const std::exception& error) {
    logError(error.what());
  } catch (...) {
    logError(kInternalError);
  }
  // Drops half-evaluated entries, so a failure never leads to a safeset being handed out as
  // expired.
  clearResults();
  return false;
}

void RetentionProcessor::loadArrayValues(const SynchEntryData& data) {
  // The options are overwritten with each entry, so a class ends up with those of its last loaded
  // safeset. Both indexes take entries_.size() before the entry is appended, which is the position
  // it is about to get.
  RetentionClass& retentionClass = classes_[data.entry.GetRetentionID()];
  std::copy(data.entry.retopt, data.entry.retopt + 6, retentionClass.retopt);
  retentionClass.indexes.push_back(entries_.size());
  numbers_[data.entry.synchnum] = entries_.size();
  entries_.push_back(data);
}

void RetentionProcessor::setMarkedForDeletion() {
  for (SynchEntryData& data : entries_) {
    if (!data.entry.isMarkedForDeletion()) continue;
    data.markedForDeletion = true;
    trace("safeset %d is marked for deletion", static_cast<int>(data.entry.synchnum));
  }
}

// With periods of 7, 30 and 365 days in retopt[2], [4] and [5], the answer is 7, or 402 for the
// offline test or a total.
std::uint32_t RetentionProcessor::retentionDays(const VSynchEntry& entry, bool total) const {
  if (test_ != offlineTest() && !total) return entry.retopt[2];
  return saturatingSum(entry.retopt[2], entry.retopt[4], entry.retopt[5]);
}

void RetentionProcessor::setExpiredByDays() {
  for (SynchEntryData& data : entries_) {
    isotime end = data.entry.backuptime;
    dat_adddays(&end, retentionDays(data.entry, totalRetention_));
    // The end itself still counts as retained: a backup of 1 March 12:00 kept 7 days is not
    // expired on 8 March at 12:00, but is one second later.
    if (dat_compare(&referenceTime_, &end) <= 0) continue;
    data.expiredByDays = true;
    trace("safeset %d expired by days", static_cast<int>(data.entry.synchnum));
  }
}

// Expires the oldest entries of each class beyond the number to keep. With 5 entries and retopt[1]
// = 3, the first two are flagged. A value of 0, or one that turns negative as a signed number,
// counts as 1, so the newest is kept. The offline test keeps none, which leaves the decision to
// the days.
void RetentionProcessor::setExpiredByGens() {
  for (const RetentionClass& retentionClass : classes_) {
    if (retentionClass.indexes.empty()) continue;
    std::size_t keep = 0;
    if (test_ != offlineTest()) {
      keep = static_cast<std::size_t>(std::max<std::int32_t>(1, static_cast<std::int32_t>(retentionClass.retopt[1])));
    }
    if (retentionClass.indexes.size() <= keep) continue;
    const std::size_t expired = retentionClass.indexes.size() - keep;
    for (std::size_t i = 0; i < expired; ++i) {
      SynchEntryData& data = entries_[retentionClass.indexes[i]];
      data.expiredByGens = true;
      trace("safeset %d expired by gens", static_cast<int>(data.entry.synchnum));
    }
  }
}

void RetentionProcessor::setNotUpdatedYet() {
  for (SynchEntryData& data : entries_) {
    // Looks at bits 16 to 23 only: 0x01080002 gives 8 and matches.
    if (((data.entry.peripheral >> 16) & 0xFF) != 8) continue;
    data.notUpdatedYet = true;
    trace("safeset %d is not updated yet (workarea)", static_cast<int>(data.entry.synchnum));
  }
}

// Keeps a safeset that another one builds on, even when that other one has itself expired; only a
// child marked for deletion gives up its claim. In ascending order, with 2 based on 1 and 3 based
// on 2, visiting 2 keeps 1 and visiting 3 keeps 2, so the whole chain is held.
void RetentionProcessor::setParentsNonExpired() {
  for (const SynchEntryData& data : entries_) {
    if (data.keptAsParent || data.entry.synchcmp == 0 || data.markedForDeletion) continue;
    // A full backup needs no parent once it has left the work area; before that its parent is
    // still kept.
    if (!data.notUpdatedYet && data.entry.IsFullBackup()) continue;
    // The parent may be absent, for instance when it is inactive and was not loaded.
    const auto parent = numbers_.find(data.entry.synchcmp);
    if (parent != numbers_.end() && parent->second < entries_.size()) entries_[parent->second].keptAsParent = true;
  }
}

void RetentionProcessor::setSatelliteRetentions(bool satellite) {
  if (isSatellite_ == -1) isSatellite_ = satellite ? 1 : 0;
  if (isSatellite_ == 0) return;
  if (m_safesetPolicyHours == NOT_SET && m_safesetRetentionDays == NOT_SET && m_safesetRetentionCopies == NOT_SET) {
    CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->getGlobalSetting("SatelliteSafesetPolicy", m_safesetPolicyHours,
                                                                         NOT_SET);
    CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->getGlobalSetting("SatelliteRetentionDays",
                                                                         m_safesetRetentionDays, NOT_SET);
    CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->getGlobalSetting("SatelliteRetentionCopies",
                                                                         m_safesetRetentionCopies, NOT_SET);
  }
  // The entries keep the value 0, so the normal rules alone decide.
  if (m_safesetRetentionDays == NOT_SET && m_safesetRetentionCopies == NOT_SET) return;
  // An invalid combination raises, and prepareExpiredEntries() then drops the results for all
  // entries, not only the satellite verdicts.
  verifyRetentionSettings(NOT_SET);

  std::uint32_t nPreserved = 0;
  // Goes from newest to oldest so that the copies preserved are the latest ones. Only replicated
  // safesets that reach the last branch are counted.
  for (auto data = entries_.rbegin(); data != entries_.rend(); ++data) {
    trace("setSatelliteRetentions %s", data->entry.location.c_str());
    if (!data->entry.HasOnlineBit()) {
      data->SatelliteVaultRetention = 0;
      trace("%s", "HasOnlineBit returned false so satellite retention does not apply");
    } else if (IsExpiredAgent(*data)) {
      data->SatelliteVaultRetention = 1;
      trace("%s", "IsExpiredAgent returned true so expiring");
    } else if (!IsForReplication(data->entry, m_safesetPolicyHours)) {
      data->SatelliteVaultRetention = 0;
      trace("%s", "IsForReplication returned false so satellite retention does not apply");
    } else if (!data->entry.IsReplicated()) {
      data->SatelliteVaultRetention = 2;
      trace("%s", "IsReplicated returned false so NOT expiring");
    } else {
      ++nPreserved;
      isotime compareTime = data->entry.backuptime;
      dat_adddays(&compareTime, m_safesetRetentionDays);
      // Both limits must be passed. With 2 copies, 10 days and replicated safesets aged 1, 5 and
      // 12 days, the third is expired; with 15 days it stays although it is beyond the copies.
      // Here the exact end of the period already counts as passed, unlike in setExpiredByDays().
      const bool expire = nPreserved > m_safesetRetentionCopies && dat_compare(&referenceTime_, &compareTime) >= 0;
      data->SatelliteVaultRetention = expire ? 1 : 2;
      trace(
          "BackupTime=%s AdjustedBackupTime=%s CompareTime=%s nPreserved=%u m_safesetRetentionCopies=%u "
          "IsExpiredAgent=%d SatelliteVaultRetention=%d",
          asText(data->entry.backuptime).c_str(), asText(compareTime).c_str(), asText(referenceTime_).c_str(),
          static_cast<unsigned>(nPreserved), static_cast<unsigned>(m_safesetRetentionCopies),
          IsExpiredAgent(*data) ? 1 : 0, static_cast<int>(data->SatelliteVaultRetention));
    }
  }
}

void RetentionProcessor::verifyRetentionSettings(unsigned notSet) const {
  const std::uint32_t days = m_safesetRetentionDays;
  const std::uint32_t copies = m_safesetRetentionCopies;
  const std::uint32_t hours = m_safesetPolicyHours;
  const std::string prefix = "Invalid satellite retention specification - ";
  if ((days == notSet) != (copies == notSet)) {
    throw std::runtime_error(prefix + "RetentionDays and RetentionCopies both should be set");
  }
  // Zero days with at least one copy is allowed when no policy hours are set; the number of copies
  // then decides alone.
  if (days == 0 && copies == 0) throw std::runtime_error(prefix + "RetentionDays and RetentionCopies both set to zero");
  // The policy window must be shorter than the retention: for 2 days, 47 hours pass and 48 are
  // refused.
  if (hours != notSet && hours >= days * 24u) {
    throw std::runtime_error(prefix + "SafesetPolicyHours(" + std::to_string(hours) + ") >= RetentionDays(" +
                             std::to_string(days) + ") * 24");
  }
  if (days > maxRetentionDays) {
    throw std::runtime_error(prefix + "RetentionDays(" + std::to_string(days) + ") set to out of range value (0.." +
                             std::to_string(maxRetentionDays) + ")");
  }
  if (copies == 0 || copies > maxRetentionCopies) {
    throw std::runtime_error(prefix + "RetentionCopies(" + std::to_string(copies) + ") set to out of range value (1.." +
                             std::to_string(maxRetentionCopies) + ")");
  }
}

// A backup of 1 March kept 30 days ends on 31 March. With 72 policy hours it qualifies on 20 March
// (23 March is wanted) but not on 29 March (1 April). The total flag of the processor is not
// applied here. As callers may come here without a preparation, the reference time is settled
// first, and an invalid one raises to them.
bool RetentionProcessor::IsForReplication(const VSynchEntry& entry, unsigned policyHours) {
  if (policyHours == NOT_SET) return true;
  settleReferenceTime("RetentionProcessor::IsForReplication(): invalid ISOTIME.");
  isotime retainedUntil = entry.backuptime;
  dat_adddays(&retainedUntil, retentionDays(entry, false));
  isotime wanted = referenceTime_;
  dat_addhours(&wanted, policyHours);
  return dat_compare(&retainedUntil, &wanted) >= 0;
}

// The verdict without satellite limits. Days and generations must both have run out, and work-area
// entries and parents are held back, but a deletion mark overrides all of that.
bool RetentionProcessor::IsExpiredAgent(const SynchEntryData& data) {
  return data.markedForDeletion ||
         (data.expiredByDays && data.expiredByGens && !data.notUpdatedYet && !data.keptAsParent);
}

// A satellite value of 1 expires an entry even if the normal rules would keep it, while 0 and 2
// leave it to those rules.
bool RetentionProcessor::isExpired(const SynchEntryData& data) {
  if (data.markedForDeletion) return true;
  if (data.SatelliteVaultRetention == 1) return true;
  if (data.SatelliteVaultRetention != 0 && data.SatelliteVaultRetention != 2) return false;
  return data.expiredByDays && data.expiredByGens && !data.notUpdatedYet && !data.keptAsParent;
}

VSynchEntry* RetentionProcessor::getExpiredEntry() {
  for (; cursor_ < entries_.size(); ++cursor_) {
    SynchEntryData& data = entries_[cursor_];
    if (!isExpired(data)) continue;
    const RetentionClass& retentionClass = classes_[data.entry.GetRetentionID()];
    // The copy handed out gets these two options from its class, in place of the ones it was
    // stored with.
    data.entry.retopt[1] = retentionClass.retopt[1];
    data.entry.retopt[3] = retentionClass.retopt[3];
    // Moved on before returning, so the next call starts after this entry.
    ++cursor_;
    return &data.entry;
  }
  clearResults();
  return nullptr;
}

// Counts the whole prepared list, including entries already handed out; once getExpiredEntry() has
// returned null the count is 0.
int RetentionProcessor::getExpiredEntryCount() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), isExpired));
}
