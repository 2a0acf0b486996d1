#pragma once
// VSynchStream: the reader of the old synchronisation-file format, a stream
// of tagged entries between a header and a trailer that both carry the
// journal number (little-endian):
//   FA F3, u16 version (1 to 3), u32 journal
//   per entry A5 and its fields; AA ends the entries
//   u32 journal again
// A file not starting with FA is version 0 and must be empty. The format is
// read only; saving writes the current format (sync_entry_record.h).

#include <cstdint>
#include <map>
#include <string>

#include "storage_io/binary_stream.h"

class VSynchEntry;

class VSynchStream : public VBinaryStream {
 public:
  typedef std::map<std::uint32_t, VSynchEntry*> EntryMap;

  VSynchStream();
  ~VSynchStream() override;

  // Opens directory's file `fileName` (the path's file part replaced); a
  // name that cannot be set raises module 36, message 4159.
  void OpenBySafeset(const std::string& directory, const std::string& fileName, AccessMode mode);
  // Replaces `entries` (owned pointers) by the file's entries, the first of
  // each number kept. Every VaultUtilities::Error leaves `entries` empty.
  void Load(EntryMap& entries, std::uint32_t& journal);
  void Close();
  // The old format is never written.
  void Save(EntryMap& entries, int flag);

  static void clearPtrMap(EntryMap& entries);

  std::uint16_t version() const { return version_; }

 private:
  void ReadFileHeader(std::uint32_t& journal);
  void ReadEntry(VSynchEntry& entry);
  void ReadFileTrailer(std::uint32_t journal);
  std::string readLocation();
  [[noreturn]] void invalidFormat() const;

  std::uint16_t version_ = 3;
};
