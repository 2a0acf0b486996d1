// The data objects' properties: length rules of the puts, the vault
// object's date and replication type, the account's operating modes and the
// customer collection.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "account_component/account.h"
#include "account_component/billing_code.h"
#include "account_component/computer.h"
#include "account_component/customer.h"
#include "account_component/customer_collection.h"
#include "account_component/location.h"
#include "account_component/process.h"
#include "account_component/safeset.h"
#include "account_component/task.h"
#include "account_component/user.h"
#include "account_component/vault.h"
#include "platform/automation_date.h"
#include "platform/error_info.h"

namespace {

using namespace Tolvern;

// Owns the single reference that `new` gives and releases it at the end of the scope, also when an
// ASSERT leaves the test early. Pass it by reference, since a copy would release the same object
// again.
template <class T>
struct Made {
  Made() : object(new T) {}
  ~Made() { object->Release(); }
  T* operator->() { return object; }
  T* object;
};

// GetErrorInfo also takes the error object away from the thread, so a second call finds nothing
// until new information is set.
bool hasErrorInfo() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK) return false;
  info->Release();
  return true;
}

// A text property: put, then get back.
struct TextProperty {
  const char* name;
  std::function<HRESULT(BSTR)> put;
  std::function<HRESULT(BSTR*)> get;
};

TEST(DataObjectsTest, PutsCountUtf16UnitsAndKeepTheOldValueWhenRefused) {
  Made<CCustomer> customer;
  Made<CLocation> location;
  Made<CAccount> account;
  Made<CUser> user;
  // `units` is the length of the text to put. `expected` is unsigned so that the failure codes can
  // be written as plain hexadecimal numbers.
  struct Case {
    TextProperty property;
    std::size_t units;
    std::uint32_t expected;
  };
  // Binds a put and get pair to one object. The object is captured by reference, so it has to
  // outlive the returned property.
  const auto name = [](auto& object, auto put, auto get) {
    return TextProperty{"", [&object, put](BSTR v) { return (object.object->*put)(v); },
                        [&object, get](BSTR* v) { return (object.object->*get)(v); }};
  };
  const TextProperty customerName = name(customer, &CCustomer::put_Name, &CCustomer::get_Name);
  const TextProperty shortName = name(customer, &CCustomer::put_ShortName, &CCustomer::get_ShortName);
  const TextProperty locationName = name(location, &CLocation::put_Name, &CLocation::get_Name);
  const TextProperty code = name(location, &CLocation::put_BillingCode, &CLocation::get_BillingCode);
  const TextProperty accountName = name(account, &CAccount::put_Name, &CAccount::get_Name);
  const TextProperty userName = name(user, &CUser::put_Name, &CUser::get_Name);
  const TextProperty password = name(user, &CUser::put_Password, &CUser::get_Password);
  // The rows stand on both sides of each limit: 40 units pass for a name and 41 do not, 5 to 20
  // pass for a billing code, and 31 are the most for a password.
  const Case cases[] = {
      {customerName, 0, 0x80040022},
      {customerName, 1, S_OK},
      {customerName, 40, S_OK},
      {customerName, 41, 0x80040021},
      {shortName, 0, 0x80040024},
      {shortName, 40, S_OK},
      {shortName, 41, 0x80040023},
      {locationName, 0, 0x80040020},
      {locationName, 1, S_OK},
      {locationName, 40, S_OK},
      {locationName, 41, 0x8004001F},
      {code, 4, 0x8004001E},
      {code, 5, S_OK},
      {code, 20, S_OK},
      {code, 21, 0x8004001E},
      {accountName, 0, 0x80040026},
      {accountName, 40, S_OK},
      {accountName, 41, 0x80040025},
      {userName, 0, 0x80040028},
      {userName, 1, S_OK},
      {userName, 40, S_OK},
      {userName, 41, 0x80040027},
      {password, 0, S_OK},
      {password, 31, S_OK},
      {password, 32, 0x80040029},
  };
  for (const Case& c : cases) {
    // A value that is accepted everywhere first, so a refusal shows it kept.
    platform::ScopedBstr before(std::string("prior"));
    // "prior" has five units, just enough for the billing code, the property with the highest
    // minimum.
    ASSERT_EQ(S_OK, c.property.put(before.get()));
    // Clears what an earlier call may have left, so that anything found after the put comes from
    // the put.
    SetErrorInfo(0, nullptr);
    platform::ScopedBstr value(std::string(c.units, 'x'));
    EXPECT_EQ(static_cast<HRESULT>(c.expected), c.property.put(value.get())) << c.units;
    EXPECT_FALSE(hasErrorInfo()) << "a put leaves no error information";
    platform::ScopedBstr back;
    ASSERT_EQ(S_OK, c.property.get(back.receive()));
    // An accepted put must read back as the new text, a refused one as "prior".
    EXPECT_EQ(c.expected == 0 ? std::string(c.units, 'x') : "prior", back.utf8()) << c.units;
  }
  // A null BSTR is the empty string; a character outside the BMP counts two units.
  EXPECT_EQ(static_cast<HRESULT>(0x80040022), customer->put_Name(nullptr));
  // The password has no minimum length, so the null that the name refuses is accepted here.
  EXPECT_EQ(S_OK, user->put_Password(nullptr));
  // The last character takes four bytes in UTF-8 but two units in UTF-16, which makes 41 units,
  // one too many for the name.
  platform::ScopedBstr wide(std::string(39, 'x') + "\xF0\x9F\x98\x80");  // 39 + 2 units
  EXPECT_EQ(static_cast<HRESULT>(0x80040021), customer->put_Name(wide.get()));
  // 38 + 2 gives exactly 40 units and is accepted, although the text is 42 bytes long in UTF-8.
  platform::ScopedBstr fits(std::string(38, 'x') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(S_OK, customer->put_Name(fits.get()));
  platform::ScopedBstr back;
  ASSERT_EQ(S_OK, customer->get_Name(back.receive()));
  // The surrogate pair must come back as the same four bytes.
  EXPECT_EQ(std::string(38, 'x') + "\xF0\x9F\x98\x80", back.utf8());
  EXPECT_EQ(E_POINTER, customer->get_Name(nullptr));
  // Unchecked puts.
  ASSERT_EQ(S_OK, user->put_RestrictionTypeId(static_cast<RESTRICTION_TYPE_ENUM>(12345)));
  RESTRICTION_TYPE_ENUM restriction{};
  ASSERT_EQ(S_OK, user->get_RestrictionTypeId(&restriction));
  // 12345 comes back unchanged, so neither the put nor the get limits the value to the
  // enumeration.
  EXPECT_EQ(12345, restriction);
  Made<CComputer> computer;
  ASSERT_EQ(S_OK, computer->put_AgentType(static_cast<AGENT_TYPE_ENUM>(777)));
  EXPECT_EQ(777u, computer->record().agentType);
}

// The record holds its date as year, month and day digits and its time as hour, minute and second
// digits in plain numbers: 20240229 and 93005 mean 29 February 2024, 09:30:05.
TEST(DataObjectsTest, TheVaultsCreationDateAndReplicationType) {
  struct DateCase {
    std::uint32_t date, time;
    // The refused rows are a zero date, month 13, day 0, hour 24 and 29 February in a year without
    // one. Midnight, a time of 0, is valid.
    bool valid;
  } dates[] = {{20240229, 93005, true},   {0, 93005, false},    {20241301, 0, false}, {20240100, 0, false},
               {20240101, 240000, false}, {20230229, 0, false}, {20240101, 0, true}};
  for (const DateCase& c : dates) {
    Made<CVault> vault;
    DIVA::DIVAVault record;
    record.creationDate = c.date;
    record.creationTime = c.time;
    vault.object->fill(record, {});
    DATE date = 0;
    SetErrorInfo(0, nullptr);
    const HRESULT hr = vault->get_CreationDate(&date);
    EXPECT_EQ(c.valid ? S_OK : static_cast<HRESULT>(0x80040058), hr) << c.date << " " << c.time;
    // Unlike the puts of the data objects, this getter leaves error information when it fails.
    EXPECT_EQ(!c.valid, hasErrorInfo());
    if (c.date == 20240229) {
      SYSTEMTIME fields{};
      ASSERT_TRUE(VariantTimeToSystemTime(date, &fields));
      // Converted back to fields, so the comparison does not depend on how a DATE stores fractions
      // of a day.
      EXPECT_EQ(
          (std::vector<int>{2024, 2, 29, 9, 30, 5}),
          (std::vector<int>{fields.wYear, fields.wMonth, fields.wDay, fields.wHour, fields.wMinute, fields.wSecond}));
    }
  }
  // The numbers are the four role states in the order active, passive, satellite, base; the type
  // is what the vault object must derive from them.
  struct TypeCase {
    std::int32_t active, passive, satellite, base;
    VaultReplicationType type;
  } types[] = {
      {1, 0, 0, 1, Replication_Unknown},
      {0, 2, 0, 1, Replication_Unknown},
      {0, 0, 1, 1, Replication_Base_Vault},
      {1, 1, 1, 0, Replication_Active},
      {2, 1, 0, 0, Replication_1To1_Unconfig},
      {0, 1, 1, 0, Replication_Passive},
      {0, 2, 0, 0, Replication_1To1_Not_Coupled_Yet},
      {0, 0, 1, 2, Replication_Satellite_Vault},
      {0, 0, 0, 0, Replication_None},
      {0, 0, 2, 2, Replication_None},
  };
  for (const TypeCase& c : types) {
    Made<CVault> vault;
    DIVA::DIVAReplicationRoles roles;
    roles.activeRoleState = c.active;
    roles.passiveRoleState = c.passive;
    roles.satelliteRoleState = c.satellite;
    roles.baseRoleState = c.base;
    vault.object->fill({}, roles);
    VaultReplicationType type{};
    ASSERT_EQ(S_OK, vault->get_ReplicationType(&type));
    EXPECT_EQ(c.type, type) << c.active << c.passive << c.satellite << c.base;
    RoleState state{};
    ASSERT_EQ(S_OK, vault->get_SatelliteRoleState(&state));
    // The role state itself is handed out as the number in the record, whatever type was derived.
    EXPECT_EQ(c.satellite, state);
  }
}

// An account keeps one mode for each replication type it was filled with. The property without a
// type argument works for an account with exactly one type; with none or several, callers have to
// name the type.
TEST(DataObjectsTest, AnAccountsOperatingModesFollowItsReplicationTypes) {
  Made<CAccount> account;
  OperatingModeType mode{};
  // Never given to init: every mode access fails.
  EXPECT_EQ(static_cast<HRESULT>(0x8004005E), account->get_OperatingMode(&mode));
  EXPECT_EQ(static_cast<HRESULT>(0x8004005F), account->put_OperatingMode(PausedReplication));
  EXPECT_EQ(static_cast<HRESULT>(0x8004005E), account->getOperatingMode(Replication_Active, &mode));
  EXPECT_EQ(static_cast<HRESULT>(0x8004005F), account->setOperatingMode(Replication_Active, PausedReplication));
  // The null check comes before the lookup, so this account without types still answers E_POINTER.
  EXPECT_EQ(E_POINTER, account->getOperatingMode(Replication_Active, nullptr));

  account.object->fill({}, {Replication_Active, Replication_Base_Vault});
  // With two types the plain property cannot tell which mode is meant and refuses.
  EXPECT_EQ(static_cast<HRESULT>(0x8004005E), account->get_OperatingMode(&mode));
  ASSERT_EQ(S_OK, account->setOperatingMode(Replication_Active, PausedReplication));
  ASSERT_EQ(S_OK, account->getOperatingMode(Replication_Active, &mode));
  EXPECT_EQ(PausedReplication, mode);
  // Setting the active type's mode has not touched the base type, which still reads Default.
  ASSERT_EQ(S_OK, account->getOperatingMode(Replication_Base_Vault, &mode));
  EXPECT_EQ(Default, mode);
  // Replication_Passive is not among the account's types, so no entry is made for it.
  EXPECT_EQ(static_cast<HRESULT>(0x8004005F), account->setOperatingMode(Replication_Passive, Default));
  ASSERT_EQ(S_OK, account->setOperatingMode(Replication_Base_Vault, RedirectedBackups));
  // RedirectedBackups has the value 4, and for the base type it goes into the record itself.
  EXPECT_EQ(4u, account.object->record().operatingMode) << "the base type sets the default mode";

  Made<CAccount> single;
  single.object->fill({}, {Replication_Satellite_Vault});
  // One type is enough for the plain property to know which mode it sets.
  ASSERT_EQ(S_OK, single->put_OperatingMode(RedirectedBackups));
  ASSERT_EQ(S_OK, single->get_OperatingMode(&mode));
  EXPECT_EQ(RedirectedBackups, mode);
  // The mode was stored for the satellite type, so the record's default mode stays 0.
  EXPECT_EQ(0u, single.object->record().operatingMode);
  EXPECT_EQ(E_POINTER, single->init(nullptr));
}

TEST(DataObjectsTest, TheCustomerCollectionIsOneBased) {
  Made<CCustomerCollection> collection;
  CCustomer* customers[3];
  for (int i = 0; i < 3; ++i) {
    customers[i] = new CCustomer;
    DIVA::DIVACustomer record;
    // Ids 10 to 12 let the enumeration below prove the order of the items.
    record.id = 10 + static_cast<std::uint32_t>(i);
    customers[i]->fill(record);
    collection.object->add(customers[i]);
    // Leaves the collection as the only owner; the raw pointers in `customers` stay valid just as
    // long as it holds them.
    customers[i]->Release();
  }
  LONG count = 0;
  ASSERT_EQ(S_OK, collection->get_Count(&count));
  EXPECT_EQ(3, count);
  VARIANT item;
  VariantInit(&item);
  // 0 and 4 lie directly outside the valid range of 1 to 3.
  EXPECT_EQ(E_INVALIDARG, collection->getItem(0, &item));
  EXPECT_EQ(VT_UNKNOWN, item.vt);
  EXPECT_EQ(nullptr, item.punkVal);
  EXPECT_EQ(E_INVALIDARG, collection->getItem(4, &item));
  // The count is itself a valid index, 3, and gives the last customer, customers[2].
  ASSERT_EQ(S_OK, collection->getItem(count, &item));
  ASSERT_EQ(VT_DISPATCH, item.vt);
  EXPECT_EQ(static_cast<IDispatch*>(customers[2]), item.pdispVal);
  VariantClear(&item);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(S_OK, collection->get__NewEnum(&unknown));
  IEnumVARIANT* items = nullptr;
  ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items)));
  unknown->Release();
  collection.object->AddRef();
  collection.object->Release();
  VARIANT got[4];
  ULONG fetched = 0;
  // Asking for four of three gives S_FALSE and a count of three; the loop below goes by that
  // count.
  ASSERT_EQ(S_FALSE, items->Next(4, got, &fetched));
  ASSERT_EQ(3u, fetched);
  for (ULONG i = 0; i < fetched; ++i) {
    ULONG id = 0;
    // The downcast is valid because nothing but CCustomer objects was added.
    static_cast<CCustomer*>(got[i].pdispVal)->get_Id(&id);
    EXPECT_EQ(10 + i, id);
    VariantClear(&got[i]);
  }
  EXPECT_EQ(S_OK, items->Reset());
  EXPECT_EQ(S_OK, items->Skip(2));
  IEnumVARIANT* copy = nullptr;
  ASSERT_EQ(S_OK, items->Clone(&copy));
  ASSERT_EQ(S_OK, copy->Next(1, got, &fetched));
  // This enumerator's clone keeps the cursor: after Skip(2) it gives the third customer, whereas a
  // clone of CNuvItemsEnum starts again at the first.
  EXPECT_EQ(static_cast<IDispatch*>(customers[2]), got[0].pdispVal);
  VariantClear(&got[0]);
  copy->Release();
  items->Release();
  EXPECT_EQ(E_POINTER, collection->get__NewEnum(nullptr));

  Made<CBillingCode> code;
  // The distinct numbers 5 and 9 show that get_Id reads the first field and not the second.
  code.object->fill({5, 9, "ABCDE"});
  ULONG id = 0;
  ASSERT_EQ(S_OK, code->get_Id(&id));
  EXPECT_EQ(5u, id);
  platform::ScopedBstr text;
  ASSERT_EQ(S_OK, code->get_Code(text.receive()));
  EXPECT_EQ("ABCDE", text.utf8());
}

TEST(DataObjectsTest, TaskPropertiesAndOperatingModes) {
  DIVA::DIVAComputerTask record;
  record.id = 31;
  record.computerId = 21;
  record.name = "daily";
  record.guid = "{G}";
  record.status = 1;
  record.poolVersion = 50;
  // One more than 32 bits can hold; a getter that cut the size down would return 0.
  record.physicalPoolSize = VBigInt(0x100000000ll);
  record.raidPath = "R:\\raid";
  // The record's own mode, 4, is RedirectedBackups and serves the base type below.
  record.operatingMode = 4;
  Made<CTask> task;
  task.object->fill(record, {Replication_Active, Replication_Base_Vault});
  platform::ScopedBstr text;
  ASSERT_EQ(S_OK, task->get_PoolFilesPath(text.receive()));
  EXPECT_EQ("", text.utf8());
  ASSERT_EQ(S_OK, task->get_GUID(text.receive()));
  EXPECT_EQ("{G}", text.utf8());
  VARIANT_BOOL active = VARIANT_FALSE;
  ASSERT_EQ(S_OK, task->get_IsActive(&active));
  EXPECT_EQ(VARIANT_TRUE, active);
  LONGLONG size = 0;
  ASSERT_EQ(S_OK, task->get_PhysicalPoolSize(&size));
  EXPECT_EQ(0x100000000ll, size);
  ULONG id = 0;
  ASSERT_EQ(S_OK, task->get_ComputerId(&id));
  EXPECT_EQ(21u, id);
  EXPECT_EQ(E_POINTER, task->get_Id(nullptr));

  // Two types: the single-type property refuses, the per-type call answers.
  OperatingModeType mode = Default;
  EXPECT_EQ(static_cast<HRESULT>(0x8004005E), task->get_OperatingMode(&mode));
  EXPECT_EQ(static_cast<HRESULT>(0x8004005F), task->put_OperatingMode(PausedReplication));
  ASSERT_EQ(S_OK, task->getOperatingMode(Replication_Base_Vault, &mode));
  EXPECT_EQ(RedirectedBackups, mode) << "no entry for the type: the default mode";
  // The satellite type is not among the two given to fill, so setting its mode is refused.
  EXPECT_EQ(static_cast<HRESULT>(0x8004005F), task->setOperatingMode(Replication_Satellite_Vault, Default));
  ASSERT_EQ(S_OK, task->setOperatingMode(Replication_Active, PausedReplication));
  ASSERT_EQ(S_OK, task->getOperatingMode(Replication_Active, &mode));
  EXPECT_EQ(PausedReplication, mode);

  // Status 1 read as active above; 2 must not.
  record.status = 2;
  task.object->fill(record, {});
  ASSERT_EQ(S_OK, task->get_IsActive(&active));
  EXPECT_EQ(VARIANT_FALSE, active);
  // The second fill came without types, so the mode set for the active type is gone as well.
  EXPECT_EQ(static_cast<HRESULT>(0x8004005E), task->getOperatingMode(Replication_Active, &mode));
}

TEST(DataObjectsTest, SafesetPropertiesAndRetention) {
  DIVA::DIVATaskSafeset record;
  record.SynchNum = 41;
  record.state = 1;
  // Both flags below follow from this value: the second fill changes it and leaves `state` at 1,
  // and both flags turn false.
  record.Peripheral = 0x01010000;
  record.BackupTime = isotime(2024, 2, 29, 13, 5, 9);
  record.FileName = VFileName("C:\\vault\\task\\00000041.SSI");
  record.RetentionOption = {1, 2, 3, 4, 5};
  Made<CSafeset> safeset;
  safeset.object->fill(record);
  VARIANT_BOOL flag = VARIANT_FALSE;
  ASSERT_EQ(S_OK, safeset->get_IsOnline(&flag));
  EXPECT_EQ(VARIANT_TRUE, flag);
  ASSERT_EQ(S_OK, safeset->get_IsReplicated(&flag));
  EXPECT_EQ(VARIANT_TRUE, flag);
  platform::ScopedBstr name;
  ASSERT_EQ(S_OK, safeset->get_FileName(name.receive()));
  EXPECT_EQ("C:\\vault\\task\\00000041.SSI", name.utf8());
  DATE when = 0;
  // The time is 29 February, so the conversion has to accept a leap day.
  ASSERT_EQ(S_OK, safeset->get_BackupTime(&when));
  SYSTEMTIME fields{};
  ASSERT_TRUE(VariantTimeToSystemTime(when, &fields));
  EXPECT_EQ((std::vector<int>{2024, 2, 29, 13, 5, 9}),
            (std::vector<int>{fields.wYear, fields.wMonth, fields.wDay, fields.wHour, fields.wMinute, fields.wSecond}));
  EXPECT_EQ(E_POINTER, safeset->get_BackupTime(nullptr));

  // Stored unchecked, negative numbers included.
  NuvRetentionOpt retention{-1, 0, 7, 8, 9};
  ASSERT_EQ(S_OK, safeset->put_RetentionOption(retention));
  NuvRetentionOpt back{};
  ASSERT_EQ(S_OK, safeset->get_RetentionOption(&back));
  EXPECT_EQ(-1, back.on_generation);
  EXPECT_EQ(9, back.of_retention);

  record.Peripheral = 0x00020000;
  record.BackupTime = isotime(2024, 13, 1, 0, 0, 0);  // no calendar time
  safeset.object->fill(record);
  ASSERT_EQ(S_OK, safeset->get_IsOnline(&flag));
  EXPECT_EQ(VARIANT_FALSE, flag);
  ASSERT_EQ(S_OK, safeset->get_IsReplicated(&flag));
  EXPECT_EQ(VARIANT_FALSE, flag);
  // A value no conversion here would give, so finding it again proves that the failed call did not
  // write.
  when = 1.5;
  EXPECT_EQ(E_INVALIDARG, safeset->get_BackupTime(&when));
  EXPECT_EQ(1.5, when);
}

// The description depends on the operation code and the misc code together, and a task name
// follows it after " - ".
TEST(DataObjectsTest, ProcessDescriptionAndStatus) {
  struct Case {
    std::uint32_t operation;
    std::uint32_t misc;
    const char* task;
    const char* description;
  };
  // The leading space in some of the expected texts is part of the result. Code 14 yields no
  // wording, just that space.
  const Case cases[] = {
      {13, 0, "", " Optimize"},  // the last of the code's two rows
      {14, 0, "", " "},           {62, 3, "Task1", "Base Replication - Task1"}, {80, 1, "", "Active Maintenance Host"},
      {0, 9, "T", " Backup - T"},
  };
  for (const Case& c : cases) {
    DIVA::DIVAProcessProgressInfo record;
    record.operationCode = c.operation;
    record.miscCode = c.misc;
    record.taskName = c.task;
    Made<CProcess> process;
    process.object->fill(record);
    platform::ScopedBstr text;
    ASSERT_EQ(S_OK, process->get_Description(text.receive()));
    EXPECT_EQ(c.description, text.utf8()) << c.operation;
  }
  // Five numbers in the record map onto three states: 2 and 3 are both pending, 1 and 4 are both
  // running.
  const std::pair<std::uint32_t, ProcessStatus> statuses[] = {
      {0, Inactive}, {1, Running}, {2, RequestPending}, {3, RequestPending}, {4, Running}};
  for (const auto& s : statuses) {
    DIVA::DIVAProcessProgressInfo record;
    record.processStatus = s.first;
    record.startedAt = isotime(2025, 1, 2, 3, 4, 5);
    Made<CProcess> process;
    process.object->fill(record);
    // Starts from Queued, which no row expects, so a getter that wrote nothing would fail.
    ProcessStatus status = Queued;
    ASSERT_EQ(S_OK, process->get_Status(&status));
    EXPECT_EQ(s.second, status) << s.first;
    DATE started = 0;
    EXPECT_EQ(S_OK, process->get_StartedAt(&started));
  }
  // Never filled, so its start time is still the default one.
  Made<CProcess> unstarted;
  DATE started = 0;
  EXPECT_EQ(E_INVALIDARG, unstarted->get_StartedAt(&started)) << "the empty time is no calendar time";
  // The time is invalid as well, so E_POINTER shows that this property checks the pointer before
  // it converts, in contrast to getDate.
  EXPECT_EQ(E_POINTER, unstarted->get_StartedAt(nullptr));
}

}  // namespace
