/*
 * Creates, opens and closes catalog files and codes what both format versions share: the common
 * header and an entry's fixed part. Creation runs from either OpenNew through OpenNewFile to the
 * version class's WriteFileHeader. Reading starts in OpenExisting, which picks the class from the
 * header, hands it the stream and lets it read on from there. Opening reports failure as null or
 * false, while the header and fixed-part readers throw.
 */
#include "formats/catalog_stream.h"

#include <cstdio>
#include <exception>

#include "platform/coding.h"

#include "formats/catalog_stream_v4.h"
#include "formats/catalog_stream_v5.h"
#include "logging/log_show.h"

namespace {

// Thrown for a wrong second signature byte and for versions 0 and 1 under a signature. The header
// reader wraps it, so its callers see 4151 with this as the cause.
constexpr unsigned kInvalidOperation = 4352;
constexpr unsigned kReadError = 4151;
constexpr unsigned kWriteError = 4152;
constexpr unsigned kNameError = 4159;
constexpr unsigned kPlainError = 4099;

}  // namespace

VCatalogStream::VCatalogStream() = default;

VCatalogStream::~VCatalogStream() {
  try {
    stream.reset();
  } catch (const std::exception& error) {
    log_show(1, 4099, "Error in VCatalogStream::~VCatalogStream: %s", error.what());
  } catch (...) {
    log_show(nullptr, 1, 4099, std::string("Unknown error in VCatalogStream::~VCatalogStream"));
  }
}

std::string VCatalogStream::FileName() const { return stream ? stream->GetName() : std::string(); }

VaultUtilities::Error VCatalogStream::ReadError() const { return VaultUtilities::Error(kModule, kReadError, FileName()); }

VaultUtilities::Error VCatalogStream::WriteError() const {
  return VaultUtilities::Error(kModule, kWriteError, FileName());
}

VaultUtilities::Error VCatalogStream::WithCause(VaultUtilities::Error error, const std::exception& cause) {
  // An error of our own type is added as itself, which keeps its module, id and causes; other
  // exceptions go through the general overload.
  if (const auto* own = dynamic_cast<const VaultUtilities::Error*>(&cause)) {
    error.addChildError(*own);
  } else {
    error.addChildError(cause);
  }
  return error;
}

bool VCatalogStream::CloseStream() {
  try {
    // A catalog that was never opened has nothing to close and counts as success.
    if (stream) stream->Close();
    return true;
  } catch (const VaultUtilities::Error& error) {
    error.logShow(nullptr);
  } catch (const std::exception& error) {
    log_show(nullptr, kModule, kPlainError, std::string(error.what()));
  }
  return false;
}

// ---- Opening ----

bool VCatalogStream::OpenNewFile(const std::string& path) {
  try {
    stream.reset(new VBinaryStream);
    stream->Open(path.c_str(), VBinaryStream::WRITE);
    // Virtual, so the version class decides what follows the common header.
    WriteFileHeader();
    return true;
  } catch (const VaultUtilities::Error& error) {
    error.logShow(nullptr);
  } catch (...) {
  }
  try {
    // Drop the stream, so that a failed opening leaves the catalog without a file.
    stream.reset();
  } catch (...) {
  }
  return false;
}

bool VCatalogStream::OpenNew(const char* path) { return OpenNewFile(path ? path : ""); }

bool VCatalogStream::OpenNew(const char* directory, const char* name, unsigned number) {
  try {
    char fileName[32];
    std::snprintf(fileName, sizeof fileName, "%08ld.CAT", static_cast<long>(number));
    VFileName built(directory ? directory : "", -1);
    // Number 7 gives "00000007.CAT". A result below 1 from either SetPart becomes a name error,
    // which is logged below; the caller sees only false.
    if (built.SetPart(NAM_CODE_LASTDIR, name) < 1 || built.SetPart(NAM_CODE_FILEPART, fileName) < 1) {
      throw VaultUtilities::Error(kModule, kNameError, "%s, number %d", name ? name : "", static_cast<int>(number));
    }
    return OpenNewFile(built.GetPath());
  } catch (const VaultUtilities::Error& error) {
    error.logShow(nullptr);
  } catch (...) {
  }
  return false;
}

VCatalogStream* VCatalogStream::OpenExisting(const char* path) {
  std::unique_ptr<VBinaryStream> opened;
  std::unique_ptr<VCatalogStream> catalog;
  try {
    opened.reset(new VBinaryStream);
    opened->Open(path ? path : "", VBinaryStream::READ);
    const HDR header = ReadFileHeader(*opened);
    // Version 0, a file without the signature, also goes to the version-4 class.
    if (header.version < 5) {
      catalog.reset(new VCatalogStreamV4);
    } else {
      catalog.reset(new VCatalogStreamV5);
    }
    catalog->version = header.version;
    catalog->headerValue = header.headerValue;
    catalog->nameSpace = header.nameSpace;
    // The stream already stands behind the common header, so the virtual ReadFileHeader below
    // continues there. It needs the stream and the header fields set first.
    catalog->stream = std::move(opened);
    catalog->ReadFileHeader();
    return catalog.release();
  } catch (const VaultUtilities::Error& error) {
    error.logShow(nullptr);
  } catch (...) {
  }
  try {
    catalog.reset();
    opened.reset();
  } catch (...) {
  }
  return nullptr;
}

VCatalogStream::HDR VCatalogStream::ReadFileHeader(VBinaryStream& stream) {
  HDR header;
  try {
    unsigned char byte = 0;
    stream.ReadByte(byte);
    if (byte != 0xFA) {
      // Without the signature this byte belongs to the content. It goes back, and the default
      // header (version 0, name space 8) is returned.
      stream.UngetByte(byte);
      return header;
    }
    stream.ReadByte(byte);
    if (byte != 0xF0) throw VaultUtilities::Error(kModule, kInvalidOperation, stream.GetName());
    stream.ReadInt16(header.version);
    if (header.version == 0) throw VaultUtilities::Error(kModule, kInvalidOperation, stream.GetName());
    stream.ReadInt32(header.headerValue);
    if (header.version < 2) throw VaultUtilities::Error(kModule, kInvalidOperation, stream.GetName());
    stream.ReadByte(header.nameSpace);
  } catch (const std::exception& cause) {
    throw WithCause(VaultUtilities::Error(kModule, kReadError, stream.GetName()), cause);
  }
  return header;
}

void VCatalogStream::WriteFileCommonHeader() {
  try {
    std::string out;
    // Little-endian, so 0xF0FA is stored as FA F0, the order in which the reader checks the two
    // bytes.
    coding::append_le16(out, kSignature);
    coding::append_le16(out, version);
    coding::append_le32(out, headerValue);
    out.push_back(static_cast<char>(nameSpace));
    stream->WriteBytes(out.data(), static_cast<unsigned>(out.size()));
  } catch (const VaultUtilities::Error& cause) {
    VaultUtilities::Error error = WriteError();
    error.addChildError(cause);
    throw error;
  }
}

int VCatalogStream::CheckSearchArguments(std::string& pattern, int space, unsigned flags, bool first) const {
  // -1 stands for the catalog's own name space; after that 0, 1, 2, 4, 7 and 8 pass.
  if (space == -1) space = nameSpace;
  if (space < 0 || space > 8 || space == 3 || space == 5 || space == 6) {
    throw VaultUtilities::Error(kModule, kPlainError, std::string("Unsupported namespace"));
  }
  // Only the first call of a search looks at the pattern; later calls may pass anything here.
  if (first && (flags & kUniversalSearch)) {
    if (pattern != "*") {
      throw VaultUtilities::Error(kModule, kPlainError, "Unsupported universal search constant: " + pattern);
    }
    pattern = space == 2 ? "/./*" : "*:\\.\\*";
  }
  return space;
}

// ---- Fixed part ----

void VCatalogStream::ReadFixedPart(std::uint16_t flags, VCatalogEntry& entry, std::int32_t& lastId,
                                   std::uint16_t& lastZone) {
  VBigInt* values[] = {&entry.value1, &entry.value2, &entry.value3, &entry.value4};
  for (int i = 0; i < 4; ++i) {
    // Three bits per value, value1 lowest: flags 0x0350 give counts of 0, 2, 5 and 1 bytes.
    const int count = (flags >> (3 * i)) & 7;
    stream->ReadInt64(*values[i], count);
  }
  // An entry without bit 15 has the id of the one before it, so the caller must keep lastId and
  // lastZone from entry to entry.
  if (flags & 0x8000) stream->ReadInt32(lastId);
  entry.id = lastId;
  std::uint32_t packed = 0;
  stream->ReadInt32(packed);
  // The top bit announces a new zone word. Only its low 12 bits count: 0x103C gives offset 0x03C
  // and zone 0x103C again, while offset 0 clears the zone.
  if (packed & 0x80000000u) {
    std::uint16_t stored = 0;
    stream->ReadInt16(stored);
    const std::uint16_t offset = stored & 0x0FFF;
    lastZone = offset != 0 ? static_cast<std::uint16_t>(offset | 0x1000) : 0;
  }
  entry.date = isotime();
  entry.date.typeAndZone = lastZone;
  entry.date.minute = packed & 0x3F;
  entry.date.hour = (packed >> 6) & 0x1F;
  entry.date.day = (packed >> 11) & 0x1F;
  entry.date.month = (packed >> 16) & 0xF;
  // Eleven bits hold the year modulo 2048, so 2050 comes back as 2.
  entry.date.year = static_cast<std::int16_t>((packed >> 20) & 0x7FF);
}
