/*
 * Answers whether a customer, account or user exists on a vault, choosing between two ways by the
 * vault's version. Vaults that qualify get one direct request; for the others the code pages
 * through lists, going from customers to their locations and on to their accounts. The paging loop
 * is shared, and a visitor callback decides when to stop. Accounts and users are matched ignoring
 * case, while customers on a walk are matched exactly.
 */
#include "account_component/lookups.h"

#include <list>

#include "account_component/vault_session.h"
#include "platform/case_blind.h"

namespace Tolvern {
namespace {

using Session = DIVA::DIVAInterface::DIVAInterface2;

const DIVA::DIVAVersion kDirectFrom{6, 2, 2};
const DIVA::DIVAVersion kReadLikeOlder{6, 3, 0};

// Walks a paged list while each page's result passes `goesOn`; `visit`
// returns true to stop. False when a page failed `goesOn` with a negative
// result and `failOnNegative` asks to stop everything.
enum class Walk { Stopped, Ended, Failed };

// The call gets 1 to start the list and 0 to go on. The same list object is passed each time, so
// the walk relies on the call to replace the previous page; the loop ends on an empty page.
template <class Record, class Call, class Visit>
Walk walk(Call call, bool positiveOnly, Visit visit) {
  std::list<Record> page;
  for (unsigned first = 1;; first = 0) {
    const long result = call(first, &page);
    // Tested before the page is looked at, so records that come with a negative result are not
    // visited.
    if (result < 0) return Walk::Failed;
    // With `positiveOnly` a result of 0 ends the list even if the page holds records; without it,
    // such a page is still visited.
    if ((positiveOnly && result == 0) || page.empty()) return Walk::Ended;
    for (const Record& record : page)
      if (visit(record)) return Walk::Stopped;
  }
}

// The first account of that name ignoring case, over customers, their
// locations and their accounts. Any failed page ends the walk unfound.
bool walkToAccount(Session& session, const std::string& name, bool positiveOnly, DIVA::DIVAAccount& found) {
  bool failed = false;
  bool hit = false;
  // Turns the end of an inner walk into the outer visitor's answer. A failed account page sets
  // `failed`, the location walk stops, and its Stopped result passes through here again and stops
  // the customer walk too.
  const auto note = [&](Walk w) {
    if (w == Walk::Failed) failed = true;
    return failed || hit;
  };
  // The outermost result needs no note: this walk can fail only while nothing has been found, and
  // then the answer is false anyway.
  walk<DIVA::DIVACustomer>([&](unsigned f, std::list<DIVA::DIVACustomer>* p) { return session.CustomerList(f, p); },
                           positiveOnly,
                           [&](const DIVA::DIVACustomer& customer) {
                             return note(walk<DIVA::DIVACustomerLocation>(
                                 [&](unsigned f, std::list<DIVA::DIVACustomerLocation>* p) {
                                   return session.CustomerLocationList(f, customer.id, p);
                                 },
                                 positiveOnly,
                                 [&](const DIVA::DIVACustomerLocation& location) {
                                   return note(walk<DIVA::DIVAAccount>(
                                       [&](unsigned f, std::list<DIVA::DIVAAccount>* p) {
                                         return session.CustomerLocationAccountList(f, location.id, p);
                                       },
                                       positiveOnly,
                                       [&](const DIVA::DIVAAccount& account) {
                                         if (!platform::equal_nocase(account.name, name)) return false;
                                         // Copied because the page holding the record dies with
                                         // its walk.
                                         found = account;
                                         hit = true;
                                         return true;
                                       }));
                                 }));
                           });
  return hit && !failed;
}

}  // namespace

bool directLookupVault(const DIVA::DIVAVersion& version) {
  // For example, 6.2.1 is walked, 6.2.2 is asked directly, 6.3.0 is walked again and 6.3.1 is
  // direct.
  return atLeast(version, kDirectFrom) &&
         !(version.major == kReadLikeOlder.major && version.minor == kReadLikeOlder.minor &&
           version.build == kReadLikeOlder.build);
}

std::uint32_t customerCheck(Session& session, const std::string& shortName, const std::string& name) {
  if (directLookupVault(session.getVersion())) {
    DIVA::DIVACustomer customer;
    session.GetCustomerByShortName(shortName, customer);
    return customer.id;
  }
  std::uint32_t id = 0;
  // An exhausted list and a failed page both leave the id at 0.
  walk<DIVA::DIVACustomer>([&](unsigned f, std::list<DIVA::DIVACustomer>* p) { return session.CustomerList(f, p); },
                           true,
                           [&](const DIVA::DIVACustomer& customer) {
                             // A record is passed over when both names differ, so a match on
                             // either one is enough and the first in list order wins.
                             if (customer.shortName != shortName && customer.name != name) return false;
                             id = customer.id;
                             return true;
                           });
  return id;
}

bool accountAndUserCheck(Session& session, const std::string& accountName, const std::string& userName,
                         DIVA::DIVAAccountUser* user) {
  // Filled first and copied out on success, so the caller's record stays untouched when the answer
  // is false.
  DIVA::DIVAAccountUser record;
  if (directLookupVault(session.getVersion())) {
    if (session.getAccountUserByName(accountName, userName, record) <= 0) return false;
    if (user) *user = record;
    return true;
  }
  DIVA::DIVAAccount account;
  // Settles on the first account of that name. If it lacks the user, later accounts with the same
  // name are not tried.
  if (!walkToAccount(session, accountName, false, account)) return false;
  bool found = false;
  const Walk users = walk<DIVA::DIVAAccountUser>(
      [&](unsigned f, std::list<DIVA::DIVAAccountUser>* p) { return session.AccountUserList(f, account.id, p); }, false,
      [&](const DIVA::DIVAAccountUser& candidate) {
        if (!platform::equal_nocase(candidate.name, userName)) return false;
        record = candidate;
        found = true;
        return true;
      });
  if (!found || users == Walk::Failed) return false;
  if (user) *user = record;
  return true;
}

bool accountLookup(Session& session, const std::string& accountName, DIVA::DIVAAccount& account) {
  if (directLookupVault(session.getVersion())) return session.getAccountByName(accountName, account) > 0;
  // Stricter paging than in accountAndUserCheck: here a result of 0 ends a list. `account` is
  // written on a match and otherwise left as it was.
  return walkToAccount(session, accountName, true, account);
}

}  // namespace Tolvern
