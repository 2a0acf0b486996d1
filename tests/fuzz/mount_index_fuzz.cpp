// Fuzzes the readers of a mount directory's "mount.dat", which comes from
// elsewhere: the input is the file's bytes after its header block, the
// header (whole, or with the input's first bytes as its task GUID) written
// by the index file layer. Any input gives the checked contents or a
// refusal, never a read past a record or a name that could leave its
// directory. The whole input is also read as the directory's mount plan.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/error.h"
#include "fuzz_support.h"
#include "pool/pool_info_record.h"
#include "storage_io/file_error.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

// A plan is whole or refused; what it names is a GUID and plain pool names.
void readPlan(const std::string& text) {
  try {
    const Pool::MountPlan plan = Pool::MountPlan::parse(text);
    check(Pool::PoolInfoRecord::isGuidText(plan.taskGuid));
    for (const std::string& pool : plan.addedPools) check(Pool::PoolInfoRecord::isPlainPathComponent(pool));
    check(Pool::MountPlan::parse(plan.text()).text() == plan.text());
  } catch (const std::runtime_error&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  readPlan(std::string(reinterpret_cast<const char*>(data), size));
  if (size == 0) return 0;
  // The first byte: how many of the next bytes make the header's task GUID.
  const std::size_t guidLength = std::min<std::size_t>(data[0] % 45, size - 1);
  const std::string guid(reinterpret_cast<const char*>(data + 1), guidLength);
  const std::string records(reinterpret_cast<const char*>(data + 1 + guidLength), size - 1 - guidLength);
  {
    RecordContainer<Pool::PoolInfoRecord> file;
    file.open("C:\\Mount\\mount.dat", FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    if (!records.empty()) file.write(records.data(), static_cast<unsigned>(records.size()));
    file.header().setTaskIdentification(guid);
    file.commit(true, nullptr);
    file.close(true);
  }
  RecordContainer<Pool::PoolInfoRecord> file;
  file.open("C:\\Mount\\mount.dat", FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  try {
    const Pool::MountIndexContents contents = Pool::readMountIndex(file);
    check(Pool::PoolInfoRecord::isGuidText(contents.taskGuid));
    check(Pool::PoolInfoRecord::isPlainPathComponent(contents.taskName));
    check(contents.taskName.size() < Pool::PoolInfoRecord::TEXT_SIZE);
    check((contents.pools.size() + 1) * Pool::PoolInfoRecord::SIZE <= records.size());
    for (const Pool::PoolInfoRecord& pool : contents.pools) {
      if (pool.location() != Pool::PoolInfoRecord::ONLINE_LOCATION) continue;
      const std::string name = pool.text();
      check(name.find_first_of("\\/:") == std::string::npos && name != ".." && name != ".");
    }
  } catch (const std::runtime_error&) {
  } catch (const VaultUtilities::Error&) {
  }
  return 0;
}
