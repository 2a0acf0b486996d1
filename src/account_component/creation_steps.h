#pragma once
// What the manager's creations share: the rollback of what they made, the
// check of the connection's work and raid areas, and the connection's
// address and areas as read for a creation.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "vault_protocol/diva_interface2.h"

namespace Tolvern {

// What a creation made on the vault, each with its rank in the order of
// making (customer, location code, location, account, user); run() undoes
// them from the highest rank down, each failing undo adding its text, and
// every undo is tried.
class CreationRollback {
 public:
  enum Rank { kCustomer, kLocationCode, kLocation, kAccount, kUser, kSatellite };
  // `undo` answers the vault's result; a negative one appends `failed`.
  void add(Rank rank, std::function<long()> undo, std::string failed) {
    steps_.push_back(Step{rank, std::move(undo), std::move(failed)});
  }
  void run(std::string& text) noexcept;

 private:
  struct Step {
    Rank rank;
    std::function<long()> undo;
    std::string failed;
  };
  std::vector<Step> steps_;
};

// The connection object's vault address and default areas, one trailing
// colon dropped from each area. 0x80040002 when it is no connection object.
struct ConnectionAreas {
  std::string address;
  std::string work;
  std::string raid;
};
ConnectionAreas readConnectionAreas(IDispatch* vaultInfo);

// Whether the vault knows both areas, by its version: online and work-area
// storage groups, logical names or its server configuration's names. A
// failed call counts as not knowing them.
bool areasExist(DIVA::DIVAInterface::DIVAInterface2& session, const std::string& work, const std::string& raid);
// ManagerException 0x8004000A naming both areas unless they exist.
void requireAreas(DIVA::DIVAInterface::DIVAInterface2& session, const ConnectionAreas& areas);

// The id of the vault's first vault: 0x80040012 when the list fails or is empty.
std::uint32_t firstVaultId(DIVA::DIVAInterface::DIVAInterface2& session);

}  // namespace Tolvern
