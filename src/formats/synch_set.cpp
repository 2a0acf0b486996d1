#include "formats/synch_set.h"

#include <stdexcept>

#include "foundation/coding.h"
#include "foundation/error.h"
#include "foundation/path_helpers.h"
#include "storage_io/binary_stream.h"
#include "storage_io/file_base.h"
#include "storage_io/index_file_header.h"

const char* const VSynchSet::MAIN_FILE_NAME = "synch.dat";
const char* const VSynchSet::MIRROR_FILE_NAME = "synch.mir";

namespace {

constexpr std::uint16_t kOldSignature = 0xF3FA;

}  // namespace

bool VSynchSet::olderFileFormat(const std::string& directory) {
  std::string location = directory;
  AddTrailingSlash(location);
  for (const char* name : {MAIN_FILE_NAME, MIRROR_FILE_NAME}) {
    const std::string path = location + name;
    if (!FileBase::exists(path)) continue;
    VBinaryStream stream;
    stream.Open(path.c_str(), VBinaryStream::READ);
    unsigned char bytes[4];
    if (stream.ReadRawData(bytes, sizeof(bytes)) != sizeof(bytes)) {
      throw std::runtime_error(VaultUtilities::formatMessage("Could not read signature, file '%s'", path.c_str()));
    }
    const std::uint32_t signature = coding::get_le32(bytes);
    if (signature == IndexFileHeader::SIGNATURE) return false;
    if ((signature & 0xFFFF) == kOldSignature) return true;
    throw std::runtime_error(
        VaultUtilities::formatMessage("Unexpected file signature %08x, file '%s'", signature, path.c_str()));
  }
  return false;
}
