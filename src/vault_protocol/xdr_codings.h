#pragma once
// The codings every record of the vault protocol is built from, and the
// field tables that records are coded by.
//
// Big-endian 32-bit words as in standard XDR, but strings and byte blocks
// are not padded and a single byte takes one byte. One encode and one decode
// overload per type; a record declares its fields once, in wire order, in an
// XdrFields specialisation, and the generic encode and decode below fold
// that table. A record whose layout a table cannot say writes its own pair
// of overloads instead.

#include <cstdint>
#include <limits>
#include <list>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/big_int.h"
#include "foundation/checked_cast.h"
#include "foundation/file_name.h"
#include "foundation/iso_time.h"
#include "vault_protocol/xdr_stream.h"

namespace DIVA {
namespace RPCXDR {

// The largest byte block: rpc_msg_size of the client's protocol version.
constexpr std::uint32_t kMaxByteBlock = 8192;

// ---- Shared codings ----

void encode(XDRWriter& writer, std::uint32_t value);
void encode(XDRWriter& writer, std::int32_t value);
void decode(XDRReader& reader, std::uint32_t& value);
void decode(XDRReader& reader, std::int32_t& value);
// A word on the wire: widened (sign-extended when signed), low 16 bits kept.
void encode(XDRWriter& writer, std::uint16_t value);
void encode(XDRWriter& writer, std::int16_t value);
void decode(XDRReader& reader, std::uint16_t& value);
void decode(XDRReader& reader, std::int16_t& value);
// A word: 1 or 0; any nonzero word reads as true.
void encode(XDRWriter& writer, bool value);
void decode(XDRReader& reader, bool& value);
// One byte, no padding.
void encode(XDRWriter& writer, std::uint8_t value);
void decode(XDRReader& reader, std::uint8_t& value);
// Length word and the bytes, no terminator, no padding.
void encode(XDRWriter& writer, const std::string& value);
void decode(XDRReader& reader, std::string& value);
// Count word and at most kMaxByteBlock bytes; more raise std::runtime_error
// "Too many bytes for xdr" on either side.
void encode(XDRWriter& writer, const std::vector<char>& value);
void decode(XDRReader& reader, std::vector<char>& value);
// Low word first, then the high word.
void encode(XDRWriter& writer, const VBigInt& value);
void decode(XDRReader& reader, VBigInt& value);
// 20 bytes: type-and-zone and year as words, eight single bytes, the last
// four bytes of the record as a word. Decoding sets only the zone's 12 bits
// of the first word; the type bits above them stay as they were.
void encode(XDRWriter& writer, const isotime& value);
void decode(XDRReader& reader, isotime& value);
// The name's text, then its name space as a word.
void encode(XDRWriter& writer, const VFileName& value);
void decode(XDRReader& reader, VFileName& value);
// Count word, then the strings.
void encode(XDRWriter& writer, const std::vector<std::string>& value);
void decode(XDRReader& reader, std::vector<std::string>& value);

// A list's count word, refused with the overflow error when the elements,
// `minimumBytes` each at the least, could not fit in what remains: a count
// never reserves memory the received bytes cannot fill.
std::uint32_t decodeCount(XDRReader& reader, std::uint32_t minimumBytes);
// The same check for a count already read.
void checkCount(const XDRReader& reader, std::uint32_t count, std::uint32_t minimumBytes);

// Pairs, triples and argument tuples: the elements in order.
template <class... T>
void encode(XDRWriter& writer, const std::tuple<T...>& value) {
  std::apply([&writer](const auto&... element) { (encode(writer, element), ...); }, value);
}
template <class... T>
void decode(XDRReader& reader, std::tuple<T...>& value) {
  std::apply([&reader](auto&... element) { (decode(reader, element), ...); }, value);
}
template <class A, class B>
void encode(XDRWriter& writer, const std::pair<A, B>& value) {
  encode(writer, value.first);
  encode(writer, value.second);
}
template <class A, class B>
void decode(XDRReader& reader, std::pair<A, B>& value) {
  decode(reader, value.first);
  decode(reader, value.second);
}

// Lists: a count word, then the elements. A decoded list is appended to;
// the count is checked against the bytes left before anything is made.
template <class T>
void encode(XDRWriter& writer, const std::list<T>& value) {
  encode(writer, CHECKED_CAST(std::uint32_t, value.size()));
  for (const T& element : value) encode(writer, element);
}
template <class T>
void decode(XDRReader& reader, std::list<T>& value) {
  const std::uint32_t count = decodeCount(reader, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    T element{};
    decode(reader, element);
    value.push_back(std::move(element));
  }
}

// ---- Field tables ----

constexpr std::uint32_t kEveryVersion = std::numeric_limits<std::uint32_t>::max();

// How a field's member goes on the wire: by its own type's coding, or as a
// wider wire type narrowed by the checked cast when read.
struct AsMember {
  template <class Member>
  static void put(XDRWriter& writer, const Member& value) {
    encode(writer, value);
  }
  template <class Member>
  static void get(XDRReader& reader, Member& value) {
    decode(reader, value);
  }
};
template <class Wire>
struct Narrowed {
  template <class Member>
  static void put(XDRWriter& writer, const Member& value) {
    encode(writer, static_cast<Wire>(value));
  }
  template <class Member>
  static void get(XDRReader& reader, Member& value) {
    Wire wire{};
    decode(reader, wire);
    value = CHECKED_CAST(Member, wire);
  }
};

// One row of a record's table: the member, its coding, the protocol
// versions that carry it ([from, below)) and the value a decoder leaves
// when the version does not.
template <class Record, class Member, class Coding>
struct Field {
  Member Record::*member;
  std::uint32_t from;
  std::uint32_t below;
  Member skipped;

  bool carried(std::uint32_t version) const { return version >= from && version < below; }
  void put(XDRWriter& writer, const Record& record) const {
    if (carried(writer.version())) Coding::put(writer, record.*member);
  }
  void get(XDRReader& reader, Record& record) const {
    if (carried(reader.version()))
      Coding::get(reader, record.*member);
    else
      record.*member = skipped;
  }
};

template <class Record, class Member>
Field<Record, Member, AsMember> field(Member Record::*member, std::uint32_t from = 0,
                                      std::uint32_t below = kEveryVersion, Member skipped = Member()) {
  return {member, from, below, std::move(skipped)};
}
template <class Wire, class Record, class Member>
Field<Record, Member, Narrowed<Wire>> narrowedField(Member Record::*member, std::uint32_t from = 0,
                                                    std::uint32_t below = kEveryVersion, Member skipped = Member()) {
  return {member, from, below, std::move(skipped)};
}

// Specialised per record with `static const auto& fields()` returning a
// tuple of Field rows in wire order.
template <class Record, class = void>
struct XdrFields {};

// The table folded; a record's own encode or decode (the hook of an
// irregular record) may call these for its regular part.
template <class Record>
void encodeFields(XDRWriter& writer, const Record& record) {
  std::apply([&](const auto&... row) { (row.put(writer, record), ...); }, XdrFields<Record>::fields());
}
template <class Record>
void decodeFields(XDRReader& reader, Record& record) {
  std::apply([&](const auto&... row) { (row.get(reader, record), ...); }, XdrFields<Record>::fields());
}

template <class Record, class = decltype(XdrFields<Record>::fields())>
void encode(XDRWriter& writer, const Record& record) {
  encodeFields(writer, record);
}
template <class Record, class = decltype(XdrFields<Record>::fields())>
void decode(XDRReader& reader, Record& record) {
  decodeFields(reader, record);
}

// Vectors of records: a count word, then each element decoded into a
// default record and appended; the count is checked against the bytes
// left. A decoded vector is appended to.
template <class T, class = decltype(XdrFields<T>::fields())>
void encode(XDRWriter& writer, const std::vector<T>& value) {
  encode(writer, CHECKED_CAST(std::uint32_t, value.size()));
  for (const T& element : value) encode(writer, element);
}
template <class T, class = decltype(XdrFields<T>::fields())>
void decode(XDRReader& reader, std::vector<T>& value) {
  const std::uint32_t count = decodeCount(reader, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    T element{};
    decode(reader, element);
    value.push_back(std::move(element));
  }
}

}  // namespace RPCXDR
}  // namespace DIVA
