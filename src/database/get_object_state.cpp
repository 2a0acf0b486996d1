/*
 * Computes the state of an object by asking its children, down to tasks and users, and folding the
 * answers on the way back up. GetObjectState picks the state function for the type; each container
 * function checks that its object exists and hands its child list and the next state function to
 * combineChildStates. The nested calls share no session, so those of the parents stay open while
 * the children are asked. In the values 0 means no answer, 1 enabled or default mode, 2 the
 * opposite and 4 mixed. Exceptions pass through all levels and are caught in the two public
 * functions.
 */
#include "database/get_object_state.h"

#include <vector>

#include "database/administrator_session.h"
#include "database/customer_data_object.h"
#include "database/location_data_object.h"

using namespace DataObjects;
using DatabaseInterfaces::AdministratorInterface;

namespace {

// Each state function has a factory and administrator interface of its own.
typedef StorageGroupsLocations::AdministratorSession Administrator;

// All levels have this one signature, so that combineChildStates can take the next level down as
// an argument; taskState and userState ignore the flag.
typedef ObjectDisabilityState (*StateFunction)(std::uint32_t id, bool recursive);

ObjectDisabilityState pair(std::int32_t enabled, std::int32_t mode) {
  ObjectDisabilityState state;
  state.enabledState = enabled;
  state.operatingModeState = mode;
  return state;
}

// Folds the children's states into (e, m): a value taken from the first
// child that has one, 4 once two disagree, 1 where no child gave one.
template <typename Record>
ObjectDisabilityState combineChildStates(AdministratorInterface& administrator,
                                         void (AdministratorInterface::*list)(std::uint32_t, std::vector<Record>&),
                                         std::uint32_t parentId, StateFunction childState,
                                         ObjectDisabilityState state, bool recursive) {
  // The children are not even listed then, and the caller's starting state comes back as it was,
  // such as the account's own flag.
  if (!recursive) return state;
  std::vector<Record> children;
  (administrator.*list)(parentId, children);
  std::int32_t& e = state.enabledState;
  std::int32_t& m = state.operatingModeState;
  for (const Record& child : children) {
    const ObjectDisabilityState childPair = childState(child.id, recursive);
    // Two users with (1, 0) and (2, 0) under a starting state of (0, 0) run as follows: the first
    // sets e to 1, the second differs and makes it 4, m stays 0 throughout and becomes 1 after the
    // loop.
    if (e == 0) e = childPair.enabledState;
    if (m == 0) m = childPair.operatingModeState;
    if (childPair.enabledState == ObjectDisabilityState::Mixed || childPair.enabledState != e) {
      e = ObjectDisabilityState::Mixed;
    }
    if (childPair.operatingModeState == ObjectDisabilityState::Mixed || childPair.operatingModeState != m) {
      m = ObjectDisabilityState::Mixed;
    }
    // Once both values are 4 no further child can change them, so the remaining ones are not read.
    if (e == ObjectDisabilityState::Mixed && m == ObjectDisabilityState::Mixed) return state;
  }
  // A container that exists but has no children therefore gives (1, 1), which tells it apart from
  // one that is not found, (0, 0).
  if (e == 0) e = 1;
  if (m == 0) m = 1;
  return state;
}

// A task that is not found is (0, 0), as missing users and accounts are,
// not the enabled default-mode state of an empty record.
ObjectDisabilityState taskState(std::uint32_t id, bool) {
  Administrator administrator;
  TaskDataObject task;
  if (!administrator->selectTaskByID(id, task)) return ObjectDisabilityState();
  // A suspect task counts as 2, like a disabled one, since the test is for Enabled alone.
  return pair(task.status == TaskDataObject::Enabled ? 1 : 2, task.operatingMode == TaskDataObject::DefaultMode ? 1 : 2);
}

ObjectDisabilityState userState(std::uint32_t id, bool) {
  Administrator administrator;
  UserDataObject user;
  if (!administrator->selectUserByID(id, user)) return ObjectDisabilityState();
  // The mode is 0 because a user has none; combineChildStates takes it as no answer.
  return pair(user.isActive ? 1 : 2, 0);
}

ObjectDisabilityState accountState(std::uint32_t id, bool recursive) {
  Administrator administrator;
  VaultAccountDataObject account;
  if (!administrator->selectAccountsByID(id, account)) return ObjectDisabilityState();
  // The account's own flag is the starting value, so it counts like a first child: an active
  // account with a disabled user gives 4.
  return combineChildStates(*administrator, &AdministratorInterface::selectUserByAccountID, id, &userState,
                            pair(account.isActive ? 1 : 2, 0), recursive);
}

ObjectDisabilityState computerState(std::uint32_t id, bool recursive) {
  // Returns before a session is made, so a call without recursion does not touch the database.
  if (!recursive) return ObjectDisabilityState();
  Administrator administrator;
  ComputerDataObject computer;
  if (!administrator->getComputerByID(id, computer)) return ObjectDisabilityState();
  return combineChildStates(*administrator, &AdministratorInterface::selectTaskByComputerID, id, &taskState,
                            ObjectDisabilityState(), recursive);
}

ObjectDisabilityState locationState(std::uint32_t id, bool recursive) {
  if (!recursive) return ObjectDisabilityState();
  Administrator administrator;
  LocationDataObject location;
  if (!administrator->getCustomerLocationByCustomerLocationID(id, location)) return ObjectDisabilityState();
  const ObjectDisabilityState computers = combineChildStates(
      *administrator, &AdministratorInterface::getComputersByLocation, id, &computerState, ObjectDisabilityState(),
      recursive);
  // Starts from the result of the computers, so both kinds of children count together: computers
  // at (2, 1) and an active account without users, which gives (1, 1), make (4, 1).
  return combineChildStates(*administrator, &AdministratorInterface::selectAccountByLocationID, id, &accountState,
                            computers, recursive);
}

ObjectDisabilityState customerState(std::uint32_t id, bool recursive) {
  if (!recursive) return ObjectDisabilityState();
  Administrator administrator;
  CustomerDataObject customer;
  if (!administrator->getCustomerByCustomerID(id, customer)) return ObjectDisabilityState();
  return combineChildStates(*administrator, &AdministratorInterface::getCustomerLocationByCustomerID, id,
                            &locationState, ObjectDisabilityState(), recursive);
}

// Gives null for a type without a state, which GetObjectState answers with 1.
StateFunction stateFunctionOf(CopyObjectType type) {
  switch (type) {
    case COPY_CUSTOMER:
      return &customerState;
    case COPY_LOCATION:
      return &locationState;
    case COPY_COMPUTER:
      return &computerState;
    case COPY_TASK:
      return &taskState;
    case COPY_ACCOUNT:
      return &accountState;
    case COPY_USER:
      return &userState;
    default:
      return nullptr;
  }
}

}  // namespace

std::int32_t GetObjectState(CopyObjectType type, std::uint32_t id, bool recursive, ObjectDisabilityState& state) {
  const StateFunction function = stateFunctionOf(type);
  if (!function) return 1;
  try {
    // Assigned only after the function has returned, so an exception at any depth leaves the
    // caller's state as it was.
    state = function(id, recursive);
    return 1;
  } catch (...) {
    return 0;
  }
}

std::int32_t GetObjectStates(DatabaseInterfaces::ObjectStateMap& states) {
  try {
    Administrator administrator;
    // A false answer and an exception both end as 0.
    return administrator->fillObjectStates(states) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
