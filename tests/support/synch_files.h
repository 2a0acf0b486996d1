#pragma once
// Synchronisation files ("synch.dat" and its mirror) of a directory written
// as the synchronisation writer leaves them, for tests that read sets.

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

}  // namespace vault_test
