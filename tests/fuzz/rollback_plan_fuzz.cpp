// Fuzzes the reader of a folder restore's plan ("~<name>-<GUID>.rollback"):
// any bytes give a plan or a std::runtime_error; a plan read names its own
// backup beside its folder, and its text reads back as the same plan.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "installer/rollback_plan.h"
#include "platform/case_blind.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = "C:\\~conf-01234567-89ab-cdef-0123-456789abcdef.rollback";
  Corvell::RollbackPlan plan;
  try {
    plan = Corvell::RollbackPlan::parse(std::string(reinterpret_cast<const char*>(data), size), path);
  } catch (const std::runtime_error&) {
    return 0;
  }
  check(platform::equal_nocase(Corvell::RollbackPlan::pathFor(plan.backup), path));
  check(platform::equal_nocase(plan.source, "C:\\conf"));
  const Corvell::RollbackPlan again = Corvell::RollbackPlan::parse(plan.text(), path);
  check(again.source == plan.source && again.backup == plan.backup && again.step == plan.step);
  check(again.facts.known == plan.facts.known && again.facts.owner == plan.facts.owner &&
        again.facts.group == plan.facts.group && again.facts.mode == plan.facts.mode);
  return 0;
}
