/*
 * Keeps the names of object types in one map, filled a single time from a constant table. Readers
 * take no lock: they test an atomic flag first, and so see either nothing or the finished map.
 */
#include "account_component/object_type_names.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "account_component/tolvern_types.h"

namespace Tolvern {
namespace {

const std::pair<int, const char*> kNames[] = {
    {OTE_CUSTOMER, "Customer"},
    {OTE_LOCATION, "Location"},
    {OTE_COMPUTER, "Computer"},
    {OTE_TASK, "Task"},
    {OTE_ACCOUNT, "Account"},
    {OTE_USER, "User"},
    {OTE_BILLINGCODE, "BillingCode"},
    {OTE_SAFESET, "Safeset"},
    {OTE_SATELLITE_CFG, "SatelliteReplicationConfig"},
    {OTE_TASKPATH, "TaskPath"},
};

std::once_flag g_once;
std::atomic<bool> g_filled{false};

// A plain static: the library may be unloaded, and must leave nothing behind.
std::map<int, std::string>& names() {
  static std::map<int, std::string> map;
  return map;
}

}  // namespace

void fillObjectTypeNames() {
  std::call_once(g_once, [] {
    for (const auto& entry : kNames) names()[entry.first] = entry.second;
    // Set after the last entry. The release store pairs with the readers' acquire loads, so
    // whoever sees true also sees the whole map.
    g_filled.store(true, std::memory_order_release);
  });
}

std::string objectTypeName(int type) {
  if (!g_filled.load(std::memory_order_acquire)) return std::string();
  // Uses find because operator[] would insert missing types, a write that races with other
  // readers.
  auto found = names().find(type);
  return found == names().end() ? std::string() : found->second;
}

std::map<int, std::string> objectTypeNames() {
  if (!g_filled.load(std::memory_order_acquire)) return {};
  return names();
}

}  // namespace Tolvern
