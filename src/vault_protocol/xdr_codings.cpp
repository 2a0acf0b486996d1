/*
 * Implements the basic codings that records are built from. Numbers of 16 bits and more, flags and
 * counts go through putWord and getWord, which fix the byte order in one place; strings and byte
 * blocks are a length word and raw bytes. Composite types such as isotime and VFileName are
 * sequences of these calls, so encoder and decoder must keep the same order.
 */
#include "vault_protocol/xdr_codings.h"

#include "platform/coding.h"

namespace DIVA {
namespace RPCXDR {

namespace {

void putWord(XDRWriter& writer, std::uint32_t value) {
  char bytes[4];
  coding::put_be32(bytes, value);
  writer.putChar(bytes, 4);
}

std::uint32_t getWord(XDRReader& reader) {
  char bytes[4];
  reader.getChar(bytes, 4);
  return coding::get_be32(bytes);
}

void putBytes(XDRWriter& writer, const char* bytes, std::size_t count) {
  // Narrowed before the first write, so a size the checked cast refuses leaves no partial block in
  // the stream.
  const std::uint32_t length = CHECKED_CAST(std::uint32_t, count);
  putWord(writer, length);
  writer.putChar(bytes, length);
}

[[noreturn]] void tooManyBytes() { throw std::runtime_error("Too many bytes for xdr"); }

}  // namespace

void encode(XDRWriter& writer, std::uint32_t value) { putWord(writer, value); }
void encode(XDRWriter& writer, std::int32_t value) { putWord(writer, static_cast<std::uint32_t>(value)); }
void decode(XDRReader& reader, std::uint32_t& value) { value = getWord(reader); }
void decode(XDRReader& reader, std::int32_t& value) { value = static_cast<std::int32_t>(getWord(reader)); }

void encode(XDRWriter& writer, std::uint16_t value) { putWord(writer, value); }
void encode(XDRWriter& writer, std::int16_t value) {
  // Widening through int32_t copies the sign into the upper half: -2 goes out as 0xFFFFFFFE, and
  // the decoder's low 16 bits, 0xFFFE, give -2 again.
  putWord(writer, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
}
void decode(XDRReader& reader, std::uint16_t& value) { value = static_cast<std::uint16_t>(getWord(reader)); }
void decode(XDRReader& reader, std::int16_t& value) { value = static_cast<std::int16_t>(getWord(reader) & 0xFFFFu); }

void encode(XDRWriter& writer, bool value) { putWord(writer, value ? 1 : 0); }
void decode(XDRReader& reader, bool& value) { value = getWord(reader) != 0; }

void encode(XDRWriter& writer, std::uint8_t value) {
  const char byte = static_cast<char>(value);
  writer.putChar(&byte, 1);
}
void decode(XDRReader& reader, std::uint8_t& value) {
  char byte;
  reader.getChar(&byte, 1);
  value = static_cast<std::uint8_t>(byte);
}

void encode(XDRWriter& writer, const std::string& value) { putBytes(writer, value.data(), value.size()); }
void decode(XDRReader& reader, std::string& value) {
  const std::uint32_t length = getWord(reader);
  reader.getString(value, length);  // checks before it allocates
}

void encode(XDRWriter& writer, const std::vector<char>& value) {
  // Tested before the length word is written, so a refused block adds nothing to the stream.
  if (value.size() > kMaxByteBlock) tooManyBytes();
  putBytes(writer, value.data(), value.size());
}
void decode(XDRReader& reader, std::vector<char>& value) {
  const std::uint32_t count = getWord(reader);
  if (count > kMaxByteBlock) tooManyBytes();
  // Must come before the resize: a count within the block limit can still exceed the bytes
  // received, and the destination is then left as it was.
  reader.checkOverflow(count);
  value.resize(count);
  reader.getChar(value.data(), count);
}

void encode(XDRWriter& writer, const VBigInt& value) {
  putWord(writer, value.LoBits());
  putWord(writer, value.HiBits());
}
void decode(XDRReader& reader, VBigInt& value) {
  // Two statements on purpose: as arguments of one constructor call the reads would have no fixed
  // order, and the halves could be swapped.
  const std::uint32_t low = getWord(reader);
  const std::uint32_t high = getWord(reader);
  value = VBigInt(low, high);
}

void encode(XDRWriter& writer, const isotime& value) {
  putWord(writer, value.typeAndZone);
  putWord(writer, static_cast<std::uint32_t>(static_cast<std::int32_t>(value.year)));
  const std::uint8_t fields[8] = {value.month,
                                  value.day,
                                  value.hour,
                                  value.minute,
                                  value.second,
                                  value.centiseconds,
                                  value.hundredsOfMicroseconds,
                                  value.microseconds};
  for (std::uint8_t field : fields) encode(writer, field);
  // Read as little-endian but sent big-endian, so the four bytes travel reversed: 01 02 03 04 in
  // memory goes out as 04 03 02 01. The decoder's put_le32 turns them back.
  putWord(writer, coding::get_le32(value.reserved));
}
void decode(XDRReader& reader, isotime& value) {
  const std::uint32_t zone = getWord(reader);
  // Merges the word into the value held: with 0x1005 held and 0x203C received, the result is
  // 0x103C. The destination's top four bits therefore have to be set before decoding.
  value.typeAndZone = static_cast<std::uint16_t>((value.typeAndZone & 0xF000u) | (zone & 0x0FFFu));
  value.year = static_cast<std::int16_t>(getWord(reader) & 0xFFFFu);
  std::uint8_t* fields[8] = {&value.month,
                             &value.day,
                             &value.hour,
                             &value.minute,
                             &value.second,
                             &value.centiseconds,
                             &value.hundredsOfMicroseconds,
                             &value.microseconds};
  for (std::uint8_t* field : fields) decode(reader, *field);
  coding::put_le32(value.reserved, getWord(reader));
}

void encode(XDRWriter& writer, const VFileName& value) {
  encode(writer, value.GetPath());
  encode(writer, static_cast<std::int32_t>(value.GetNameSpace()));
}
void decode(XDRReader& reader, VFileName& value) {
  std::string text;
  decode(reader, text);
  std::int32_t nameSpace = 0;
  decode(reader, nameSpace);
  value = VFileName(text, nameSpace);
}

void encode(XDRWriter& writer, const std::vector<std::string>& value) {
  putWord(writer, CHECKED_CAST(std::uint32_t, value.size()));
  for (const std::string& text : value) encode(writer, text);
}
void decode(XDRReader& reader, std::vector<std::string>& value) {
  // Even an empty string takes its 4-byte length word.
  const std::uint32_t count = decodeCount(reader, 4);
  // Replaces the old contents, unlike the record vector and list templates, which append.
  value.assign(count, std::string());
  for (std::string& text : value) decode(reader, text);
}

// Reads the count word first, so the bytes left that the check compares with are those after it.
std::uint32_t decodeCount(XDRReader& reader, std::uint32_t minimumBytes) {
  const std::uint32_t count = getWord(reader);
  checkCount(reader, count, minimumBytes);
  return count;
}

void checkCount(const XDRReader& reader, std::uint32_t count, std::uint32_t minimumBytes) {
  // Divides instead of multiplying, since count * minimumBytes could wrap: 0x40000000 * 4 is 0 in
  // 32 bits. With 10 bytes left and a minimum of 4, a count of 2 passes and 3 is refused. A
  // minimum of 0 turns the check off and avoids dividing by zero. Asking for one byte more than
  // remains makes the reader raise its own error.
  if (minimumBytes != 0 && count > reader.remaining() / minimumBytes)
    reader.checkOverflow(static_cast<std::uint32_t>(reader.remaining() + 1));  // raises the overflow error
}

}  // namespace RPCXDR
}  // namespace DIVA
