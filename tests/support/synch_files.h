#pragma once
// Synchronisation files ("synch.dat" and its mirror) of a directory written
// as the synchronisation writer leaves them, for tests that read sets, and
// the safesets a file holds, for tests that write them.

#include <cstdint>
#include <string>
#include <vector>

#include "formats/record_container.h"
#include "formats/sync_entry_record.h"
#include "formats/synch_entry.h"
#include "platform/coding.h"
#include "storage_io/file_base.h"

namespace vault_test {

// `directory` is a Windows path ("C:\Sync\T"); both files get `entries`.
inline void writeSynchFiles(const std::string& directory, const std::vector<VSynchEntry>& entries,
                            std::uint32_t journal = 1) {
  for (const char* name : {"synch.dat", "synch.mir"}) {
    RecordContainer<SyncEntryRecord> file;
    file.open((directory + "\\" + name).c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    OutputRecordContainerIterator<SyncEntryRecord> out(file);
    for (const VSynchEntry& e : entries) *out++ = e;
    file.header().setTaskIdentification("nullptr");
    coding::put_le32(file.header().taskArea + 40, journal);
    file.commit(true, name);
    file.close(true);
  }
}

// The safeset numbers of the set file at the Windows path `path`, read
// whole and verified (its stored name aside).
inline std::vector<std::uint32_t> synchNumbersIn(const std::string& path) {
  RecordContainer<SyncEntryRecord> file;
  file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  file.verifyWithoutFileName(true);
  std::vector<std::uint32_t> numbers;
  for (InputRecordContainerIterator<SyncEntryRecord> it(file), end; it != end; ++it) {
    numbers.push_back((*it).synchnum());
  }
  return numbers;
}

}  // namespace vault_test
