/*
 * Makes factories through one creator pointer shared by the whole process, and throws while none
 * is installed.
 */
#include "database/vault_info_factory.h"

#include <atomic>
#include <stdexcept>

namespace DatabaseInterfaces {

namespace {
std::atomic<FactoryCreator> g_creator{nullptr};
}  // namespace

AdministratorInterface::~AdministratorInterface() = default;
VaultInfoFactory::~VaultInfoFactory() = default;

void setFactoryCreator(FactoryCreator creator) { g_creator = creator; }

VaultInfoFactory* getVaultInfoFactoryInstance(bool) {
  // The pointer is loaded once, so a concurrent removal cannot make the call go through null.
  if (FactoryCreator creator = g_creator.load()) return creator();
  throw std::runtime_error("The vault database library is not available");
}

}  // namespace DatabaseInterfaces
