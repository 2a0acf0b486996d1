/*
 * Lays out storage for the values of one agent session; no encoding, version check or validation
 * happens here, so those fall to the code that fills or reads a field. Numbers, flags and
 * characters start at zero, so a field that nobody has set reads as zero or as an empty text.
 * Members marked with a version travel only for the versions named, yet they take up space for all
 * of them. Texts sit in fixed arrays, so a writer must keep within each bound and leave room for
 * the closing zero.
 */
#pragma once
// The session values that agents read and write one field at a time through
// the field table: one member per field id, shaped as it travels.

#include <cstdint>

#include "formats/full_pth.h"
#include "foundation/big_int.h"
#include "foundation/iso_time.h"

// Open parameters of a file, also field 0x808004.
struct openparms {
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
  isotime time1;
  char name[64] = {};
  unsigned char flag1 = 0;
  std::uint32_t value4 = 0;
  std::uint32_t value5 = 0;
  char text1[32] = {};
  char text2[32] = {};
  std::uint32_t value6 = 0;
  char text3[32] = {};
  std::uint32_t value7 = 0;
  char text4[32] = {};
  std::uint32_t value8 = 0;
  char text5[32] = {};
  char text6[32] = {};
  char text7[8] = {};
  std::uint32_t value9 = 0;
  char text8[32] = {};
  char text9[128] = {};
  // From version 3.
  std::uint32_t more[11] = {};
  isotime time2;
  unsigned char flag2 = 0;
  char text10[13] = {};
  char text11[33] = {};
};

// The groups are held by value, so copying a session copies all of it, the 32,000-byte text of
// field808009 included. Pass it by reference and think twice before putting one on a small thread
// stack.
struct agent_session {
  std::uint16_t field12 = 0;
  std::uint32_t field13[12] = {};
  std::uint16_t field14 = 0;
  std::uint32_t field15[12] = {};
  full_pth field16;

  struct Times {
    std::uint32_t words[6] = {};
    isotime first;
    isotime second;
  } field19;

  // The 16-bit values follow the set bits of the mask; a zero ends them.
  struct Attributes {
    std::uint16_t value1 = 0;
    std::uint16_t value2 = 0;
    // Kept as 32 bits whatever the version; where it travels as 16 bits, only values up to 65,535
    // survive the trip.
    std::uint32_t value3 = 0;  // 16 bits below version 3
    std::uint32_t value4 = 0;
    unsigned char flag = 0;
    std::uint32_t value5 = 0;
    std::uint16_t value6 = 0;
    std::uint32_t mask = 0;
    std::uint32_t value7 = 0;
    std::uint32_t value8 = 0;
    std::uint32_t value9 = 0;  // below version 3
    char text[256] = {};
    VBigInt size;
    // One slot for each bit the 32-bit mask can hold. With every bit set the array is full and has
    // no slot left for the closing zero, so a reader must also stop at 32.
    std::uint16_t values[32] = {};
  } field29;

  std::uint32_t field30[2] = {};

  struct Job {
    std::uint32_t value1 = 0;
    isotime time1;
    std::int32_t value2 = 0;
    std::int32_t value3 = 0;  // above version 2200
    std::uint16_t value4 = 0;
    std::uint16_t value5 = 0;
    isotime time2;
    isotime time3;
    isotime time4;
    std::int32_t value6 = 0;
    std::uint32_t value7 = 0;
    std::uint32_t value8 = 0;
    std::uint16_t value9 = 0;
    unsigned char flag = 0;
    // Three separate texts with a bound of 256 bytes each; an overlong first text would run into
    // the second.
    char texts[3][256] = {};  // from version 2200
  } field8100;

  struct Stamp {
    isotime time;
    unsigned char flag = 0;
    std::uint32_t value = 0;
  } field8300;

  struct Span {
    isotime times[3];
    unsigned char flag = 0;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
  } field8400;

  struct Retention {
    std::uint32_t value1 = 0;
    isotime times[3];
    std::uint32_t value2 = 0;
    std::uint32_t value3 = 0;  // from version 4
    char bytes[14] = {};
  } field8500;

  struct Device {
    std::uint16_t value1 = 0;
    std::uint32_t value2 = 0;
    std::uint32_t value3 = 0;
    std::uint32_t value4 = 0;
    std::uint16_t value5 = 0;
    isotime time1;
    isotime time2;
    char text1[64] = {};
    std::uint16_t value6 = 0;
    char text2[64] = {};
    std::uint32_t value7 = 0;
    std::uint32_t value8 = 0;
    unsigned char flag = 0;
    std::uint32_t value9 = 0;
    std::uint16_t value10 = 0;
    isotime time3;
    char text3[32] = {};
    char text4[32] = {};
  } field808000;

  isotime field808003;
  openparms field808004;

  struct Description {
    std::uint32_t values[4] = {};
    isotime time;
    char text1[64] = {};
    std::uint32_t value5 = 0;
    char text2[32000] = {};
    std::uint32_t value6 = 0;
    char text3[32] = {};
    std::uint32_t value7 = 0;
    char text4[32] = {};
    std::uint32_t value8 = 0;
    char text5[32] = {};
    char text6[32] = {};
    char text7[8] = {};
  } field808009;
};
