#include "formats/catalog_stream_v5.h"

#include <exception>
#include <string_view>
#include <strings.h>

#include "foundation/checked_cast.h"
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

std::uint16_t VCatalogStreamV5::CountCommonChars(const std::string& previous, const std::string& current) {
  std::size_t i = 0;
  while (i < previous.size() && i < current.size() && previous[i] == current[i]) ++i;
  return CHECKED_CAST(std::uint16_t, i);
}

void VCatalogStreamV5::GetSegmentTypes(VFileName& name, std::vector<std::unique_ptr<int>>& types) {
  if (strcasecmp(name.GetPart(NAM_CODE_VOLUMEPART).c_str(), "$EXCHMAPI$") != 0) return;
  const int kind = itemKind(name.GetPart(NAM_CODE_EXTENSION));
  const int levels = name.GetNbOfLevels();
  const bool recipients = name.GetPathPart(1, false) == "Recipients";
  for (int j = 1; j <= levels; ++j) types.emplace_back(new int(segmentType(kind, j, levels, recipients)));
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
    if (position == kHeaderSize) {
      index1.Close();
      index2.Close();
      currentDirectory.clear();
      previousName.clear();
      lastId = 0;
      lastZone = 0;
      runEntries = 0;
      runCount = 0;
      runOpen = false;
      VFileName place(stream->GetName());
      for (const char* file : {kIndex1Name, kIndex2Name}) {
        place.SetPart(NAM_CODE_FILEPART, file, true);
        (file == kIndex1Name ? static_cast<VCatDirIndx&>(index1) : index2).Open(place.c_str(), VBinaryStream::WRITE);
      }
    }

    // The name is parsed once; only Exchange paths need a typed copy.
    VFileName& given = entry->name;
    std::vector<std::unique_ptr<int>> types;
    GetSegmentTypes(given, types);
    std::unique_ptr<VFileName> typed;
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

    std::uint16_t flags = 0;
    if (entry->type == VCatalogEntry::TYPE_DIRECTORY) entry->type = VCatalogEntry::TYPE_DIRECTORY_V5;
    if (entry->type == VCatalogEntry::TYPE_DIRECTORY_V5) {
      flags |= 0x1000;
    } else if (entry->type != VCatalogEntry::TYPE_FILE) {
      throw VaultUtilities::Error(kModule, kPlainError, std::string("unsupported entry type"));
    }
    // A 3-bit byte count holds at most seven bytes.
    if (!ValuesStorable(*entry)) throw VaultUtilities::Error(kModule, kPlainError, std::string("value too large"));

    const std::string storedName = copy.GetPart(NAM_CODE_FILEPART);
    // Views of the names' texts: an entry makes no copies of its directory.
    auto before = [](const std::string& text, std::size_t last) {
      return std::string_view(text.data(), last <= text.size() ? text.size() - last : text.size());
    };
    const std::string_view storedDirectory = before(copy.GetPath(), storedName.size());
    const std::string_view givenDirectory =
        typed ? before(given.GetPath(), given.GetPart(NAM_CODE_FILEPART).size()) : storedDirectory;

    std::uint32_t packed = PackDate(entry->date);
    const bool newRun = !runOpen || givenDirectory != currentDirectory;
    static const std::string kNoName;
    const std::string& previous = newRun ? kNoName : previousName;
    if (newRun) {
      flags |= 0x8000;
      packed |= 0x80000000u;
    }
    flags |= ValueCountBits(*entry);
    if (entry->id != lastId) flags |= 0x8000;
    if (entry->date.typeAndZone != lastZone) packed |= 0x80000000u;

    std::string& out = entryBytes;
    out.clear();
    coding::append_le16(out, flags);
    AppendValues(out, *entry);
    if (flags & 0x8000) coding::append_le32(out, static_cast<std::uint32_t>(entry->id));
    coding::append_le32(out, packed);
    if (packed & 0x80000000u) coding::append_le16(out, entry->date.typeAndZone);
    out.push_back(static_cast<char>(CHECKED_CAST(std::uint8_t, copy.GetNameSpace())));
    const std::uint16_t p = CountCommonChars(previous, storedName);
    coding::append_le16(out, p);
    out.append(storedName, p, std::string::npos);
    out.push_back('\0');
    const std::uint32_t runPosition = CHECKED_CAST(std::uint32_t, position);
    CHECKED_CAST(std::uint32_t, position + out.size());

    if (newRun) {
      EndRun();
      index1.entry.next = 0xFFFFFFFFu;
      index1.entry.path.assign(storedDirectory.data(), storedDirectory.size());
      index1.entry.position = runPosition;
      index1.AddEntry();
      runOpen = true;
      runEntries = 0;
      currentDirectory.assign(givenDirectory.data(), givenDirectory.size());
      ++runCount;
    }
    stream->WriteBytes(out.data(), static_cast<unsigned>(out.size()));
    writePosition += out.size();
    if (flags & 0x8000) lastId = entry->id;
    if (packed & 0x80000000u) lastZone = entry->date.typeAndZone;
    previousName = storedName;
    ++runEntries;
    return true;
  } catch (const std::exception& cause) {
    WithCause(WriteError(), cause).logShow(nullptr);
  }
  return false;
}
