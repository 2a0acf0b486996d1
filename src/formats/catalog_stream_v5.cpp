#include "formats/catalog_stream_v5.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "foundation/checked_cast.h"
#include "foundation/name_engine_internal.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "storage_io/paged_file.h"

namespace {

constexpr unsigned kPlainError = 4099;
const char kIndex1Name[] = "CatDir1.tmp";
const char kIndex2Name[] = "CatDir2.tmp";

// The Exchange item kind by extension.
int itemKind(const std::string& extension) {
  static const struct {
    const char* extension;
    int kind;
  } kinds[] = {{"mbx", 3}, {"fld", 4}, {"msg", 5}, {"body", 6}, {"att", 7}, {"abody", 8}};
  for (const auto& k : kinds) {
    if (strcasecmp(extension.c_str(), k.extension) == 0) return k.kind;
  }
  return 9;
}

// The segment type of directory level j (from 1) of L for an item of `kind`;
// R: level 1 is "Recipients".
int segmentType(int kind, int j, int levels, bool recipients) {
  if (kind == 9) return 9;
  if (j == 1) return 4;
  if (j == 2) return recipients ? 3 : (kind == 3 ? 9 : 4);
  switch (kind) {
    case 3:
      return 9;
    case 5:
    case 6:
      return j == levels ? 9 : j == levels - 1 ? kind : 4;
    case 7:
    case 8:
      return j == levels ? kind : 4;
    default:
      return 4;
  }
}

// Names are scanned and compared eight bytes at a time, as little-endian
// words: the lowest byte of a word is the first of the text.
inline std::uint64_t WordAt(const char* at) { return coding::get_le64(at); }

// The high bit of each byte of `v` that is not zero, with whatever below
// it (no carry runs from one byte into the next).
inline std::uint64_t NonZeroBytes(std::uint64_t v) {
  constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
  return ((v & kLows) + kLows) | v;
}

// Whether a byte of `text` from `from` on is a ':', a '"' or a NUL (which
// would open a server or a run of components, or end the name), or with
// `slash` a backslash.
__attribute__((always_inline)) inline bool HasSpecialByte(const std::string& text, std::size_t from, bool slash) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = kOnes * 0x80;
  const char* const base = text.data();
  const std::size_t size = text.size();
  // The bytes that are none of those, by their high bits.
  const auto clean = [slash](std::uint64_t v) {
    const std::uint64_t others = NonZeroBytes(v) & NonZeroBytes(v ^ (kOnes * ':')) & NonZeroBytes(v ^ (kOnes * '"'));
    return slash ? others & NonZeroBytes(v ^ (kOnes * '\\')) : others;
  };
  std::uint64_t found = 0;
  std::size_t i = from;
  for (; i + 8 <= size; i += 8) found |= ~clean(WordAt(base + i)) & kHighs;
  if (i < size && size >= 8) {
    // The last word of the text, less the bytes before the range.
    found |= ~clean(WordAt(base + size - 8)) & kHighs & (~0ull << (8 * (8 - (size - i))));
  } else {
    for (; i < size; ++i) {
      const char c = base[i];
      if (c == ':' || c == '"' || c == '\0' || (slash && c == '\\')) return true;
    }
  }
  return found != 0;
}

// Sixteen bytes as one vector (SSE2 on x86-64, plain words elsewhere).
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

inline Bytes16 VectorAt(const char* at) {
  Bytes16 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Whether the first `n` bytes at `a` and `b` are the same.
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 16) {
    Bytes16 differ = VectorAt(a + n - 16) ^ VectorAt(b + n - 16);
    for (std::size_t i = 0; i + 16 < n; i += 16) differ |= VectorAt(a + i) ^ VectorAt(b + i);
    std::uint64_t halves[2];
    std::memcpy(halves, &differ, sizeof halves);
    return (halves[0] | halves[1]) == 0;
  }
  if (n >= 8) return ((WordAt(a) ^ WordAt(b)) | (WordAt(a + n - 8) ^ WordAt(b + n - 8))) == 0;
  return std::memcmp(a, b, n) == 0;
}

// Copies `n` bytes of a short text without a call.
inline void CopyBytes(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) coding::put_le64(to + i, WordAt(from + i));
    coding::put_le64(to + n - 8, WordAt(from + n - 8));
  } else if (n >= 4) {
    const std::uint32_t first = coding::get_le32(from), last = coding::get_le32(from + n - 4);
    coding::put_le32(to, first);
    coding::put_le32(to + n - 4, last);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// The file part of `text` that begins at `piece`, just past its last
// backslash: a trailing '.' is dropped when it is not the part's first character.
std::string_view FilePartFrom(const std::string& text, std::size_t piece) {
  std::size_t end = text.size();
  if (piece < end && text[end - 1] == '.' && end - 1 > piece) --end;
  return std::string_view(text.data() + piece, end - piece);
}

// A Win32 name of the common form "X:\" then levels and a file name, with
// no further ':' and no '"' (which would open a server or a run of
// components), no NUL: the engine would give it the volume "X" and, as its
// file part, what follows the last backslash, a trailing '.' dropped when
// it is not the part's first character. That part goes to `part`, with no
// parse; false for any other name.
bool PlainFileName(const std::string& text, std::string_view& part) {
  const std::size_t size = text.size();
  if (size < 3 || text[1] != ':' || text[2] != '\\') return false;
  const char letter = text[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
  if (HasSpecialByte(text, 3, false)) return false;
  part = FilePartFrom(text, text.rfind('\\') + 1);
  return true;
}

// A view of `text` without its last `last` bytes (all of it when shorter).
std::string_view Before(const std::string& text, std::size_t last) {
  return std::string_view(text.data(), last <= text.size() ? text.size() - last : text.size());
}

// The length of the common leading part of `a` and `b`.
__attribute__((always_inline)) inline std::size_t CommonChars(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  // A word at a time: the first differing byte is the lowest set byte of their difference.
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t differ = WordAt(a.data() + i) ^ WordAt(b.data() + i);
    if (differ != 0) return i + __builtin_ctzll(differ) / 8;
  }
  if (i < n && n >= 8) {
    // The last word of the shorter, whose bytes before i are known to agree.
    const std::uint64_t differ = WordAt(a.data() + n - 8) ^ WordAt(b.data() + n - 8);
    return differ == 0 ? n : n - 8 + __builtin_ctzll(differ) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// A name that neither reads plainly nor parses into the writer's room (an
// Exchange path, or a name whose own parse reports it): its directory
// levels typed for an Exchange path in `typed`, its file part in
// `slowName`. Gives the name space to store and the views of the stored
// name, the stored directory and the given name's directory.
int SlowName(VFileName& given, std::unique_ptr<VFileName>& typed, std::string& slowName, std::string_view& storedName,
             std::string_view& storedDirectory, std::string_view& givenDirectory) {
  std::vector<std::unique_ptr<int>> types;
  VCatalogStreamV5::GetSegmentTypes(given, types);
  typed.reset();
  if (!types.empty()) {
    typed.reset(new VFileName(given));
    const char separator = typed->GetPathSeparator();
    std::string directory;
    // Each level ends with its separator: without one the engine takes the last for a file name.
    for (std::size_t i = 0; i < types.size(); ++i) {
      directory += static_cast<char>(*types[i]);
      directory += typed->GetPathPart(static_cast<int>(i + 1), false);
      directory += separator;
    }
    typed->SetPart(NAM_CODE_DIRPART, directory.c_str(), true);
  }
  VFileName& copy = typed ? *typed : given;
  slowName = copy.GetPart(NAM_CODE_FILEPART);
  storedName = slowName;
  storedDirectory = Before(copy.GetPath(), slowName.size());
  givenDirectory = typed ? Before(given.GetPath(), given.GetPart(NAM_CODE_FILEPART).size()) : storedDirectory;
  return copy.GetNameSpace();
}

}  // namespace

VCatalogStreamV5::VCatalogStreamV5() = default;

VCatalogStreamV5::~VCatalogStreamV5() = default;

void VCatalogStreamV5::WriteFileHeader() {
  version = 5;
  WriteFileCommonHeader();
  try {
    std::string out;
    coding::append_le32(out, CHECKED_CAST(std::uint32_t, indexOffset));
    coding::append_le32(out, CHECKED_CAST(std::uint32_t, indexOffset2));
    stream->WriteBytes(out.data(), static_cast<unsigned>(out.size()));
  } catch (const std::exception& cause) {
    throw WithCause(WriteError(), cause);
  }
  writePosition = kHeaderSize;
  writing = true;
}

void VCatalogStreamV5::ReadFileHeader() {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  try {
    stream->ReadInt32(first);
    stream->ReadInt32(second);
  } catch (const std::exception& cause) {
    throw WithCause(ReadError(), cause);
  }
  indexOffset = first;
  indexOffset2 = second;
}

std::uint16_t VCatalogStreamV5::CountCommonChars(std::string_view previous, std::string_view current) {
  return CHECKED_CAST(std::uint16_t, CommonChars(previous, current));
}

void VCatalogStreamV5::GetSegmentTypes(VFileName& name, std::vector<std::unique_ptr<int>>& types) {
  if (strcasecmp(name.GetPart(NAM_CODE_VOLUMEPART).c_str(), "$EXCHMAPI$") != 0) return;
  const int kind = itemKind(name.GetPart(NAM_CODE_EXTENSION));
  const int levels = name.GetNbOfLevels();
  const bool recipients = name.GetPathPart(1, false) == "Recipients";
  for (int j = 1; j <= levels; ++j) types.emplace_back(new int(segmentType(kind, j, levels, recipients)));
}

bool VCatalogStreamV5::ParsedPlainly(const VFileName& name) {
  // As the name's own parse reads it: up to its first NUL.
  const char* text = name.c_str();
  const int space = name.GetNameSpace();
  try {
    if (!nam_detail::parseQuiet(writeParts, text, space)) return false;
  } catch (const std::out_of_range&) {
    return false;  // too long for the engine's offsets: the name's own parse says so
  }
  nam_getpart(volumePart, NAM_CODE_VOLUMEPART, text, writeParts, space);
  if (strcasecmp(volumePart.c_str(), "$EXCHMAPI$") == 0) return false;
  nam_getpart(fileName, NAM_CODE_FILEPART, text, writeParts, space);
  return true;
}

int VCatalogStreamV5::NameParts(VFileName& given, std::string_view& storedName, std::string_view& storedDirectory,
                                std::string_view& givenDirectory, bool& plain) {
  // Most names are parsed into the writer's own room; only Exchange paths
  // need a typed copy, and a name that does not parse is left to its own
  // parse, which reports it.
  const std::string& text = given.GetPath();
  const int kind = given.GetNameSpace();
  std::string_view plainPart;
  plain = kind == 8 && PlainFileName(text, plainPart);
  if (plain || ParsedPlainly(given)) {
    storedName = plain ? plainPart : std::string_view(fileName);
    storedDirectory = givenDirectory = Before(text, storedName.size());
    return kind;
  }
  return SlowName(given, typedName, slowName, storedName, storedDirectory, givenDirectory);
}

inline bool VCatalogStreamV5::RunName(const std::string& text, std::string_view& part, std::size_t& common) const {
  const std::size_t from = currentDirectory.size();
  const std::size_t size = text.size();
  // A trailing '.' would be dropped from the file part, and the directory taken to differ.
  if (size <= from || text[size - 1] == '.' || !SameBytes(text.data(), currentDirectory.data(), from)) return false;
  part = std::string_view(text.data() + from, size - from);
  common = CommonChars(std::string_view(previousName.data(), previousLength), part);
  // Bytes shared with a plain name before were looked at with it.
  return !HasSpecialByte(text, previousPlain ? from + common : from, true);
}

void VCatalogStreamV5::StartIndex() {
  index1.Close();
  index2.Close();
  currentDirectory.clear();
  previousLength = 0;
  lastId = 0;
  lastZone = 0;
  runEntries = 0;
  runCount = 0;
  runOpen = false;
  plainRun = false;
  previousPlain = false;
  VFileName place(stream->GetName());
  for (const char* file : {kIndex1Name, kIndex2Name}) {
    place.SetPart(NAM_CODE_FILEPART, file, true);
    (file == kIndex1Name ? static_cast<VCatDirIndx&>(index1) : index2).Open(place.c_str(), VBinaryStream::WRITE);
  }
}

void VCatalogStreamV5::StartRun(std::string_view storedDirectory, std::string_view givenDirectory, bool plain,
                                std::uint32_t position) {
  EndRun();
  index1.entry.next = 0xFFFFFFFFu;
  index1.entry.path.assign(storedDirectory.data(), storedDirectory.size());
  index1.entry.position = position;
  index1.AddEntry();
  runOpen = true;
  runEntries = 0;
  currentDirectory.assign(givenDirectory.data(), givenDirectory.size());
  plainRun = plain && !currentDirectory.empty() && currentDirectory.back() == '\\';
  ++runCount;
}

void VCatalogStreamV5::EndRun() {
  if (!runOpen) return;
  index1.WriteInt32(runEntries);
  runOpen = false;
}

bool VCatalogStreamV5::WriteEntry(VCatalogEntry* entry) {
  try {
    if (!stream) throw WriteError();
    const std::uint64_t position = writePosition;
    if (position == kHeaderSize) StartIndex();

    // Views of the names' texts: an entry makes no copies of its directory.
    const std::string& text = entry->name.GetPath();
    int kind = entry->name.GetNameSpace();
    std::string_view storedName;
    std::string_view storedDirectory;
    std::string_view givenDirectory;
    bool plain = true;
    bool newRun = false;
    // The leading bytes the stored name shares with the one before.
    std::size_t common = 0;
    // Most names are plain names in the plain directory of the name before.
    if (!(kind == 8 && plainRun && RunName(text, storedName, common))) {
      kind = NameParts(entry->name, storedName, storedDirectory, givenDirectory, plain);
      newRun = !runOpen || givenDirectory != currentDirectory;
      common = newRun ? 0 : CommonChars(std::string_view(previousName.data(), previousLength), storedName);
    }

    std::uint16_t flags = 0;
    if (entry->type == VCatalogEntry::TYPE_DIRECTORY) entry->type = VCatalogEntry::TYPE_DIRECTORY_V5;
    if (entry->type == VCatalogEntry::TYPE_DIRECTORY_V5) {
      flags |= 0x1000;
    } else if (entry->type != VCatalogEntry::TYPE_FILE) {
      throw VaultUtilities::Error(kModule, kPlainError, std::string("unsupported entry type"));
    }
    // The fixed part (at most 2 + 28 + 4 + 4 + 2 + 1 + 2 bytes), the name and its NUL.
    const std::size_t most = 2 + kValuesBytes + 13 + storedName.size() + 1;
    // Encoded in place in the stream's gathered bytes where it has them.
    unsigned char* const room = stream->WriteRoom(CHECKED_CAST(unsigned, most));
    if (!room && entryBytes.size() < most) entryBytes.resize(most);
    auto* const out = room ? room : reinterpret_cast<unsigned char*>(&entryBytes[0]);
    std::uint16_t counts = 0;
    unsigned char* at = PutValues(out + 2, *entry, counts);
    // A 3-bit byte count holds at most seven bytes.
    if (!at) throw VaultUtilities::Error(kModule, kPlainError, std::string("value too large"));

    std::uint32_t packed = PackDate(entry->date);
    if (newRun) {
      flags |= 0x8000;
      packed |= 0x80000000u;
    }
    flags |= counts;
    if (entry->id != lastId) flags |= 0x8000;
    if (entry->date.typeAndZone != lastZone) packed |= 0x80000000u;

    coding::put_le16(out, flags);
    if (flags & 0x8000) {
      coding::put_le32(at, static_cast<std::uint32_t>(entry->id));
      at += 4;
    }
    coding::put_le32(at, packed);
    at += 4;
    if (packed & 0x80000000u) {
      coding::put_le16(at, entry->date.typeAndZone);
      at += 2;
    }
    *at++ = CHECKED_CAST(std::uint8_t, kind);
    coding::put_le16(at, CHECKED_CAST(std::uint16_t, common));
    at += 2;
    const std::size_t rest = storedName.size() - common;
    CopyBytes(reinterpret_cast<char*>(at), storedName.data() + common, rest);
    at += rest;
    *at++ = '\0';
    const auto length = static_cast<std::size_t>(at - out);
    // The catalog's offsets are 32 bits.
    CHECKED_CAST(std::uint32_t, position + length);

    if (newRun) StartRun(storedDirectory, givenDirectory, plain, static_cast<std::uint32_t>(position));
    if (room) {
      stream->CommitWrite(static_cast<unsigned>(length));
    } else {
      stream->WriteBytes(out, static_cast<unsigned>(length));
    }
    writePosition += length;
    if (flags & 0x8000) lastId = entry->id;
    if (packed & 0x80000000u) lastZone = entry->date.typeAndZone;
    // The bytes shared with the name before are in place.
    if (storedName.size() > previousName.size()) previousName.resize(storedName.size());
    CopyBytes(&previousName[common], storedName.data() + common, rest);
    previousLength = storedName.size();
    previousPlain = plain;
    ++runEntries;
    return true;
  } catch (const std::exception& cause) {
    WithCause(WriteError(), cause).logShow(nullptr);
  }
  return false;
}
