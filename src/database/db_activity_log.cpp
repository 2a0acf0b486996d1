/*
 * Moves activity records between callers and the vault database. Open and WriteEntry both go
 * through connect, which obtains the application interface once and keeps it for the life of the
 * log. Reading walks a list that Open fetched whole, with a cursor; writing bypasses that list and
 * sends each record straight to the database.
 */
#include "database/db_activity_log.h"

#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "platform/coding.h"

namespace {

constexpr int kModule = 1;
constexpr unsigned kError = 4099;

}  // namespace

DbActivityLog::DbActivityLog(unsigned taskId) : taskId(taskId) {}

DbActivityLog::~DbActivityLog() = default;

void DbActivityLog::connect() {
  if (application) return;
  std::unique_ptr<DatabaseInterfaces::VaultInfoFactory> factory(
      DatabaseInterfaces::getVaultInfoFactoryInstance(true));
  if (factory) application.reset(factory->createApplicationInterface());
  if (!application) throw VaultUtilities::Error(kModule, kError, "Failed to create database connection.");
}

void DbActivityLog::Open(int mode) {
  readMode = mode == 0;
  connect();
  if (!readMode) return;
  // The interface may append to the vector, so old records must go first, or reopening could
  // return them twice.
  entries.clear();
  cursor = 0;
  application->getActivityByTaskID(taskId, entries);
}

void DbActivityLog::ReadEntry(VActivityEntry& entry, int& atEnd, bool) {
  atEnd = 0;
  if (cursor >= entries.size()) {
    atEnd = 1;
    return;
  }
  entry = entries[cursor++];
}

void DbActivityLog::WriteEntry(const VActivityEntry& entry, int toLocalTime) {
  connect();
  // The caller's entry must keep its own time, so any shift is made on a copy.
  VActivityEntry copy(entry);
  if (toLocalTime) {
    isotime local;
    dat_adjtime(&local, &copy.GetEntryTime(), dat_get_tzbias());
    copy.SetTimeInfo(local);
  }
  // The media code's bytes as the record holds them (GetMediaCode masks one code).
  unsigned char record[VActivityEntry::kSerializedSize];
  copy.serialize(record, sizeof record);
  // Three bytes, lowest first: "ON" gives 0x4F | 0x4E << 8 = 20047.
  const std::uint32_t mediaCode = record[16] | (record[17] << 8) | (static_cast<std::uint32_t>(record[18]) << 16);
  unsigned char time[16];
  isotimeToBytes(copy.GetEntryTime(), time);
  const VBigInt quantity = copy.GetQuantity();
  // The log's own task goes first; the entry's task id, which may differ, goes near the end.
  application->addActivity(taskId, copy.GetResourceType(), copy.GetEntryType(), copy.GetLocation(),
                           copy.GetTaskType(), mediaCode, quantity.LoBits(), quantity.HiBits(), coding::get_le32(time),
                           coding::get_le32(time + 4), coding::get_le32(time + 8), coding::get_le32(time + 12), copy.GetTaskId(),
                           copy.GetSynchNum(), copy.GetDbId());
}
