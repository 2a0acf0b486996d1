/*
 * Converts the index file header between its fields and its packed image, and reads and writes the
 * two text areas inside it. encode and decode mirror each other offset by offset, so a layout
 * change has to be made in both. Neither looks at the signature, size or version it carries.
 */
#include "storage_io/index_file_header.h"

#include <cstring>

#include "platform/coding.h"

namespace {

// strnlen stops at size, so an area without a terminator gives size characters instead of a read
// past its end.
std::string terminated(const char* area, std::size_t size) { return std::string(area, strnlen(area, size)); }

bool store(char* area, std::size_t size, const std::string& text) {
  // The terminator has to fit too: a 40-byte area takes 39 characters. A refused text leaves the
  // area untouched.
  if (text.size() + 1 > size) return false;
  std::memset(area, 0, size);
  std::memcpy(area, text.data(), text.size());
  return true;
}

}  // namespace

IndexFileHeader::IndexFileHeader()
    : signature(0), headerSize(0), version(0), dataCrc(0), commitFlag(0), reserved(0), fileName(), taskArea() {}

void IndexFileHeader::encode(unsigned char* out) const {
  coding::put_le32(out, signature);
  coding::put_le32(out + 4, headerSize);
  out[8] = version;
  // The CRC follows the one-byte version directly at offset 9, where a compiler would normally pad
  // the struct, so copying the struct whole would not give this image.
  coding::put_le32(out + CRC_OFFSET, dataCrc);
  out[13] = commitFlag;
  out[14] = reserved;
  std::memcpy(out + FILE_NAME_OFFSET, fileName, FILE_NAME_SIZE);
  std::memcpy(out + TASK_AREA_OFFSET, taskArea, TASK_AREA_SIZE);
}

IndexFileHeader IndexFileHeader::decode(const unsigned char* in) {
  IndexFileHeader header;
  header.signature = coding::get_le32(in);
  header.headerSize = coding::get_le32(in + 4);
  header.version = in[8];
  header.dataCrc = coding::get_le32(in + CRC_OFFSET);
  header.commitFlag = in[13];
  header.reserved = in[14];
  std::memcpy(header.fileName, in + FILE_NAME_OFFSET, FILE_NAME_SIZE);
  std::memcpy(header.taskArea, in + TASK_AREA_OFFSET, TASK_AREA_SIZE);
  return header;
}

std::string IndexFileHeader::getFileName() const { return terminated(fileName, FILE_NAME_SIZE); }

std::string IndexFileHeader::getTaskIdentification() const { return terminated(taskArea, TASK_AREA_SIZE); }

bool IndexFileHeader::setFileName(const std::string& name) { return store(fileName, FILE_NAME_SIZE, name); }

// The rest of the area belongs to the header's user and stays.
bool IndexFileHeader::setTaskIdentification(const std::string& id) {
  if (id.size() + 1 > TASK_AREA_SIZE) return false;
  std::memcpy(taskArea, id.c_str(), id.size() + 1);
  return true;
}
