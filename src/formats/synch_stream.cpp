/*
 * Reads the old binary format of a synch file into a map of heap-allocated entries keyed by
 * number. Load() drives it: it rewinds, reads the header, then entries up to the end tag, and last
 * the trailer, which must repeat the header's journal number. The header sets version_, which
 * decides the fields ReadEntry() expects and whether there is a trailer, so it has to be read
 * first.
 */
#include "formats/synch_stream.h"

#include "formats/synch_entry.h"
#include "foundation/error.h"
#include "foundation/file_name.h"

namespace {

constexpr int kModule = 36;
constexpr unsigned kInvalidFormat = 4355;
constexpr unsigned kBadFileName = 4159;
constexpr unsigned char kHeader0 = 0xFA;
constexpr unsigned char kHeader1 = 0xF3;
constexpr unsigned char kEntryTag = 0xA5;
constexpr unsigned char kEndTag = 0xAA;
// The reader's buffer held 511 characters and the terminator.
constexpr std::size_t kMaxLocation = 511;
constexpr int kFilePart = 14;
constexpr int kFirstVolumeComponent = 6;
constexpr int kVersionPart = 10;
constexpr int kVmsNameSpace = 6;
constexpr int kWin32NameSpace = 8;

}  // namespace

VSynchStream::VSynchStream() = default;

VSynchStream::~VSynchStream() = default;

// A result of zero or less from SetPart() means the name was not accepted, and the error is raised
// before anything is opened.
void VSynchStream::OpenBySafeset(const std::string& directory, const std::string& fileName, AccessMode mode) {
  VFileName path(directory);
  if (path.SetPart(kFilePart, fileName.c_str()) <= 0) throw VaultUtilities::Error(kModule, kBadFileName, fileName);
  Open(path.c_str(), mode);
}

void VSynchStream::Close() { VBinaryStream::Close(); }

// Writes nothing and leaves the map as it is.
void VSynchStream::Save(EntryMap&, int) {}

// The map owns its entries through raw pointers, so they are deleted before it is cleared.
void VSynchStream::clearPtrMap(EntryMap& entries) {
  for (auto& item : entries) delete item.second;
  entries.clear();
}

// `journal` is assigned once the trailer has matched, so after an error the caller keeps its old
// value but finds the map empty.
void VSynchStream::Load(EntryMap& entries, std::uint32_t& journal) {
  clearPtrMap(entries);
  try {
    RewindStream(READ);
    std::uint32_t headerJournal = 0;
    ReadFileHeader(headerJournal);
    while (!AtEndOfStream()) {
      VSynchEntry entry;
      ReadEntry(entry);
      // ReadEntry() reports the end tag as number 0, so a stored entry with that number would end
      // the loop too.
      if (entry.synchnum == 0) break;
      // The first entry with a number wins; later duplicates are read and dropped.
      if (entries.count(entry.synchnum) == 0) entries[entry.synchnum] = new VSynchEntry(entry);
    }
    // Version 0 gets here only for an empty stream, which loads as no entries and journal 0.
    if (version_ != 0) ReadFileTrailer(headerJournal);
    journal = headerJournal;
  } catch (const VaultUtilities::Error&) {
    clearPtrMap(entries);
    throw;
  }
}

void VSynchStream::ReadFileHeader(std::uint32_t& journal) {
  journal = 0;
  if (AtEndOfStream()) {
    version_ = 0;
    return;
  }
  unsigned char first = 0;
  ReadByte(first);
  if (first != kHeader0) {
    // The byte is put back so that the stream is not at its end and ReadEntry() refuses the
    // content.
    UngetByte(first);
    version_ = 0;
    return;
  }
  unsigned char second = 0;
  ReadByte(second);
  if (second != kHeader1) invalidFormat();
  ReadInt16(version_);
  if (version_ < 1 || version_ > 3) invalidFormat();
  ReadInt32(journal);
}

void VSynchStream::ReadEntry(VSynchEntry& entry) {
  // Version 0 files hold nothing: any byte is a format error.
  if (version_ == 0) invalidFormat();
  unsigned char tag = 0;
  ReadByte(tag);
  if (tag == kEndTag) {
    entry = VSynchEntry();
    entry.synchnum = 0;
    return;
  }
  if (tag != kEntryTag) invalidFormat();

  unsigned char active = 0;
  ReadByte(active);
  entry.active = active != 0;
  ReadInt32(entry.synchnum);
  ReadInt32(entry.synchcmp);
  if (version_ >= 2) {
    ReadInt32(entry.serialNumber);
  } else {
    entry.serialNumber = 1;
  }
  ReadInt32(entry.flags);
  ReadDate(entry.backuptime);
  std::int64_t bytes = 0;
  ReadInt64(bytes);
  entry.storageBytes = VBigInt(static_cast<long long>(bytes));
  // Versions below 3 store one size, which then serves for all four fields.
  if (version_ >= 3) {
    ReadInt64(bytes);
    entry.originalBytes = VBigInt(static_cast<long long>(bytes));
    ReadInt64(bytes);
    entry.totalComprBytes = VBigInt(static_cast<long long>(bytes));
    ReadInt64(bytes);
    entry.deltaComprBytes = VBigInt(static_cast<long long>(bytes));
  } else {
    entry.originalBytes = entry.storageBytes;
    entry.totalComprBytes = entry.storageBytes;
    entry.deltaComprBytes = entry.storageBytes;
  }
  ReadInt32(entry.peripheral);
  const std::string location = readLocation();
  unsigned char nameSpace = 0;
  ReadByte(nameSpace);
  std::uint32_t words[6];
  for (std::uint32_t& word : words) ReadInt32(word);

  entry.location = VFileName(location, nameSpace);
  if (nameSpace == kVmsNameSpace) {
    // The name engine no longer parses name space 6: its text is then taken
    // as a Win32 name, so the volume still gains its mark.
    if (!entry.location.Convert(kWin32NameSpace)) entry.location = VFileName(location, kWin32NameSpace);
    // The version part is dropped and the first volume component gets its mark: X becomes X_VMS.
    entry.location.SetPart(kVersionPart, "");
    const std::string volume = entry.location.GetPart(kFirstVolumeComponent) + "_VMS";
    entry.location.SetPart(kFirstVolumeComponent, volume.c_str());
  }
  // Six stored words are folded into four values: 1, 2, 3, 4, 5, 6 give 1, 2 + 4 = 6, 3 + 5 = 8,
  // 0, 0, 6.
  entry.retopt[0] = words[0];
  entry.retopt[1] = words[1] + words[3];
  entry.retopt[2] = words[2] + words[4];
  entry.retopt[3] = 0;
  entry.retopt[4] = 0;
  entry.retopt[5] = words[5];
}

// A longer text would have overrun the reader's buffer: refused, naming the file.
std::string VSynchStream::readLocation() {
  std::string text;
  for (;;) {
    unsigned char c = 0;
    ReadByte(c);
    if (c == 0) return text;
    // Tested after the terminator, so 511 characters and a zero are accepted and a 512th character
    // is refused.
    if (text.size() == kMaxLocation) {
      VaultUtilities::Error refused(kModule, kInvalidFormat, GetName());
      refused.addChildError(
          VaultUtilities::Error(kModule, kInvalidFormat, std::string("a location of 512 characters or more")));
      throw refused;
    }
    text.push_back(static_cast<char>(c));
  }
}

// ReadEntry() has already consumed the end tag, so the next four bytes are the repeated journal
// number.
void VSynchStream::ReadFileTrailer(std::uint32_t journal) {
  std::uint32_t trailer = 0;
  ReadInt32(trailer);
  if (trailer != journal) throw VaultUtilities::Error(kModule, kInvalidFormat, GetName());
}

void VSynchStream::invalidFormat() const { throw VaultUtilities::Error(kModule, kInvalidFormat, 0u); }
