// The satellite configuration object's put rule, its DATE conversions and
// when update leaves the vault alone.

#include "account_component/replication_satellite_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/automation_date.h"

namespace {

using namespace Tolvern;

// Owns one configuration object for a test and gives up its reference through Release at the end.
// The arrow operator reaches the object's methods directly.
struct Config {
  Config(bool onBase, std::int32_t allow, bool passive = false) {
    DIVA::DIVAReplicationGlobalConfigNto1 record;
    record.satellite.allowSatelliteSettings = allow;
    // The tests build on these values: 7 days, backup option 5, which is ReplicateCustomerOnly,
    // and a throttle start at 08:00:00.
    record.satellite.retentionDays = 7;
    record.satellite.backupOption = 5;
    record.startThrottleTime = isotime(2020, 1, 1, 8, 0, 0);
    object->fill(record, onBase, passive);
  }
  ~Config() { object->Release(); }
  CReplicationSatelliteConfig* operator->() { return object; }
  CReplicationSatelliteConfig* object = new CReplicationSatelliteConfig;
};

// Builds expected dates from calendar fields without going through getDateOf or timeOf.
DATE dateOf(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(y);
  t.wMonth = static_cast<WORD>(mo);
  t.wDay = static_cast<WORD>(d);
  t.wHour = static_cast<WORD>(h);
  t.wMinute = static_cast<WORD>(mi);
  t.wSecond = static_cast<WORD>(s);
  DATE out = 0;
  SystemTimeToVariantTime(&t, &out);
  return out;
}

TEST(ReplicationSatelliteConfigTest, ThePutRule) {
  Config pending(false, Pending);
  // Equality is tested before permission, so 7 over 7 gives S_FALSE even where a change to 8 is
  // refused.
  EXPECT_EQ(S_FALSE, pending->put_RetentionDays(7)) << "the same value";
  EXPECT_EQ(static_cast<HRESULT>(0x80040046), pending->put_RetentionDays(8));
  INT days = 0;
  ASSERT_EQ(S_OK, pending->get_RetentionDays(&days));
  EXPECT_EQ(7, days);
  // Another day at the same time of day: unchanged, not modified.
  EXPECT_EQ(S_FALSE, pending->put_StartThrottleTime(dateOf(2024, 6, 1, 8, 0, 0)));
  EXPECT_FALSE(pending.object->modified());
  // The flag has its own code, 0x80040047, rather than the general 0x80040046.
  EXPECT_EQ(static_cast<HRESULT>(0x80040047), pending->put_AllowSatelliteSettings(Yes));
  EXPECT_EQ(S_OK, pending->put_AllowSatelliteSettings(Pending)) << "unchanged";

  Config allowed(false, Yes);
  EXPECT_EQ(S_OK, allowed->put_RetentionDays(8));
  EXPECT_TRUE(allowed.object->modified());
  // S_OK shows that the record starts with encryption on. After this it is off, so the 1 on the
  // next line changes nothing: VARIANT_TRUE is -1.
  EXPECT_EQ(S_OK, allowed->put_UseDataEncryption(VARIANT_FALSE));
  EXPECT_EQ(S_FALSE, allowed->put_UseDataEncryption(1)) << "anything but VARIANT_TRUE is off";
  EXPECT_EQ(S_OK, allowed->put_UseDataEncryption(VARIANT_TRUE));
}

TEST(ReplicationSatelliteConfigTest, BackupOptionAndCustomerOnly) {
  // Satellite settings are No here, yet both changes pass because the object was read on a base
  // vault.
  Config base(true, No);
  EXPECT_EQ(S_OK, base->put_BackupOption(NormalReplication)) << "5 to 1 on a base vault";
  EXPECT_EQ(S_OK, base->put_BackupOption(ReplicateCustomerOnly));
  Config satellite(false, Yes);
  // The held option is 5, so leaving customer-only is refused although satellite settings are Yes.
  EXPECT_EQ(static_cast<HRESULT>(0x8004004A), satellite->put_BackupOption(NormalReplication));
  EXPECT_EQ(S_FALSE, satellite->put_BackupOption(ReplicateCustomerOnly)) << "unchanged";
  // Written straight into the record, because the put would refuse to move away from customer-only
  // on a satellite.
  satellite.object->record().satellite.backupOption = 1;
  EXPECT_EQ(static_cast<HRESULT>(0x8004004B), satellite->put_BackupOption(ReplicateCustomerOnly));
  EXPECT_EQ(S_OK, satellite->put_BackupOption(DontReplicate));
}

TEST(ReplicationSatelliteConfigTest, DatesInAndOut) {
  Config base(true, No);
  // Starts at 1 so that reading 0.0 proves the getter wrote the value.
  DATE out = 1;
  ASSERT_EQ(S_OK, base->get_OTRKExpiry(&out));
  EXPECT_EQ(0.0, out) << "the empty date";
  EXPECT_EQ(S_FALSE, base->put_OTRKExpiry(4e-6)) << "within half a second of 0.0 is empty";
  const DATE when = dateOf(2026, 3, 4, 5, 6, 7);
  EXPECT_EQ(S_OK, base->put_OTRKExpiry(when));
  ASSERT_EQ(S_OK, base->get_OTRKExpiry(&out));
  // The tolerance of 1e-9 days is under a tenth of a millisecond, so a lost second would show.
  EXPECT_NEAR(when, out, 1e-9);
  EXPECT_EQ(S_FALSE, base->put_OTRKExpiry(when));
  // Back to the empty date, so the loop below can tell from 0.0 that a rejected value left the
  // field alone.
  EXPECT_EQ(S_OK, base->put_OTRKExpiry(0.0));
  ASSERT_EQ(S_OK, base->get_OTRKExpiry(&out));
  EXPECT_EQ(0.0, out);
  // 3e6 lies past the last automation date, 31 December 9999, which is day 2958465.
  for (DATE bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 3e6}) {
    EXPECT_EQ(E_INVALIDARG, base->put_OTRKExpiry(bad));
    ASSERT_EQ(S_OK, base->get_OTRKExpiry(&out));
    EXPECT_EQ(0.0, out) << "nothing changed";
  }
  // A year below 1900 reads as 1900.
  base.object->record().satellite.lastHeartbeat = isotime(1850, 5, 6, 1, 2, 3);
  ASSERT_EQ(S_OK, base->get_LastHeartbeat(&out));
  // Month, day and time survive; only the year is raised from 1850 to 1900.
  EXPECT_NEAR(dateOf(1900, 5, 6, 1, 2, 3), out, 1e-9);
  EXPECT_EQ(E_POINTER, base->get_LastHeartbeat(nullptr));
}

TEST(ReplicationSatelliteConfigTest, UpdateSendsNothingUnmodifiedAndRefusesAPassiveBase) {
  Config fresh(true, No);
  EXPECT_EQ(S_OK, fresh->update(nullptr)) << "unmodified: the vault is not contacted";
  Config passive(true, No, true);
  // A passive base vault still takes the put; the refusal comes at update, before the null
  // vaultInfo is used.
  ASSERT_EQ(S_OK, passive->put_RetentionDays(9));
  EXPECT_EQ(static_cast<HRESULT>(0x80040060), passive->update(nullptr));
}

}  // namespace
