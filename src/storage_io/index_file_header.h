#pragma once
// IndexFileHeader: the 100-byte header at the start of an index file's
// 512-byte first block. On disk, little-endian and unaligned:
//   0 signature (4) 0xADDEDBEE, bytes EE DB DE AD
//   4 header size (4) 100
//   8 version (1) 9 when written; readers accept every value below 10
//   9 data CRC (4) CRC register over every byte after the first block
//  13 commit flag (1), 14 reserved (1)
//  15 file name (40) zero-terminated name and extension, at most 39 characters
//  55 task identification area (45) starting with the zero-terminated task id
// The image is kept as fields and packed field by field.

#include <cstdint>
#include <string>

struct IndexFileHeader {
  static constexpr std::uint32_t SIGNATURE = 0xADDEDBEEu;
  static constexpr std::uint8_t LATEST_VERSION = 9;
  static constexpr std::uint32_t ROUNDED_SIZE = 512;  // the first block
  static constexpr std::uint32_t SIZE = 100;
  static constexpr std::uint32_t FILE_NAME_SIZE = 40;
  static constexpr std::uint32_t TASK_AREA_SIZE = 45;
  static constexpr std::uint32_t CRC_OFFSET = 9;
  static constexpr std::uint32_t FILE_NAME_OFFSET = 15;
  static constexpr std::uint32_t TASK_AREA_OFFSET = 55;

  // All 100 bytes zero.
  IndexFileHeader();
  IndexFileHeader(const IndexFileHeader&) = default;
  IndexFileHeader& operator=(const IndexFileHeader&) = default;

  // Packs into / unpacks from 100 bytes.
  void encode(unsigned char* out) const;
  static IndexFileHeader decode(const unsigned char* in);

  // The zero-terminated texts of their areas (an unterminated area whole).
  std::string getFileName() const;
  std::string getTaskIdentification() const;
  // Store the text with its terminator (the name's area zero behind it,
  // the task area's other bytes kept); false when it does not fit.
  bool setFileName(const std::string& name);
  bool setTaskIdentification(const std::string& id);

  std::uint32_t signature;
  std::uint32_t headerSize;
  std::uint8_t version;
  std::uint32_t dataCrc;
  std::uint8_t commitFlag;
  std::uint8_t reserved;
  char fileName[FILE_NAME_SIZE];
  char taskArea[TASK_AREA_SIZE];
};
