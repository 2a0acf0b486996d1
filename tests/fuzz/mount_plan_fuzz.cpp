// Fuzzes the reader of a mount directory's "mount.plan", which comes from
// elsewhere, and of the marker the mount keeps beside a task's
// synchronisation files with the files it placed there: any bytes give a
// whole plan (or marker) or std::runtime_error. What a plan names is a GUID and
// plain pool names, and its text, the same bytes (the form has one
// spelling), reads back as the same plan; a marker likewise, and its token
// is the one MountMarker::tokenOf finds.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "pool/pool_info_record.h"

using fuzz_support::check;

namespace {

bool samePlan(const Pool::MountPlan& one, const Pool::MountPlan& other) {
  return one.taskGuid == other.taskGuid && one.computerId == other.computerId && one.token == other.token &&
         one.taskId == other.taskId && one.synchArea == other.synchArea && one.addedPools == other.addedPools;
}

void readPlan(const std::string& text) {
  try {
    const Pool::MountPlan plan = Pool::MountPlan::parse(text);
    check(Pool::PoolInfoRecord::isGuidText(plan.taskGuid));
    check(plan.token.size() == 32);
    check(!plan.synchArea.empty() && plan.synchArea.find('\n') == std::string::npos);
    for (const std::string& pool : plan.addedPools) {
      check(Pool::PoolInfoRecord::isPlainPathComponent(pool));
      check(pool.size() < Pool::PoolInfoRecord::TEXT_SIZE);
    }
    check(samePlan(plan, Pool::MountPlan::parse(plan.text())));
    check(plan.text() == text);
  } catch (const std::runtime_error&) {
  }
}

void readMarker(const std::string& text) {
  // A run knows its marker by the token, whatever the rest holds.
  const std::string token = Pool::MountMarker::tokenOf(text);
  check(token.empty() || token.size() == 32);
  try {
    const Pool::MountMarker marker = Pool::MountMarker::parse(text);
    check(token == marker.token);
    check(Pool::PoolInfoRecord::isGuidText(marker.taskGuid));
    check(marker.state == Pool::MountMarker::State::Open || marker.files.size() >= 2);
    const Pool::MountMarker again = Pool::MountMarker::parse(marker.text());
    check(again.state == marker.state && again.files.size() == marker.files.size());
    for (std::size_t at = 0; at < marker.files.size(); ++at) {
      check(Pool::PoolInfoRecord::isPlainPathComponent(marker.files[at].name));
      check(again.files[at].name == marker.files[at].name && again.files[at].copy == marker.files[at].copy);
    }
    // A marker of the earlier form is written back in this one.
    if (text.compare(0, 12, "MountMark 3\n") == 0) check(marker.text() == text);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  readPlan(text);
  readMarker(text);
  return 0;
}
