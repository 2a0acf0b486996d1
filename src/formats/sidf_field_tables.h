#pragma once
// The SIDF field tables as data: for each table its opening and closing FID,
// the name its reader reports, whether it carries the placeholder field, the
// fields its reader stores (FID, wire form, limit, member) and the order in
// which its writer sends them. One generic writer and reader walk them.

#include <cstddef>
#include <cstdint>

struct sidf;

enum class SidfWire : std::uint8_t {
  Number,    // unsigned 32-bit member
  Number16,  // unsigned 16-bit member
  Byte,
  Number64,
  Text,      // zero-terminated array of `capacity` bytes
  Date,      // isotime
  List16,    // array of 16-bit values, as many as the size gives
  HashText,  // the stream trailer's first string
  SecondText,
};

struct SidfField {
  std::uint32_t fid;
  SidfWire wire;
  std::uint16_t limit;
  std::uint16_t capacity;  // bytes of the member
  std::uint32_t offset;    // in the table's block
};

// When the writer sends a field.
enum class SidfWhen : std::uint8_t {
  Always,
  NonZero,         // only when the member is not 0 (or the text not empty)
  AllOnes,         // the number 0xFFFFFFFF, whatever the member
  Zero16,          // the 16-bit number 0
  ShortSequence,   // the stream header's sequence up to 0xFFFF, as 2 bytes
  LongSequence,    // the sequence from 0x10000
  FirstSequence,   // only in a stream's first header
  FirstNonEmpty,   // first header and a name
  BlockSizes,      // as many 16-bit values as block_map has bits
  NewNetWare,      // file-set version 0x50000 or more
  OldNetWare,      // file-set version below 0x50000
  NarrowWord,      // a 16-bit member under a FID implying one byte
};

struct SidfStep {
  std::uint32_t fid;
  SidfWhen when;
};

struct SidfTable {
  std::uint32_t fid;      // opening FID
  std::uint32_t closing;  // closing FID
  const char* name;       // argument of message 4169
  bool placeholder;
  void* (*block)(sidf& state);
  std::size_t blockSize;
  const SidfField* fields;
  std::size_t fieldCount;
  const SidfStep* steps;
  std::size_t stepCount;
};

// The tables of the generic coder by opening FID (the full paths have their
// own coder); null for any other FID.
const SidfTable* sidf_find_table(std::uint32_t fid);
// The reader's name of a table, also for the full paths; null when unknown.
const char* sidf_table_name(std::uint32_t fid);
const SidfField* sidf_find_field(const SidfTable& table, std::uint32_t fid);
