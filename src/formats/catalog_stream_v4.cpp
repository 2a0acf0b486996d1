/*
 * Writes catalog entries as variable-length records and reads them back one by one, for a pattern
 * search or a one-level listing with sums. The public ReadEntry chooses Search or Lookup on a
 * first call and later calls continue it; both pull records through the private ReadEntry, which
 * turns to ConvertOldTextEntry for version 0. A record leaves out an id or zone equal to the last
 * one and the start of the name shared with the name before, so records make sense only in file
 * order. lastId, lastZone and nameBuffer carry that context, and Lookup gathers a group's sums in
 * pending.
 */
#include "formats/catalog_stream_v4.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "logging/log_show.h"
#include "platform/coding.h"

namespace {

constexpr unsigned kPlainError = 4099;
// Names of this kind start with two header bytes that are not compared.
constexpr int kPacked = 119;

// The name text as it is kept in the name buffer.
std::string bufferText(const char* buffer, int kind) {
  if (kind != kPacked) return std::string(buffer);
  // The two header bytes are taken by count because either may be NUL; the rest ends at its NUL.
  return std::string(buffer, 2) + std::string(buffer + 2);
}

// Version-0 columns: a decimal field of `width` characters at `from`.
long column(const std::string& line, std::size_t from, std::size_t width) {
  // Leading blanks are skipped and a blank field gives 0. substr throws when `from` lies past the
  // end, so the caller checks the line's length first.
  return std::strtol(line.substr(from, width).c_str(), nullptr, 10);
}

// Adds up the values alone: name, id, date and type of `sum` stay those of the entry that opened
// the group.
void addValues(VCatalogEntry& sum, const VCatalogEntry& more) {
  sum.value1 += more.value1;
  sum.value2 += more.value2;
  sum.value3 += more.value3;
  sum.value4 += more.value4;
}

void clearPart(VFileName& name, int part) { name.SetPart(part, ""); }

}  // namespace

VCatalogStreamV4::VCatalogStreamV4() = default;

void VCatalogStreamV4::WriteFileHeader() {
  version = 4;
  WriteFileCommonHeader();
}

bool VCatalogStreamV4::Close(boost::shared_ptr<VProgress>) { return CloseStream(); }

// ---- Writing ----

bool VCatalogStreamV4::WriteEntry(VCatalogEntry* entry) {
  try {
    if (!stream) throw WriteError();
    const std::string& text = entry->name.GetPath();
    const int kind = entry->name.GetNameSpace();
    // The reader rebuilds names in a 512-byte buffer: longer ones could not be read back.
    if (text.size() >= kNameBufferSize) {
      throw VaultUtilities::Error(kModule, kPlainError, "name too long: %zu bytes", text.size());
    }
    // The fixed part, the name's header and the longest name that fits the buffer.
    unsigned char local[2 + kValuesBytes + 4 + 4 + 2 + 4 + kNameBufferSize];
    // Encoded in place in the stream's gathered bytes where it has them.
    unsigned char* const room = stream->WriteRoom(static_cast<unsigned>(2 + kValuesBytes + 4 + 4 + 2 + 4 + text.size() + 1));
    unsigned char* const out = room ? room : local;
    // The flags word takes the first two bytes of the record but is stored after the values,
    // because PutValues yields the byte counts that go into its low 12 bits. Bits 12 and 13 hold
    // the type and bit 15 says that an id follows.
    std::uint16_t counts = 0;
    unsigned char* at = PutValues(out + 2, *entry, counts);
    if (!at) throw VaultUtilities::Error(kModule, kPlainError, std::string("value too large"));
    std::uint16_t flags = counts | static_cast<std::uint16_t>((entry->type & 3) << 12);
    const bool newId = entry->id != lastId;
    if (newId) flags |= 0x8000;
    coding::put_le16(out, flags);
    if (newId) {
      coding::put_le32(at, static_cast<std::uint32_t>(entry->id));
      at += 4;
    }
    std::uint32_t packed = PackDate(entry->date);
    const bool newZone = entry->date.typeAndZone != lastZone;
    // The top bit of the packed date tells the reader that a zone follows; without it the last
    // zone still applies.
    if (newZone) packed |= 0x80000000u;
    coding::put_le32(at, packed);
    at += 4;
    if (newZone) {
      coding::put_le16(at, entry->date.typeAndZone);
      at += 2;
    }
    *at++ = static_cast<unsigned char>(kind);

    // How much of the last name the reader keeps: the bytes both names
    // share from `skip` on, at most 255; 0 when the same name comes again
    // (it is written whole). Past the text's end the name reads as NULs.
    const std::size_t size = text.size();
    const char* name = text.data();
    auto byteAt = [name, size](std::size_t i) -> char { return i < size ? name[i] : '\0'; };
    const std::size_t skip = kind == kPacked ? 2 : 0;
    std::size_t p = 0;
    bool decided = false;
    for (std::size_t i = 0; i < skip && !decided; ++i) {
      // A NUL in either header, as in the still empty buffer before the first entry, ends the
      // compare with p = 2. The name then never goes out whole from byte 0, where a NUL header
      // byte would cut the string short on reading.
      if (nameBuffer[i] == '\0' || byteAt(i) == '\0') {
        p = skip;
        decided = true;
      }
    }
    if (!decided) {
      std::size_t i = skip;
      // Within the text the bytes are compared directly; the buffer's NUL
      // (or the end of the text) stops the run.
      const std::size_t common = std::min<std::size_t>(size, 256);
      // Eight bytes at a time while they are equal and hold no NUL.
      for (; i + 8 <= common; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, nameBuffer + i, 8);
        std::memcpy(&b, name + i, 8);
        // The second test is nonzero exactly when a byte of `a` is zero. Such a word, or one that
        // differs, is left to the byte loop below, which finds the exact place.
        if (a != b || ((a - 0x0101010101010101ull) & ~a & 0x8080808080808080ull) != 0) break;
      }
      while (i < common && nameBuffer[i] == name[i] && nameBuffer[i] != '\0') ++i;
      // The prefix length has one byte in the record, so a longer run is cut to 255 and the
      // remaining shared bytes are written again.
      if (i >= 256) {
        p = 255;
      } else {
        p = nameBuffer[i] == byteAt(i) ? 0 : i;  // equal here only as a NUL in both: the same name
      }
    }
    *at++ = static_cast<unsigned char>(p);
    // The header goes out apart from the suffix because the shared run does not cover it. When the
    // same packed name comes again, p is 0 and the header is written twice, here and at the head
    // of the whole name.
    if (kind == kPacked) {
      *at++ = static_cast<unsigned char>(byteAt(0));
      *at++ = static_cast<unsigned char>(byteAt(1));
      nameBuffer[0] = byteAt(0);
      nameBuffer[1] = byteAt(1);
    }
    // p can pass the end of a packed name shorter than its header; the suffix is then empty.
    const std::size_t from = p < size ? p : size;
    const std::size_t suffix = size - from;
    // Brings the buffer to the state the reader will have after this record, since the next name
    // is compared with it. The bytes before p already agree.
    std::memcpy(nameBuffer + p, name + from, suffix);
    nameBuffer[p + suffix] = '\0';
    std::memcpy(at, name + from, suffix);
    at += suffix;
    *at++ = '\0';

    if (room) {
      // Until this commit the bytes in the gathered room do not count as written, so a name or
      // value refused above leaves no partial record.
      stream->CommitWrite(static_cast<unsigned>(at - out));
    } else {
      stream->WriteBytes(out, static_cast<unsigned>(at - out));
    }
    if (newId) lastId = entry->id;
    if (newZone) lastZone = entry->date.typeAndZone;
    return true;
  } catch (const std::exception& cause) {
    WithCause(WriteError(), cause).logShow(nullptr);
  }
  return false;
}

// ---- Reading ----

int VCatalogStreamV4::RewindStream() {
  // Gives 1, or 0 once the failure is logged; Search and Lookup turn the 0 into -1.
  try {
    stream->RewindStream(VBinaryStream::READ);
    // Version 0 has no header: its first line starts at byte 0.
    if (version != 0) stream->MoveCurFilePos(kCommonHeaderSize);
    return 1;
  } catch (const VaultUtilities::Error& error) {
    error.logShow(nullptr);
  } catch (const std::exception& error) {
    log_show(nullptr, kModule, kPlainError, std::string(error.what()));
  }
  return 0;
}

int VCatalogStreamV4::ReadEntry(VCatalogEntry* entry) {
  try {
    if (version == 0) {
      char line[kNameBufferSize];
      stream->ReadString(line, sizeof line);
      if (!ConvertOldTextEntry(entry, line)) throw ReadError();
      return 1;
    }
    std::uint16_t flags = 0;
    stream->ReadInt16(flags);
    entry->type = static_cast<std::uint8_t>((flags >> 12) & 3);
    // The last id and zone are handed in because a record omits them when they have not changed.
    ReadFixedPart(flags, *entry, lastId, lastZone);
    if (version == 2) entry->value4 = entry->value1;
    // Versions before 4 store no kind byte; their names are taken as kPacked.
    unsigned char kind = kPacked;
    if (version >= 4) stream->ReadByte(kind);
    unsigned char p = 0;
    stream->ReadByte(p);
    if (kind == kPacked) stream->ReadBytes(nameBuffer, 2);
    // The bytes before p are kept from the previous name. As p is at most 255, at least 257 bytes
    // of the buffer remain for the suffix.
    stream->ReadString(nameBuffer + p, kNameBufferSize - p);
    entry->name = VFileName(bufferText(nameBuffer, kind), kind);
    return 1;
  } catch (const std::exception& cause) {
    // A failure with the stream at its end counts as the end of the file, not as an error. The
    // inner catch lets a failing end test fall through to the error path.
    bool atEnd = false;
    try {
      atEnd = stream->AtEndOfStream() != 0;
    } catch (...) {
    }
    if (atEnd) {
      entry->Clear();
      return 0;
    }
    WithCause(ReadError(), cause).logShow(nullptr);
  }
  return -1;
}

int VCatalogStreamV4::ConvertOldTextEntry(VCatalogEntry* entry, const char* text) {
  const std::string line(text);
  // The date field comes in two widths. Text still standing at column 52 means the wider one,
  // which moves the rest by one: kind at 57, type at 59 and name at 61 instead of 56, 58 and 60.
  const std::size_t shift = line.size() > 52 && line[52] != ' ' ? 1 : 0;
  if (line.size() < 60 + shift) return 0;
  entry->value1 = VBigInt(static_cast<std::uint32_t>(column(line, 0, 9)), 0u);
  entry->value2 = VBigInt(static_cast<std::uint32_t>(column(line, 9, 9)), 0u);
  // The text form carries no third and fourth value.
  entry->value3 = VBigInt();
  entry->value4 = VBigInt();
  entry->id = static_cast<std::int32_t>(column(line, 18, 9));
  if (!dat_asc2iso(&entry->date, line.substr(27, 30).c_str())) return 0;
  const int kind = static_cast<int>(column(line, 56 + shift, 2));
  entry->type = static_cast<std::uint8_t>(column(line, 58 + shift, 2));
  std::string name = line.substr(60 + shift);
  // The line end belongs to the text form, not to the name.
  const std::size_t end = name.find_first_of("\r\n");
  if (end != std::string::npos) name.resize(end);
  entry->name = VFileName(name, kind);
  entry->name.Convert(kPacked);
  return 1;
}

int VCatalogStreamV4::Search(const char* text, int space, VCatalogEntry* entry) {
  // A text starts a new search from the first entry; null goes on from the current position with
  // the pattern kept from before.
  if (text) {
    if (!RewindStream()) return -1;
    pattern = VFileName(text, space);
    pattern.Convert(kPacked);
    // Dropped so that PatternIn cannot return a conversion of the previous pattern.
    patternConverted = VFileName();
  }
  for (;;) {
    if (stream->AtEndOfStream()) return 0;
    const int read = ReadEntry(entry);
    if (read <= 0) return stream->AtEndOfStream() ? 0 : -1;
    // Doubled backslashes are reduced in a copy used for matching; the entry handed back keeps its
    // name as stored.
    std::string copy = entry->name.GetPath();
    for (std::size_t at = copy.find("\\\\"); at != std::string::npos; at = copy.find("\\\\", at + 1)) {
      copy.erase(at, 1);
    }
    VFileName candidate(copy, entry->name.GetNameSpace());
    if (candidate.Matches(PatternIn(candidate.GetNameSpace()), 16)) return 1;
  }
}

VFileName& VCatalogStreamV4::PatternIn(int kind) {
  if (kind == pattern.GetNameSpace()) return pattern;
  // One conversion is cached, so a run of names of one kind converts the pattern once, and a
  // change of kind converts it again from `pattern`.
  if (kind != patternConverted.GetNameSpace() || patternConverted.IsEmpty()) {
    patternConverted = pattern;
    patternConverted.Convert(kind);
  }
  return patternConverted;
}

void VCatalogStreamV4::TakePending(VCatalogEntry* entry) {
  *entry = pending;
  // A drive keeps just its volume, with neutral id and date; a listed directory entry keeps just
  // its file part. `pending` itself is left as it was, so the caller must replace or clear it.
  if (driveListing) {
    if (entry->name.GetNameSpace() == 2) {
      entry->name = VFileName("", 2);
    } else {
      entry->name.Descriptorize();
      clearPart(entry->name, NAM_CODE_SERVERPART);
      clearPart(entry->name, NAM_CODE_DIRPART);
      clearPart(entry->name, NAM_CODE_FILEPART);
    }
    entry->id = 0;
    entry->date = isotime();
    entry->type = VCatalogEntry::TYPE_DRIVE;
  } else {
    clearPart(entry->name, NAM_CODE_SERVERPART);
    clearPart(entry->name, NAM_CODE_VOLUMEPART);
    clearPart(entry->name, NAM_CODE_DIRPART);
  }
}

int VCatalogStreamV4::Lookup(const char* text, int space, VCatalogEntry* entry) {
  if (text) {
    pending.Clear();
    directoryGiven = false;
    pattern = VFileName(text, space);
    pattern.Convert(kPacked);
    patternConverted = VFileName();
    if (pattern.SetPart(NAM_CODE_SERVERPART, "") < 1) return -1;
    // Without a file part the pattern is widened to any name and extension, and a directory in it
    // selects a directory listing.
    if (pattern.GetPart(NAM_CODE_FILEPART).empty()) {
      if (pattern.SetPart(NAM_CODE_NAME, "*") < 1 || pattern.SetPart(NAM_CODE_EXTENSION, "*") < 1) return -1;
      directoryGiven = !pattern.GetPart(NAM_CODE_DIRPART).empty();
    } else {
      directoryGiven = pattern.GetPart(NAM_CODE_VOLUMEPART).empty() && space == 2;
    }
    // With neither a volume nor a directory to look in, the answer is the list of drives.
    driveListing = pattern.GetPart(NAM_CODE_VOLUME).empty() && !directoryGiven;
    if (!RewindStream()) return -1;
  }
  VCatalogEntry t;
  while (!stream->AtEndOfStream()) {
    const int read = ReadEntry(&t);
    if (read < 0) return -1;
    if (read == 0) break;
    if (driveListing) {
      if (pending.name.IsEmpty()) {
        pending = t;
      } else if (t.name.IsEmpty() || t.name.CompareParts(NAM_CODE_VOLUME, pending.name) != 0) {
        TakePending(entry);
        pending = t;
        return 1;
      } else {
        addValues(pending, t);
      }
      continue;
    }
    VFileName& against = PatternIn(t.name.GetNameSpace());
    if (!t.name.IsEmpty() && t.name.CompareParts(NAM_CODE_FILEPART, against) != 0) continue;
    int c = 0;
    bool inTree = false;
    if (t.name.GetNameSpace() == 2 || t.name.CompareParts(NAM_CODE_VOLUMEPART, against) == 0) {
      c = t.name.CheckInSameDirectory(against);
      inTree = c >= 2 && !pending.name.IsEmpty() && t.name.IsInFileTree(pending.name);
    }
    // The first entry from a deeper directory stands in for the sub-directory itself: its name is
    // cut back to that level and its values start the sum.
    if (c >= 2 && !inTree) {
      t.type = VCatalogEntry::TYPE_DIRECTORY;
      t.date = isotime();
      t.id = 0;
      t.name.TruncateToDirectory(against, true);
    }
    if (!pending.name.IsEmpty()) {
      // An entry outside the open group closes it. The group is returned now, and the entry just
      // read waits in `pending` if it belongs to the listing, even when it is a plain file.
      if (!inTree) {
        TakePending(entry);
        if (c >= 1) {
          pending = t;
        } else {
          pending.Clear();
        }
        return 1;
      }
      addValues(pending, t);
    } else if (c >= 1) {
      if (t.type == VCatalogEntry::TYPE_DIRECTORY) {
        pending = t;
      } else if (t.type == VCatalogEntry::TYPE_FILE) {
        *entry = t;
        clearPart(entry->name, NAM_CODE_SERVERPART);
        clearPart(entry->name, NAM_CODE_VOLUMEPART);
        clearPart(entry->name, NAM_CODE_DIRPART);
        return 1;
      } else {
        addValues(pending, t);
      }
    }
  }
  // The group still open at the end of the file is reported too.
  if (!pending.name.IsEmpty()) {
    TakePending(entry);
    // Cleared so that the next call finds no open group and returns 0.
    pending.Clear();
    return 1;
  }
  return 0;
}

bool VCatalogStreamV4::ReadEntry(const char* text, int space, unsigned flags, bool first, VCatalogEntry& entry) {
  std::string given = text ? text : "";
  space = CheckSearchArguments(given, space, flags, first);
  int result = 0;
  try {
    if (first) listing = false;
    if (first && !(flags & kUniversalSearch)) {
      VFileName name(given, space);
      const bool noFile = name.GetPart(NAM_CODE_FILEPART).empty();
      if (space == 2) {
        const std::string drive = name.GetDrivePath();
        if (noFile && !drive.empty() && drive.back() != '/' && name.GetNbOfLevels() == 0) given += "*.*";
      }
      // noFile was taken before "*.*" was added, so such a pattern still lists. Later calls reuse
      // `listing` to stay on the same path.
      listing = noFile;
    }
    // Search and Lookup take a null text as the request to continue.
    const char* passed = first ? given.c_str() : nullptr;
    const int passedSpace = first ? space : 0;
    result = listing ? Lookup(passed, passedSpace, &entry) : Search(passed, passedSpace, &entry);
  } catch (const VaultUtilities::Error&) {
    throw;
  } catch (...) {
    // Any other exception ends in the same Error as a failed read, thrown below.
    result = -1;
  }
  if (result < 0) throw VaultUtilities::Error(kModule, kPlainError, std::string("error in VCatalogStreamV4::ReadEntry()"));
  return result == 1;
}
