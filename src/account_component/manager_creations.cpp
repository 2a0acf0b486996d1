// CManager's creations: a customer with its location, location code,
// account and user in one call; a user added to an account; satellites.

#include <list>

#include "account_component/creation_steps.h"
#include "account_component/error_model.h"
#include "account_component/lookups.h"
#include "account_component/manager.h"
#include "account_component/manager_exception.h"
#include "account_component/object_update.h"
#include "account_component/replication_roles.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "jobs/repl_config_helper.h"
#include "platform/bstr.h"

namespace Tolvern {
namespace {

using Session = DIVA::DIVAInterface::DIVAInterface2;

// The 0x8004 prefix sets the failure bit and the interface facility, so FAILED() holds for each
// code in this group. The values reach clients as the operation's result, so changing one changes
// what callers see. The casts are needed because HRESULT is signed and the literals are unsigned.
constexpr HRESULT kCustomerExists = static_cast<HRESULT>(0x8004000Bu);
constexpr HRESULT kCodeExists = static_cast<HRESULT>(0x8004000Cu);
constexpr HRESULT kAccountExists = static_cast<HRESULT>(0x8004000Du);
constexpr HRESULT kUserExists = static_cast<HRESULT>(0x8004000Eu);
constexpr HRESULT kCreateFailed = static_cast<HRESULT>(0x8004000Fu);
constexpr HRESULT kLocationListFailed = static_cast<HRESULT>(0x80040010u);
constexpr HRESULT kLocationCodeUnset = static_cast<HRESULT>(0x80040011u);
constexpr HRESULT kVaultListFailed = static_cast<HRESULT>(0x80040012u);
constexpr HRESULT kAccountUserFailed = static_cast<HRESULT>(0x80040013u);
constexpr HRESULT kNoSuchCustomer = static_cast<HRESULT>(0x80040019u);
constexpr HRESULT kBadCodeFormat = static_cast<HRESULT>(0x8004001Eu);
constexpr HRESULT kSatelliteNotCreated = static_cast<HRESULT>(0x8004003Au);
constexpr HRESULT kCustomerHasSatellite = static_cast<HRESULT>(0x8004003Eu);
constexpr HRESULT kBadExpiry = static_cast<HRESULT>(0x8004003Fu);
constexpr HRESULT kSatelliteNotDeleted = static_cast<HRESULT>(0x80040051u);
// Action numbers for the session's Change calls. Create also passes a plain 2 to
// ChangeCustomerLocation, to update a location that already exists.
constexpr unsigned kAdd = 1;
constexpr unsigned kDelete = 3;
constexpr std::uint32_t kNoRestriction = 999;
// 90 days of 24 hours. createSatellite accepts this value itself and refuses 2161.
constexpr ULONG kMostExpiryHours = 2160;
const DIVA::DIVAVersion kCreateSeparatelyFrom{5, 5, 0};
const DIVA::DIVAVersion kColonRaidUpTo{5, 2, 0};  // newer vaults take the raid area plain
const DIVA::DIVAVersion kNoPathsFrom{6, 1, 0};

// Takes the code first, while ManagerException takes the text first. Being noreturn, it can end a
// branch without a return value after it.
[[noreturn]] void fail(HRESULT code, const std::string& text) { throw ManagerException(text, code); }

// The object as `Interface`; `text` (with the query's HRESULT) and `code` when it is none.
template <class Interface>
Interface* as(IDispatch* object, REFIID iid, const char* text, HRESULT code) {
  // QueryInterface adds a reference that the caller then owns. Create and CreateUser pass the
  // result straight to Held::keep, so it is given back on a return and on a throw alike.
  Interface* found = nullptr;
  const HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&found));
  if (FAILED(hr)) fail(code, VaultUtilities::formatMessage(text, static_cast<unsigned>(hr)));
  return found;
}

// Releases the interfaces a creation holds, whatever happens.
struct Held {
  // Each pointer here stands for one reference to give back, so keep an interface once per
  // reference obtained. Held is declared inside the work lambdas, so these references are gone by
  // the time a failure handler runs; the rollback steps therefore work on copied records and ids,
  // not on these objects.
  std::vector<IUnknown*> objects;
  template <class Interface>
  Interface* keep(Interface* object) {
    objects.push_back(object);
    return object;
  }
  ~Held() {
    for (IUnknown* object : objects) object->Release();
  }
};

// Reads one string property through a pointer to its getter. Interface is deduced separately from
// Object, so a getter that Object inherits from a base interface fits too. A failing getter's
// HRESULT is thrown bare, not as a ManagerException, so it carries no text.
template <class Object, class Interface>
std::string text(Object* object, HRESULT (Interface::*get)(BSTR*)) {
  platform::ScopedBstr value;
  const HRESULT hr = (object->*get)(value.receive());
  if (FAILED(hr)) throw hr;
  return value.utf8();
}

// A creation's session: opened, its version read, the connection's areas checked.
ConnectionAreas openCheckedSession(IDispatch* vaultInfo, boost::shared_ptr<Session>& session,
                                   DIVA::DIVAVersion& version) {
  // The session goes out by reference because the caller's rollback steps refer to that same
  // pointer. It is set before the areas are read, since requireAreas checks them against the open
  // session.
  session = openSession(vaultInfo);
  version = session->getVersion();
  ConnectionAreas areas = readConnectionAreas(vaultInfo);
  requireAreas(*session, areas);
  return areas;
}

}  // namespace

// The audit log is open just for this one entry. If writing throws, the close below is skipped,
// and the failure handlers of Create and CreateUser call closeAudit for that case. Both callers
// come here as their last step, with the rollback steps still in place, so a throw here also
// undoes what was made.
void CManager::auditAndReport(const std::vector<std::string>& fields, const std::string& line) {
  audit_->open();
  audit_->writeEntry(AuditLog::fieldText(fields).c_str(), 0);
  audit_->close();
  log_->writeEntry(line.c_str(), 0);
}

// Works in three stages: read the four objects and check for duplicates, make the customer,
// location code and location in an order that depends on the vault's version, then make the
// account and user together. Each object made adds its own undo step to the rollback, which the
// failure handler runs. Reading and duplicate checks belong before the first creating call, so
// that a refusal there has nothing to undo.
HRESULT CManager::Create(IDispatch* vaultInfo, IDispatch* customer, IDispatch* location, IDispatch* account,
                         IDispatch* user) {
  if (!vaultInfo || !customer || !location || !account || !user) return pointerFailure();
  // These live outside the two lambdas because the work fills them and the failure handler uses
  // them after the work has unwound. The rollback steps hold the session by reference, so it must
  // outlive them: declared first, it is destroyed last.
  boost::shared_ptr<Session> session;
  CreationRollback rollback;
  DIVA::DIVACustomer customerRecord;
  DIVA::DIVACustomerLocation locationRecord;
  DIVA::DIVAAccount accountRecord;
  DIVA::DIVAAccountUser userRecord;
  unsigned codeId = 0;
  return runOperation(
      VaultUtilities::formatMessage("Detected account creation request...%s", requestId_.c_str()),
      VaultUtilities::formatMessage("Request failed %s.", requestId_.c_str()),
      [&] {
        Held held;
        ICustomer* theCustomer =
            held.keep(as<ICustomer>(customer, IID_ICustomer, kNoCustomerObjectText, kNoCustomerObject));
        ILocation* theLocation =
            held.keep(as<ILocation>(location, IID_ILocation, kNoLocationObjectText, kNoLocationObject));
        IAccount4* theAccount =
            held.keep(as<IAccount4>(account, IID_IAccount4, kNoAccountObjectText, kNoAccountObject));
        theAccount->init(vaultInfo);  // its result is not looked at
        IUser* theUser = held.keep(as<IUser>(user, IID_IUser, kNoUserObjectText, kNoUserObject));

        DIVA::DIVAVersion version{};
        const ConnectionAreas areas = openCheckedSession(vaultInfo, session, version);

        const std::string shortName = text(theCustomer, &ICustomer::get_ShortName);
        const std::string name = text(theCustomer, &ICustomer::get_Name);
        // customerCheck answers the id of a matching customer, or 0 when there is none;
        // createSatellite uses the same answer as an id.
        if (customerCheck(*session, shortName, name) != 0) {
          fail(kCustomerExists,
               VaultUtilities::formatMessage("Invalid parameter(s). Customer with same name or shortname "
                                             "already exists.(customerName=\"%s\", customerShortName=\"%s\")",
                                             name.c_str(), shortName.c_str()));
        }
        const std::string code = text(theLocation, &ILocation::get_BillingCode);
        std::string message;
        if (!session->isBillingCodeValid(code, message)) fail(kBadCodeFormat, message);
        unsigned existing = 0;
        // A code counts as taken only when the lookup succeeds and also gives a non-zero id. A
        // negative result is treated like an unused code, and the creation goes on.
        if (session->GetBillingByCode(code, &existing) >= 0 && existing != 0) {
          fail(kCodeExists,
               VaultUtilities::formatMessage(
                   "Invalid parameter(s). Same location code already exists.(locationCode=\"%s\")", code.c_str()));
        }
        const std::string accountName = text(theAccount, &IAccount4::get_Name);
        const std::string userName = text(theUser, &IUser::get_Name);
        if (accountAndUserCheck(*session, accountName, userName)) {
          fail(kAccountExists, VaultUtilities::formatMessage(
                                   "Invalid parameter(s). Account with same name already exists.(accountName=\"%s\")",
                                   accountName.c_str()));
        }

        customerRecord.name = name;
        customerRecord.shortName = shortName;
        // Pairs each getter with the record field it fills. The pointers lead into customerRecord
        // itself, so the loop below writes the record directly, and a new contact field needs just
        // one more row here.
        const std::pair<HRESULT (ICustomer::*)(BSTR*), std::string*> contact[] = {
            {&ICustomer::get_Phone, &customerRecord.phone},
            {&ICustomer::get_Email, &customerRecord.email},
            {&ICustomer::get_Address, &customerRecord.address},
            {&ICustomer::get_City, &customerRecord.city},
            {&ICustomer::get_ZipCode, &customerRecord.postalCode},
            {&ICustomer::get_State, &customerRecord.state},
            {&ICustomer::get_Country, &customerRecord.country},
            {&ICustomer::get_Url, &customerRecord.url},
            {&ICustomer::get_ContactPerson, &customerRecord.contactPerson},
            {&ICustomer::get_Notes, &customerRecord.notes}};
        for (const auto& field : contact) *field.second = text(theCustomer, field.first);
        // The location takes only its name and code from the caller's location object. The contact
        // details are copied from the customer's record, so these lines must stay after the loop
        // that fills it.
        locationRecord.name = text(theLocation, &ILocation::get_Name);
        locationRecord.phone = customerRecord.phone;
        locationRecord.email = customerRecord.email;
        locationRecord.address = customerRecord.address;
        locationRecord.city = customerRecord.city;
        locationRecord.postalCode = customerRecord.postalCode;
        locationRecord.state = customerRecord.state;
        locationRecord.country = customerRecord.country;
        locationRecord.url = customerRecord.url;
        locationRecord.contactPerson = customerRecord.contactPerson;
        locationRecord.notes = customerRecord.notes;
        // No code exists yet. On older vaults the location is created with this 0 and updated
        // later; on newer ones makeCode replaces it before the location is created.
        locationRecord.billingId = 0;

        // Each object the vault made is noted at once, so a failure undoes it.
        const auto madeCustomer = [&] {
          // An id of 0 means the vault made nothing, so there is nothing to undo. The step
          // captures a copy of the record as it is now, with its id, so later changes to
          // customerRecord do not affect it; the lambda is mutable because ChangeCustomer takes a
          // pointer to a non-const record.
          if (customerRecord.id == 0) return;
          rollback.add(
              CreationRollback::kCustomer,
              [&session, record = customerRecord]() mutable { return session->ChangeCustomer(&record, kDelete); },
              VaultUtilities::formatMessage("\nFailed to rollback created customer.(%d)",
                                            static_cast<int>(customerRecord.id)));
        };
        const auto madeLocation = [&] {
          if (locationRecord.id == 0) return;
          rollback.add(
              CreationRollback::kLocation,
              [&session, record = locationRecord]() mutable {
                return session->ChangeCustomerLocation(&record, kDelete);
              },
              VaultUtilities::formatMessage("\nFailed to rollback created location.(%d)",
                                            static_cast<int>(locationRecord.id)));
        };
        // Needs customerRecord.id, so it runs after the customer is made. It also writes the new
        // code's id and the customer's id into locationRecord, which the next location call on
        // either path sends to the vault.
        const auto makeCode = [&] {
          const long result = session->CreateBillingCode(code, customerRecord.id, &codeId);
          // The undo step is added before the result is tested, so a call that fails but still
          // gives an id is undone as well. The same order is kept for the customer, location,
          // account and user.
          if (codeId != 0) {
            const unsigned id = codeId;
            rollback.add(
                CreationRollback::kLocationCode, [&session, id] { return session->DeleteBillingCode(id); },
                VaultUtilities::formatMessage("\nFailed to rollback created location code.(%d)", static_cast<int>(id)));
          }
          if (result < 0) fail(kCreateFailed, "Failed to create new location code.");
          locationRecord.billingId = codeId;
          locationRecord.customerId = customerRecord.id;
        };
        std::string workPath;
        std::string raidPath;
        std::uint32_t locationId = 0;  // the account's
        // Older vaults make customer and location in one call, so the location exists before its
        // code and has to be updated afterwards. Newer ones make the customer, then the code, then
        // the location, which carries the code from the start.
        if (olderThan(version, kCreateSeparatelyFrom)) {
          const long made =
              session->CreateCustomerAndLocation(&customerRecord, &locationRecord, DIVA::CreateCustomerAndLocationMode);
          madeCustomer();
          madeLocation();
          if (made < 0) fail(kCreateFailed, "Failed to create new customer/location.");
          makeCode();
          // The account's location id is read back from the vault here. The customer is new, so
          // exactly one location is expected; none or several means the right one cannot be told,
          // and the creation fails.
          std::list<DIVA::DIVACustomerLocation> listed;
          if (session->CustomerLocationList(1, customerRecord.id, &listed) < 0)
            fail(kLocationListFailed, "Failed to retrieve customer location list.");
          if (listed.size() != 1) fail(kLocationCodeUnset, "Failed to update location's  location code(1).");
          locationId = listed.front().id;
          if (session->ChangeCustomerLocation(&locationRecord, 2) < 0)
            fail(kLocationCodeUnset, "Failed to update location's  location code.");
          // Older vaults take the work area with a colon at its end: an area W is sent as W:. The
          // raid area R is sent as R: to a 5.1.0 vault but as R to a 5.3.0 one.
          workPath = areas.work + ":";
          raidPath = newerThan(version, kColonRaidUpTo) ? areas.raid : areas.raid + ":";
        } else {
          const long made =
              session->CreateCustomerAndLocation(&customerRecord, &locationRecord, DIVA::CreateCustomerOnly);
          madeCustomer();
          // An id of 0 is a failure here even when the result is not negative, because the code
          // and the location are both attached to this id.
          if (made < 0 || customerRecord.id == 0) fail(kCreateFailed, "Failed to create new organization/csutomer.");
          makeCode();
          const long placed =
              session->CreateCustomerAndLocation(&customerRecord, &locationRecord, DIVA::CreateLocationOnly);
          madeLocation();
          if (placed < 0 || locationRecord.id == 0) fail(kCreateFailed, "Failed to create new location.");
          locationId = locationRecord.id;
          // From 6.1.0 on neither path is set, so the account and user records below get empty
          // strings.
          if (olderThan(version, kNoPathsFrom)) {
            workPath = areas.work;
            raidPath = areas.raid;
          }
        }
        accountRecord.locationId = locationId;
        accountRecord.workPath = userRecord.workPath = workPath;
        accountRecord.raidPath = userRecord.raidPath = raidPath;

        const std::uint32_t vaultId = firstVaultId(*session);
        const std::vector<VaultReplicationType> types = replicationTypes(*session);
        // Every type's mode goes into the account record, Default included. modesAsked only
        // remembers whether at least one type has another mode, which decides whether the check
        // below runs.
        bool modesAsked = false;
        for (VaultReplicationType type : types) {
          OperatingModeType mode = Default;
          const HRESULT hr = theAccount->getOperatingMode(type, &mode);
          if (FAILED(hr)) throw hr;
          modesAsked = modesAsked || mode != Default;
          setOperatingMode(accountRecord.propertySets, accountRecord.operatingMode, type, mode);
        }
        accountRecord.name = accountName;
        accountRecord.description = text(theAccount, &IAccount4::get_Description);
        userRecord.name = userName;
        userRecord.password = text(theUser, &IUser::get_Password);
        userRecord.active = 1;
        userRecord.restrictionType = kNoRestriction;
        // Checked as an update checks a change: only when a mode was asked for.
        if (modesAsked) {
          // The customer, code and location already exist at this point, so a refusal goes through
          // the rollback. The check has to come before CreateAccountAndUser, which sends the
          // chosen modes to the vault.
          checkOperatingModeChange(*session, OTE_ACCOUNT, accountRecord.propertySets, accountRecord.operatingMode, true,
                                   types);
        }
        // One call makes both objects, but each id is looked at separately: if only the account
        // was made, only its undo step is added. The result is tested after both.
        const long made = session->CreateAccountAndUser(vaultId, locationId, &accountRecord, &userRecord);
        if (accountRecord.id != 0) {
          rollback.add(
              CreationRollback::kAccount,
              [&session, record = accountRecord]() mutable { return session->ChangeCustomerAccount(&record, kDelete); },
              VaultUtilities::formatMessage("\nFailed to rollback created account.(%d)",
                                            static_cast<int>(accountRecord.id)));
        }
        if (userRecord.id != 0) {
          rollback.add(
              CreationRollback::kUser,
              [&session, record = userRecord]() mutable { return session->ChangeAccountUser(&record, kDelete); },
              VaultUtilities::formatMessage("\nFailed to rollback created user.(%d)", static_cast<int>(userRecord.id)));
        }
        if (made < 0) fail(kAccountUserFailed, "Failed to create account/user.");

        // The audit fields are told apart by position, so keep their order. The user's password
        // goes neither into them nor into the log line.
        auditAndReport({requestId_, areas.address, shortName, accountName, userName, code, customerRecord.email},
                       VaultUtilities::formatMessage("Account successfully created %s for Vault=%s; "
                                                     "CustomerShortName=\"%s\"; AccountName=\"%s\", UserName=\"%s\".",
                                                     requestId_.c_str(), areas.address.c_str(), shortName.c_str(),
                                                     accountName.c_str(), userName.c_str()));
      },
      [&](std::string& failure) {
        // The rollback gets the failure text by reference. The notes handed to its steps begin
        // with a line break so that they can follow that text.
        closeAudit();
        rollback.run(failure);
      });
}

// Adds a user to an account that already exists, found by its name among the accounts of the
// vault's first vault id. The user is the only thing made, so the rollback holds at most one step.
HRESULT CManager::CreateUser(IDispatch* vaultInfo, IDispatch* account, IDispatch* user) {
  if (!vaultInfo || !account || !user) return pointerFailure();
  boost::shared_ptr<Session> session;
  CreationRollback rollback;
  DIVA::DIVAAccountUser userRecord;
  return runOperation(
      VaultUtilities::formatMessage("Detected user creation request...%s", requestId_.c_str()),
      VaultUtilities::formatMessage("Request failed %s.", requestId_.c_str()),
      [&] {
        Held held;
        IAccount4* theAccount =
            held.keep(as<IAccount4>(account, IID_IAccount4, kNoAccountObjectText, kNoAccountObject));
        IUser* theUser = held.keep(as<IUser>(user, IID_IUser, kNoUserObjectText, kNoUserObject));
        DIVA::DIVAVersion version{};
        const ConnectionAreas areas = openCheckedSession(vaultInfo, session, version);
        const std::string accountName = text(theAccount, &IAccount4::get_Name);
        const std::string userName = text(theUser, &IUser::get_Name);
        if (accountAndUserCheck(*session, accountName, userName)) {
          fail(kUserExists,
               VaultUtilities::formatMessage(
                   "Invalid parameter(s). User with same name already exists.(userName=\"%s\")", userName.c_str()));
        }
        const std::uint32_t vaultId = firstVaultId(*session);
        // Every page: an account beyond the first is no less there; none of
        // that exact name fails here, before anything is made.
        std::uint32_t accountId = 0;
        // Tells a list that could not be read from an account that is not in it. Only a failing
        // first page clears the flag and gives kVaultListFailed; after a failure on a later page
        // the search goes on with whatever readPages returned.
        bool listed = true;
        const auto accounts = readPages<DIVA::DIVAAccount>([&](unsigned first, std::list<DIVA::DIVAAccount>* page) {
          const long result = session->VaultAccountList(first, vaultId, page);
          if (result < 0 && first) listed = false;
          return result;
        });
        if (!listed) fail(kVaultListFailed, "Failed to get vault account list.");
        // The comparison is exact, including case, and the first match wins. accountId stays 0
        // when nothing matches, which the test below turns into a failure.
        for (const auto& candidate : accounts) {
          if (candidate.name != accountName) continue;
          accountId = candidate.id;
          break;
        }
        if (accountId == 0) fail(kAccountUserFailed, "Failed to create account/user.");

        userRecord.accountId = accountId;
        if (olderThan(version, kCreateSeparatelyFrom)) {
          userRecord.workPath = areas.work + ":";
          userRecord.raidPath = areas.raid;
        } else if (olderThan(version, kNoPathsFrom)) {
          userRecord.workPath = areas.work;
          userRecord.raidPath = areas.raid;
        }
        userRecord.name = userName;
        userRecord.password = text(theUser, &IUser::get_Password);
        userRecord.active = 1;
        userRecord.restrictionType = kNoRestriction;
        const long made = session->ChangeAccountUser(&userRecord, kAdd);
        // The vault answers an addition with the new user's id.
        if (made > 0 && userRecord.id == 0) userRecord.id = static_cast<std::uint32_t>(made);
        if (userRecord.id != 0) {
          rollback.add(
              CreationRollback::kUser,
              [&session, record = userRecord]() mutable { return session->ChangeAccountUser(&record, kDelete); },
              VaultUtilities::formatMessage("\nFailed to rollback created user.(%d)", static_cast<int>(userRecord.id)));
        }
        if (made < 0) fail(kAccountUserFailed, "Failed to create account/user.");

        auditAndReport({requestId_, areas.address, accountName, userName},
                       VaultUtilities::formatMessage(
                           "User successfully created %s for Vault=%s; AccountName=\"%s\", UserName=\"%s\".",
                           requestId_.c_str(), areas.address.c_str(), accountName.c_str(), userName.c_str()));
      },
      [&](std::string& failure) {
        closeAudit();
        rollback.run(failure);
      });
}

// Makes a satellite entry for an existing customer that has none yet and hands back the generated
// key. Unlike the other creations it reads no connection areas and writes no audit entry; it
// requires a base vault instead. *otrk is written only when the whole operation gives S_OK.
HRESULT CManager::createSatellite(IDispatch* vaultInfo, BSTR customerShortName, ULONG otrkExpiryHours,
                                  SatelliteMode SatelliteMode, BSTR* otrk) {
  if (!vaultInfo || !otrk) return pointerFailure();
  boost::shared_ptr<Session> session;
  CreationRollback rollback;
  // Declared out here because the work generates the key, but it is handed out only after
  // runOperation has reported success.
  std::string key;
  const std::string shortName = platform::utf8_from_bstr(customerShortName);
  const HRESULT hr = runOperation(
      VaultUtilities::formatMessage("Detected satellite creation request...%s", requestId_.c_str()),
      VaultUtilities::formatMessage("Request failed %s.", requestId_.c_str()),
      [&] {
        session = openSession(vaultInfo);
        requireBaseVault(*session);
        // Both ends are allowed: 1 and 2160 pass, 0 and 2161 are refused. The test comes before
        // the customer lookup, so a bad period is reported first.
        if (otrkExpiryHours < 1 || otrkExpiryHours > kMostExpiryHours) {
          fail(kBadExpiry, VaultUtilities::formatMessage("Expiry period (%u) is not between 1 and %u hours.",
                                                         static_cast<unsigned>(otrkExpiryHours),
                                                         static_cast<unsigned>(kMostExpiryHours)));
        }
        const std::uint32_t customerId = customerCheck(*session, shortName, std::string());
        if (customerId == 0) {
          fail(kNoSuchCustomer,
               VaultUtilities::formatMessage("Customer with name %s does not exists. ", shortName.c_str()));
        }
        std::vector<DataObjects::ReplicationSatelliteDataObject> satellites;
        session->getSatellitesVector(satellites);
        for (const auto& satellite : satellites) {
          // A customer may have one satellite, so the first entry with the same customer id ends
          // the request. The cast matches the signed id that satellite records use.
          if (satellite.customerId != static_cast<std::int32_t>(customerId)) continue;
          fail(kCustomerHasSatellite,
               VaultUtilities::formatMessage("Customer with name %s has been associated with satellite (%d). ",
                                             shortName.c_str(), static_cast<int>(satellite.id)));
        }
        DIVA::DIVAReplicationGlobalConfigNto1 record;
        record.satellite.customerId = static_cast<std::int32_t>(customerId);
        // The parameter has the same name as its type, so SatelliteMode inside the brackets is the
        // value passed in. The cast carries the number over unchanged, so the two enums must agree
        // in their values.
        record.satellite.satelliteMode =
            static_cast<DataObjects::ReplicationSatelliteDataObject::SatelliteMode>(SatelliteMode);
        record.warmReplication = true;
        record.extraFlag1 = true;  // the further flag the new entry carries
        key = ReplConfigHelper::generateOTRK();
        record.satellite.otrk = key;
        // The order matters: the first call sets the starting time and the second moves that same
        // value forward. With 24 hours, a start at 10:00 expires at 10:00 the next day.
        dat_lcltime(&record.satellite.otrkExpiry);
        dat_addhours(&record.satellite.otrkExpiry, otrkExpiryHours);
        const long made = session->updateSatellite(record);
        if (made == -1) fail(kSatelliteNotCreated, "Failed to create Satellite entry");
        // The vault answers the new entry's id.
        if (made > 0) {
          const unsigned id = static_cast<unsigned>(made);
          rollback.add(
              CreationRollback::kSatellite, [&session, id] { return session->deleteSatellite(id); },
              VaultUtilities::formatMessage("\nFailed to rollback created satellite.(%d)", static_cast<int>(id)));
        }
        log_->writeEntry(VaultUtilities::formatMessage(
                             "Satellite successfully created %s for CustomerShortName=\"%s\" Expiry=\"%d Hours\".",
                             requestId_.c_str(), shortName.c_str(), static_cast<int>(otrkExpiryHours))
                             .c_str(),
                         0);
      },
      [&](std::string& failure) { rollback.run(failure); });
  // The caller receives a new BSTR and has to free it. After a failure *otrk is left as it was.
  if (hr == S_OK) *otrk = platform::bstr_from_utf8(key);
  // Overwrites the local key on success and failure alike. It must stay after the conversion
  // above, or the caller would be given zeros.
  std::fill(key.begin(), key.end(), '\0');
  return hr;
}

// A single call to the vault with nothing to undo, so it uses runGuarded and no rollback. The id
// goes to the vault without a lookup first, and a negative answer becomes kSatelliteNotDeleted.
HRESULT CManager::deleteSatellite(IDispatch* vaultInfo, UINT satelliteId) {
  if (!vaultInfo) return pointerFailure();
  return runGuarded([&] {
    auto session = openSession(vaultInfo);
    requireBaseVault(*session);
    if (session->deleteSatellite(satelliteId) < 0) {
      fail(kSatelliteNotDeleted, "Failed to delete satellite with id: " + std::to_string(satelliteId));
    }
  });
}

}  // namespace Tolvern
