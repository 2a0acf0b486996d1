/*
 * Translates the records exchanged with an agent between their C++ form and an XDR stream. One
 * coder serves both directions, chosen by x_op, and answers 1 for success and 0 for failure. Small
 * coders build the larger ones: times and 64-bit numbers go into synch entries and open
 * parameters, and these into replies and the session fields picked by xdr_fldtbl. The stream's
 * x_version decides which fields exist and how wide they are, so both peers must use the same one.
 * Received list counts are checked before memory is reserved for them, and a failed decode can
 * leave a record partly filled.
 */
#include "rpc/agent_records.h"

#include <bitset>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "foundation/checked_cast.h"
#include "foundation/string_encryption.h"
#include "platform/coding.h"
#include "transport/socket_layer.h"

namespace {

// These wrappers tie each field type to one XDR coder. If a field's width or sign changes, its old
// wrapper no longer compiles, which stops the wire form from changing unnoticed.
int u32(xdr* x, std::uint32_t* v) { return xdr_u_int(x, v); }
int i32(xdr* x, std::int32_t* v) { return xdr_int(x, v); }
int u16(xdr* x, std::uint16_t* v) { return xdr_u_short(x, v); }
int u8(xdr* x, unsigned char* v) { return xdr_u_char(x, v); }

// Stops at the first failure; when decoding, the elements before it already hold their new values.
int u32s(xdr* x, std::uint32_t* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!u32(x, v + i)) return 0;
  }
  return 1;
}

// The version's message size serves as the upper bound for element counts as well as for byte
// lengths.
std::uint32_t limit(xdr* x) { return rpc_msg_size(x->x_version); }

// text(N) held in the record: the count with the zero byte, then the text.
template <std::size_t N>
int textIn(xdr* x, char (&buffer)[N]) {
  // The buffer is part of the record, so there is no separate memory to release, and xdr_string
  // must not try to free it.
  if (x->x_op == XDR_FREE) return 1;
  // A buffer without a zero byte is refused: with N = 256, 255 characters pass and 256 do not.
  if (x->x_op == XDR_ENCODE && ::strnlen(buffer, N) == N) return 0;
  // A pointer that is not null makes xdr_string decode into this buffer instead of allocating one.
  char* p = buffer;
  return xdr_string(x, &p, N);
}

// Here the text lives outside the record: decoding into a null pointer allocates it, and a later
// XDR_FREE pass releases it. The pointer therefore has to be null or valid before decoding.
int textPtr(xdr* x, char** text) { return xdr_string(x, text, 512); }

// bytes(N) held in the record; encoding always sends N.
template <std::size_t N>
int bytesIn(xdr* x, char (&buffer)[N]) {
  if (x->x_op == XDR_FREE) return 1;
  std::uint32_t n = N;
  char* const start = x->x_base;
  if (!xdr_u_int(x, &n)) return 0;
  // A larger count would write past the buffer. The position goes back to the start of the field;
  // a smaller count is accepted and leaves the remaining bytes of the buffer as they were.
  if (n > N) {
    x->x_base = start;
    return 0;
  }
  return xdr_opaque(x, buffer, n);
}

// Decoding a counted list: a count over `maximum` fails and leaves 0.
int listCount(xdr* x, std::int32_t* count, std::int32_t maximum) {
  if (!xdr_int(x, count)) {
    if (x->x_op == XDR_DECODE) *count = 0;
    return 0;
  }
  // With a maximum of 11, a count of 12 fails and is stored as 0, so later loops over the record
  // do not run past its entries. A negative count passes, and the callers' loops then run zero
  // times.
  if (*count > maximum) {
    if (x->x_op == XDR_DECODE) *count = 0;
    return 0;
  }
  return 1;
}

// A decoded count of elements of at least `perElement` bytes that fit the
// rest of the stream and the version's message size.
bool countFits(xdr* x, std::int64_t count, std::uint32_t perElement) {
  // Negative counts are let through because the loops that follow do nothing for them.
  if (count < 0) return true;
  // The product is formed in 64 bits so that it cannot wrap: 1000 elements of 12 bytes need 12000
  // bytes left in the stream. This has to be checked before memory is allocated from the count.
  return static_cast<std::uint64_t>(count) <= limit(x) &&
         !xdrmem_overflows(x, static_cast<std::uint64_t>(count) * perElement);
}

// The type is not sent, so both peers derive it from the version: 3099 gives 3 and 3100 gives 5.
int cipherType(const xdr* x) { return x->x_version < 3100 ? 3 : 5; }

// Text 3 of a login: hexadecimal of the text enciphered with text 2.
int protectedText(xdr* x, logininp* value) {
  // Text 2 is the key, so when decoding it must have been read before this call; a null one counts
  // as empty.
  const std::string key = value->text[1] ? value->text[1] : "";
  try {
    if (x->x_op == XDR_ENCODE) {
      std::vector<unsigned char> cipher;
      // Enciphering goes into local buffers, so encoding leaves the caller's record in plain form.
      encryptBuffer(cipherType(x), value->text[2] ? value->text[2] : "", key, cipher);
      std::string hex;
      hexEncode(cipher, hex);
      // The limit of 512 includes the zero byte. Hexadecimal takes two digits per byte, so 255
      // cipher bytes (510 digits) still fit and 256 do not.
      if (hex.size() >= 512) return 0;
      char* p = &hex[0];
      return xdr_string(x, &p, 512);
    }
    if (!textPtr(x, &value->text[2])) return 0;
    if (x->x_op != XDR_DECODE) return 1;
    std::vector<unsigned char> cipher;
    hexDecode(value->text[2], cipher);
    std::string plain;
    decryptBuffer(cipherType(x), cipher, key, plain);
    // The plain text is never longer than its hexadecimal form.
    const std::size_t n = std::min(::strnlen(plain.c_str(), plain.size()), std::strlen(value->text[2]));
    // The plain text replaces the hexadecimal in the same memory, which is why the length is
    // capped by the old text's. Anything after the first zero byte of the plain text is dropped.
    std::memcpy(value->text[2], plain.data(), n);
    value->text[2][n] = '\0';
    // Overwrites the local plain copy before the string gives its memory back.
    std::fill(plain.begin(), plain.end(), '\0');
    return 1;
  } catch (const std::exception&) {
    // Empties the text so that undeciphered hexadecimal is not taken for the result. The memory
    // stays with the record for the later release.
    if (x->x_op == XDR_DECODE && value->text[2]) value->text[2][0] = '\0';
    return 0;
  }
}

// The layout has three forms. Below version 3 the record ends with two plain numbers; from 3 on it
// carries a text, a 64-bit size and one value per bit set in the mask, packed into a byte block
// below 3000 and sent one by one from 3000.
int field29(xdr* x, agent_session::Attributes* a) {
  if (!u16(x, &a->value1) || !u16(x, &a->value2)) return 0;
  if (x->x_version < 3) {
    // Older peers use 16 bits here, so only the low half travels and decoding widens it again.
    std::uint16_t narrow = static_cast<std::uint16_t>(a->value3);
    if (!u16(x, &narrow)) return 0;
    a->value3 = narrow;
  } else if (!u32(x, &a->value3)) {
    return 0;
  }
  if (!u32(x, &a->value4) || !u8(x, &a->flag) || !u32(x, &a->value5) || !u16(x, &a->value6) ||
      !u32(x, &a->mask) || !u32(x, &a->value7)) {
    return 0;
  }
  if (x->x_version < 3) return u32(x, &a->value8) && u32(x, &a->value9);
  if (!u32(x, &a->value8) || !textIn(x, a->text) || !xdr_bigint(x, &a->size)) return 0;
  // The mask is coded earlier, so its bit count is known in both directions: 0x0B has three bits
  // set, giving three values.
  const std::uint32_t n = static_cast<std::uint32_t>(std::bitset<32>(a->mask).count());
  if (x->x_version >= 3000) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!u16(x, &a->values[i])) return 0;
    }
  } else {
    // Room for 32 values of two bytes, the most a 32-bit mask can ask for. Three values make a
    // block of 6 bytes, each low byte first whatever the host's byte order.
    char packed[64] = {};
    for (std::uint32_t i = 0; i < n; ++i) coding::put_le16(packed + 2 * i, a->values[i]);
    std::uint32_t count = 2 * n;
    char* const start = x->x_base;
    if (!xdr_u_int(x, &count)) return 0;
    // The values follow the mask: exactly one per set bit.
    if (x->x_op == XDR_DECODE && count != 2 * n) {
      x->x_base = start;
      return 0;
    }
    if (!xdr_opaque(x, packed, count)) return 0;
    // When encoding, this puts back the same values that were packed above.
    for (std::uint32_t i = 0; i < n; ++i) a->values[i] = coding::get_le16(packed + 2 * i);
  }
  // A zero marks the end of the decoded values, except when all 32 bits are set and no slot is
  // left for it.
  if (x->x_op == XDR_DECODE && n < 32) a->values[n] = 0;
  return 1;
}

// Field 0x8100: uint, time, int; above 2200 the run int, ushort, ushort,
// time x3, int, uint, uint, ushort, byte; from 2200 the three texts. The
// layout table can be read as gating the one int after "above 2200" or
// the whole run up to the byte. The run is gated as one: the table ends a
// gated run with ";" where it means fewer fields (0x8500, field 29) and has
// none here, and it keeps the bytes this coder already exchanges with
// peers of 2200 and below. So at exactly 2200 the texts follow the third
// field.
int field8100(xdr* x, agent_session::Job* j) {
  if (!u32(x, &j->value1) || !xdr_isotime(x, &j->time1) || !i32(x, &j->value2)) return 0;
  if (x->x_version > 2200) {
    if (!i32(x, &j->value3) || !u16(x, &j->value4) || !u16(x, &j->value5) || !xdr_isotime(x, &j->time2) ||
        !xdr_isotime(x, &j->time3) || !xdr_isotime(x, &j->time4) || !i32(x, &j->value6) ||
        !u32(x, &j->value7) || !u32(x, &j->value8) || !u16(x, &j->value9) || !u8(x, &j->flag)) {
      return 0;
    }
  }
  // Version 2199 ends after the third field, while 2201 has both the run and the texts. Fields
  // that are not sent keep what the record held before decoding.
  if (x->x_version >= 2200) {
    for (auto& text : j->texts) {
      if (!textIn(x, text)) return 0;
    }
  }
  return 1;
}

// The order of the calls is the wire format, and no names or tags are sent. Swapping two fields of
// the same type would still decode without an error, but into the wrong members.
int field808000(xdr* x, agent_session::Device* d) {
  return u16(x, &d->value1) && u32(x, &d->value2) && u32(x, &d->value3) && u32(x, &d->value4) &&
         u16(x, &d->value5) && xdr_isotime(x, &d->time1) && xdr_isotime(x, &d->time2) && textIn(x, d->text1) &&
         u16(x, &d->value6) && textIn(x, d->text2) && u32(x, &d->value7) && u32(x, &d->value8) &&
         u8(x, &d->flag) && u32(x, &d->value9) && u16(x, &d->value10) && xdr_isotime(x, &d->time3) &&
         textIn(x, d->text3) && textIn(x, d->text4);
}

int field808009(xdr* x, agent_session::Description* d) {
  return u32s(x, d->values, 4) && xdr_isotime(x, &d->time) && textIn(x, d->text1) && u32(x, &d->value5) &&
         textIn(x, d->text2) && u32(x, &d->value6) && textIn(x, d->text3) && u32(x, &d->value7) &&
         textIn(x, d->text4) && u32(x, &d->value8) && textIn(x, d->text5) && textIn(x, d->text6) &&
         textIn(x, d->text7);
}

// Codes the one member that belongs to the identifier. The caller has coded the identifier
// already, so this only follows it.
int sessionField(xdr* x, std::int32_t id, agent_session* s) {
  switch (id) {
    case 12: return u16(x, &s->field12);
    case 14: return u16(x, &s->field14);
    // Peers below version 3 have 11 words here; when decoding from them the twelfth is left
    // unchanged.
    case 13: return u32s(x, s->field13, x->x_version >= 3 ? 12 : 11);
    case 15: return u32s(x, s->field15, x->x_version >= 3 ? 12 : 11);
    case 16: return xdr_fullpath(x, &s->field16);
    case 19:
      return u32s(x, s->field19.words, 6) && xdr_isotime(x, &s->field19.first) &&
             xdr_isotime(x, &s->field19.second);
    case 29: return field29(x, &s->field29);
    case 30: return u32s(x, s->field30, 2);
    case 0x8100: return field8100(x, &s->field8100);
    case 0x8300:
      return xdr_isotime(x, &s->field8300.time) && u8(x, &s->field8300.flag) && u32(x, &s->field8300.value);
    case 0x8400: {
      agent_session::Span& p = s->field8400;
      return xdr_isotime(x, &p.times[0]) && xdr_isotime(x, &p.times[1]) && xdr_isotime(x, &p.times[2]) &&
             u8(x, &p.flag) && u32(x, &p.value1) && u32(x, &p.value2);
    }
    case 0x8500: {
      agent_session::Retention& r = s->field8500;
      // The third value exists from version 4 on; for older peers the bytes follow the second
      // value directly.
      return u32(x, &r.value1) && xdr_isotime(x, &r.times[0]) && xdr_isotime(x, &r.times[1]) &&
             xdr_isotime(x, &r.times[2]) && u32(x, &r.value2) && (x->x_version < 4 || u32(x, &r.value3)) &&
             bytesIn(x, r.bytes);
    }
    case 0x808000: return field808000(x, &s->field808000);
    case 0x808003: return xdr_isotime(x, &s->field808003);
    case 0x808004: return xdr_openparms(x, &s->field808004);
    case 0x808009: return field808009(x, &s->field808009);
    // An unknown identifier has to fail: no length is sent with a field, so the reader could not
    // skip it.
    default: return 0;
  }
}

// The three text lists of old selectors: 512-byte slots of one buffer each.
int oldSelectorList(xdr* x, std::int32_t* count, char** buffer) {
  if (x->x_op == XDR_FREE) {
    std::free(*buffer);
    *buffer = nullptr;
    return 1;
  }
  char* const start = x->x_base;
  if (!xdr_int(x, count)) return 0;
  if (x->x_op == XDR_DECODE) {
    // Each text takes at least its 4-byte count, which bounds the number of slots before 512 bytes
    // are allocated for each.
    if (!countFits(x, *count, 4)) {
      *count = 0;
      x->x_base = start;
      return 0;
    }
    // A record may be decoded into more than once, so the buffer from the previous pass is
    // released first.
    std::free(*buffer);
    *buffer = nullptr;
    if (*count > 0) {
      *buffer = static_cast<char*>(std::calloc(static_cast<std::size_t>(*count), 512));
      if (!*buffer) return 0;
    }
  } else if (*count > 0 && (!*buffer || static_cast<std::uint32_t>(*count) > limit(x))) {
    // When encoding, a positive count needs a buffer to read from and must stay within the message
    // size.
    return 0;
  }
  for (std::int32_t i = 0; i < *count; ++i) {
    // Seeing the slot as an array of 512 lets textIn take its limit from the type. Slot 2, for
    // example, starts at byte 1024.
    char (&slot)[512] = *reinterpret_cast<char (*)[512]>(*buffer + static_cast<std::size_t>(i) * 512);
    // On failure the buffer stays with the record, and an XDR_FREE pass releases it.
    if (!textIn(x, slot)) return 0;
  }
  return 1;
}

}  // namespace

int xdr_isotime(xdr* x, isotime* t) {
  // The four reserved bytes travel as one number, read and stored low byte first, so their order
  // in memory is the same on every host.
  std::uint32_t last = coding::get_le32(t->reserved);
  if (!u16(x, &t->typeAndZone) || !xdr_short(x, &t->year) || !u8(x, &t->month) || !u8(x, &t->day) ||
      !u8(x, &t->hour) || !u8(x, &t->minute) || !u8(x, &t->second) || !u8(x, &t->centiseconds) ||
      !u8(x, &t->hundredsOfMicroseconds) || !u8(x, &t->microseconds) || !u32(x, &last)) {
    return 0;
  }
  if (x->x_op == XDR_DECODE) coding::put_le32(t->reserved, last);
  return 1;
}

// The low half goes first: 5368709120 is sent as 0x40000000 and then 1. Decoding sets the value
// only once both halves have arrived.
int xdr_bigint(xdr* x, VBigInt* value) {
  std::uint32_t low = value->LoBits();
  std::uint32_t high = value->HiBits();
  if (!u32(x, &low) || !u32(x, &high)) return 0;
  if (x->x_op == XDR_DECODE) *value = VBigInt(low, high);
  return 1;
}

int xdr_sixint(xdr* x, std::uint32_t* values) { return u32s(x, values, 6); }

int xdr_limited_string(xdr* x, std::string* value) {
  switch (x->x_op) {
    case XDR_ENCODE: {
      // The count is the string's size without a zero byte, unlike the texts coded by textIn.
      std::uint32_t n = CHECKED_CAST(std::uint32_t, value->size());
      return xdr_u_int(x, &n) && x->x_ops->x_putbytes(x, value->data(), n);
    }
    case XDR_DECODE: {
      char* const start = x->x_base;
      std::uint32_t n = 0;
      if (!xdr_u_int(x, &n)) return 0;
      // The length is checked against the message size and the rest of the stream before the
      // string is allocated. On failure the position goes back to before the count.
      if (n > limit(x) || xdrmem_overflows(x, n)) {
        x->x_base = start;
        return 0;
      }
      std::string text(n, '\0');
      if (n && !x->x_ops->x_getbytes(x, &text[0], n)) return 0;
      // Cuts the text at the first zero byte, so five received bytes "ab", zero, "cd" leave "ab".
      text.resize(std::strlen(text.c_str()));
      *value = std::move(text);
      return 1;
    }
    default: return 0;
  }
}

// Text and name space pass through local copies, and a decoded name is built from both at once, so
// a failure leaves the old name in place.
int xdr_vfilename(xdr* x, VFileName* value) {
  std::string text = value->c_str();
  std::int32_t space = value->GetNameSpace();
  if (!xdr_limited_string(x, &text) || !i32(x, &space)) return 0;
  if (x->x_op == XDR_DECODE) *value = VFileName(text, space);
  return 1;
}

int xdr_selitem(xdr* x, VSelectionItem* value) {
  std::int32_t kind = value->kind;
  if (!i32(x, &kind)) return 0;
  // The range is checked before the cast to the enumeration, so a number outside it never becomes
  // a kind. The check also applies when encoding.
  if (kind < VSelectionItem::NONE || kind > VSelectionItem::OVERRIDE) return 0;
  if (!xdr_vfilename(x, &value->name)) return 0;
  if (x->x_op == XDR_DECODE) value->kind = static_cast<VSelectionItem::SelType>(kind);
  return 1;
}

int xdr_selectorlist(xdr* x, VSelectionList* value) {
  std::int32_t count = CHECKED_CAST(std::int32_t, value->size());
  char* const start = x->x_base;
  if (!i32(x, &count)) return 0;
  if (x->x_op == XDR_ENCODE) {
    // Items are copied because the coder takes a pointer it may write through.
    for (VSelectionItem item : value->items()) {
      if (!xdr_selitem(x, &item)) return 0;
    }
    return 1;
  }
  if (x->x_op != XDR_DECODE) return 0;
  // An item takes at least its kind, its name's count and its name space.
  if (!countFits(x, count, 12)) {
    x->x_base = start;
    return 0;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    VSelectionItem item;
    if (!xdr_selitem(x, &item)) return 0;
    // Decoded items are added to what the list already holds, so a caller that wants only the
    // received ones passes an empty list.
    value->Add(item, VSORT_NONE, true);
  }
  return 1;
}

// There are three layouts: below version 3, from 3 to 19, and from 20. Where an older peer sends
// less, decoding fills in the serial number and, for versions 3 to 19, the missing byte counts.
int xdr_synchentry(xdr* x, VSynchEntry* e) {
  const std::int32_t version = x->x_version;
  if (!u32(x, &e->synchnum) || !u32(x, &e->synchcmp)) return 0;
  if (version >= 3) {
    if (!u32(x, &e->serialNumber)) return 0;
  } else if (x->x_op == XDR_DECODE) {
    e->serialNumber = 1;
  }
  if (!u32(x, &e->flags) || !xdr_isotime(x, &e->backuptime) || !xdr_sixint(x, e->retopt)) return 0;
  if (version >= 3) {
    if (!xdr_bigint(x, &e->storageBytes)) return 0;
    if (version >= 20) {
      if (!xdr_bigint(x, &e->originalBytes) || !xdr_bigint(x, &e->totalComprBytes) ||
          !xdr_bigint(x, &e->deltaComprBytes)) {
        return 0;
      }
    } else if (x->x_op == XDR_DECODE) {
      // Versions 3 to 19 send one byte count, and the other three take its value: 1000 storage
      // bytes give 1000 in all four.
      e->originalBytes = e->totalComprBytes = e->deltaComprBytes = e->storageBytes;
    }
  } else {
    // Below version 3 only the low 32 bits travel, and the high half becomes 0 on decoding.
    std::uint32_t low = e->storageBytes.LoBits();
    if (!u32(x, &low)) return 0;
    if (x->x_op == XDR_DECODE) e->storageBytes = VBigInt(low, 0u);
  }
  if (!u32(x, &e->peripheral)) return 0;
  if (version >= 3) return xdr_vfilename(x, &e->location);
  char text[512] = {};
  if (x->x_op == XDR_ENCODE) {
    const std::string& path = e->location.GetPath();
    // The path needs a zero byte as well, so 511 characters is the longest that can be sent; a
    // longer one fails rather than being cut.
    if (path.size() >= sizeof text) return 0;
    std::memcpy(text, path.c_str(), path.size());
  }
  if (!textIn(x, text)) return 0;
  // This layout has no name space field, so the name is built with -1.
  if (x->x_op == XDR_DECODE) e->location = VFileName(text, -1);
  return 1;
}

// From version 3 the name, with its name space, comes first and all four numbers are 64 bits wide.
// Below 3 the order differs, only the low halves of the first two numbers are sent, and decoding
// leaves the last two unchanged.
int xdr_fileentry(xdr* x, file_entry* f) {
  if (x->x_version >= 3) {
    return xdr_vfilename(x, &f->name) && u8(x, &f->flag) && xdr_isotime(x, &f->time) &&
           xdr_bigint(x, &f->values[0]) && xdr_bigint(x, &f->values[1]) && xdr_bigint(x, &f->values[2]) &&
           xdr_bigint(x, &f->values[3]) && u32(x, &f->word);
  }
  std::uint32_t first = f->values[0].LoBits();
  std::uint32_t second = f->values[1].LoBits();
  unsigned char space = 8;
  char text[256] = {};
  if (x->x_op == XDR_ENCODE) {
    // The conversion is made on a copy, so encoding for an older peer does not alter the caller's
    // entry.
    VFileName name = f->name;
    name.Convert(8);
    const std::string& path = name.GetPath();
    if (path.size() >= sizeof text) return 0;
    std::memcpy(text, path.c_str(), path.size());
  }
  if (!u32(x, &first) || !u32(x, &second) || !u32(x, &f->word) || !xdr_isotime(x, &f->time) || !u8(x, &space) ||
      !u8(x, &f->flag) || !textIn(x, text)) {
    return 0;
  }
  if (x->x_op == XDR_DECODE) {
    f->values[0] = VBigInt(first, 0u);
    f->values[1] = VBigInt(second, 0u);
    // The name is built in the name space the peer sent and only then converted, since the
    // conversion starts from the name space the name already has.
    f->name = VFileName(text, space);
    f->name.Convert(119);
  }
  return 1;
}

int xdr_openparms(xdr* x, openparms* p) {
  if (!u32(x, &p->value1) || !u32(x, &p->value2) || !u32(x, &p->value3) || !xdr_isotime(x, &p->time1) ||
      !u8(x, &p->flag1) || !textIn(x, p->name) || !u32(x, &p->value4) || !u32(x, &p->value5) ||
      !textIn(x, p->text1) || !textIn(x, p->text2) || !u32(x, &p->value6) || !textIn(x, p->text3) ||
      !u32(x, &p->value7) || !textIn(x, p->text4) || !u32(x, &p->value8) || !textIn(x, p->text5) ||
      !textIn(x, p->text6) || !textIn(x, p->text7) || !u32(x, &p->value9) || !textIn(x, p->text8) ||
      !textIn(x, p->text9)) {
    return 0;
  }
  // Older peers stop here, and the members below keep their previous values when decoding.
  if (x->x_version < 3) return 1;
  return u32s(x, p->more, 11) && xdr_isotime(x, &p->time2) && u8(x, &p->flag2) && textIn(x, p->text10) &&
         textIn(x, p->text11);
}

namespace {

int nameBlock(xdr* x, fnsblk* block) {
  if (!u32(x, &block->name_space)) return 0;
  // The pairs hold pointers into the block, so one loop body reads or writes both lists in place.
  // Each list is a count followed by its numbers, the first list before the second.
  for (auto list : {std::make_pair(&block->first_count, block->first_list),
                    std::make_pair(&block->second_count, block->second_list)}) {
    if (!i32(x, list.first)) return 0;
    // The count is checked before the loop indexes the list: 16 is accepted, while 17 fails and is
    // stored as 0 when decoding.
    if (*list.first < 0 || *list.first > 16) {
      if (x->x_op == XDR_DECODE) *list.first = 0;
      return 0;
    }
    for (std::int32_t i = 0; i < *list.first; ++i) {
      if (!u16(x, &list.second[i])) return 0;
    }
  }
  return xdr_limited_string(x, &block->path_name);
}

}  // namespace

int xdr_fullpath(xdr* x, full_pth* path) {
  if (!u8(x, &path->path_flags)) return 0;
  if (x->x_op == XDR_FREE) return 0;
  if (x->x_op == XDR_ENCODE) {
    std::int32_t count = CHECKED_CAST(std::int32_t, path->names.length());
    if (x->x_version >= 3 && !i32(x, &count)) return 0;
    for (std::int32_t i = 0; i < count; ++i) {
      // The block is copied because nameBlock takes a pointer it may write through.
      fnsblk block = path->names[static_cast<std::uint32_t>(i)];
      if (!nameBlock(x, &block)) return 0;
    }
    return 1;
  }
  // Below version 3 no count is sent and one block is read.
  std::int32_t count = 1;
  if (x->x_version >= 3) {
    char* const start = x->x_base;
    if (!i32(x, &count)) return 0;
    // A block takes at least its name space, two list counts and a name count.
    if (!countFits(x, count, 16)) {
      x->x_base = start;
      return 0;
    }
    // Cleared only after the count has passed its check, so a refused count leaves the old names
    // in place.
    path->names.clear();
  }
  for (std::int32_t i = 0; i < count; ++i) {
    fnsblk block;
    if (!nameBlock(x, &block)) return 0;
    path->names.push_back(block);
  }
  return 1;
}

// When decoding, the old groups are dropped before the new count is checked, so a refused count
// leaves an empty vector.
int xdr_blockgroups(xdr* x, std::vector<groupOfFileBlocks>* groups) {
  std::uint32_t count = CHECKED_CAST(std::uint32_t, groups->size());
  char* const start = x->x_base;
  if (!u32(x, &count)) return 0;
  if (x->x_op == XDR_DECODE) {
    groups->clear();
    // A group is a 64-bit offset and a 32-bit count, 12 bytes in all. Widening the count first
    // keeps the product from wrapping, and the check has to precede reserve, which would otherwise
    // allocate for whatever count was received.
    if (xdrmem_overflows(x, static_cast<std::uint64_t>(count) * 12)) {
      x->x_base = start;
      return 0;
    }
    groups->reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      groupOfFileBlocks group;
      if (!xdr_groupOfFileBlocks(x, &group)) return 0;
      groups->push_back(group);
    }
    return 1;
  }
  for (groupOfFileBlocks& group : *groups) {
    if (!xdr_groupOfFileBlocks(x, &group)) return 0;
  }
  return 1;
}

int xdr_statusret(xdr* x, statusret* r) {
  return u32(x, &r->value1) && u8(x, &r->flag) && u32(x, &r->value2) && u32(x, &r->value3) && u32(x, &r->value4);
}

// Peers below version 29 do not have this reply, so coding it for them fails.
int xdr_statusexret(xdr* x, statusexret* r) { return x->x_version >= 29 && u8(x, &r->flag); }

int xdr_loginret(xdr* x, loginret* r) {
  return i32(x, &r->status) && u32(x, &r->value) && xdr_isotime(x, &r->time) && xdr_std_string(x, &r->text);
}

// Texts 1 and 2 must come first because text 2 is the key for text 3. Later versions append to the
// end: 22 adds text 4, 23 text 5 and 3000 text 6.
int xdr_logininp(xdr* x, logininp* r) {
  if (!textPtr(x, &r->text[0]) || !textPtr(x, &r->text[1])) return 0;
  // Releasing needs no cipher, so an XDR_FREE pass takes the plain branch, as do versions below 3.
  if (x->x_version >= 3 && x->x_op != XDR_FREE) {
    if (!protectedText(x, r)) return 0;
  } else if (!textPtr(x, &r->text[2])) {
    return 0;
  }
  if (x->x_version >= 22 && !textPtr(x, &r->text[3])) return 0;
  if (x->x_version >= 23 && !textPtr(x, &r->text[4])) return 0;
  if (x->x_version >= 3000 && !textPtr(x, &r->text[5])) return 0;
  return 1;
}

int xdr_assigninp(xdr* x, assigninp* r) { return i32(x, &r->value) && textPtr(x, &r->text); }
int xdr_listinp(xdr* x, listinp* r) { return xdr_assigninp(x, r); }
int xdr_searchret(xdr* x, searchret* r) { return xdr_assigninp(x, r); }

int xdr_synchinp(xdr* x, synchinp* r) { return u32(x, &r->value) && textPtr(x, &r->text); }

int xdr_disconnectret(xdr* x, disconnectret* r) { return i32(x, &r->status) && xdr_isotime(x, &r->time); }

int xdr_saferet(xdr* x, saferet* r) {
  if (!listCount(x, &r->count, saferet::kMaxEntries)) return 0;
  for (std::int32_t i = 0; i < r->count; ++i) {
    if (!textIn(x, r->entries[i].name)) return 0;
  }
  return 1;
}

int xdr_requestinp(xdr* x, requestinp* r) {
  // Every slot is released regardless of the count, because a decode that failed partway may have
  // filled slots the count does not tell of.
  if (x->x_op == XDR_FREE) {
    for (char*& text : r->texts) xdr_string(x, &text, 512);
    return 1;
  }
  if (x->x_version < 4) {
    for (int i = 0; i < 6; ++i) {
      if (!textPtr(x, &r->texts[i])) return 0;
    }
    // Older peers send exactly six texts without a count, so it is set here for code that loops
    // over the record.
    if (x->x_op == XDR_DECODE) r->count = 6;
    return 1;
  }
  if (!listCount(x, &r->count, requestinp::kMaxTexts)) return 0;
  for (std::int32_t i = 0; i < r->count; ++i) {
    if (!textPtr(x, &r->texts[i])) return 0;
  }
  return 1;
}

int xdr_devopt(xdr* x, devopt* r) {
  return u32(x, &r->value1) && u32(x, &r->value2) && u32(x, &r->value3) && xdr_isotime(x, &r->time) &&
         textIn(x, r->text);
}

int xdr_write(xdr* x, writeinp* r) {
  // The version's message size caps the block, so a larger length is refused.
  if (!xdr_bytes(x, &r->data, &r->length, limit(x))) return 0;
  return x->x_version < 2 || i32(x, &r->value);
}

int xdr_readret(xdr* x, readret* r) {
  // Below version 3 a reply has no status, and decoding leaves that member as it was.
  if (x->x_version >= 3 && !i32(x, &r->status)) return 0;
  return xdr_bytes(x, &r->data, &r->length, limit(x));
}

int xdr_onewayrst(xdr* x, onewayrst* r) { return i32(x, &r->value); }
int xdr_readFileResponse(xdr* x, readFileResponse* r) { return i32(x, &r->value); }

int xdr_timeconfig(xdr* x, timeconfig* r) { return i32(x, &r->value1) && i32(x, &r->value2); }

int xdr_openFileRequest(xdr* x, openFileRequest* r) {
  return xdr_std_string(x, &r->name) && u32(x, &r->mode) && xdr_std_string(x, &r->other);
}

int xdr_openFileResponse(xdr* x, openFileResponse* r) { return i32(x, &r->status) && bytesIn(x, r->handle); }

int xdr_groupOfFileBlocks(xdr* x, groupOfFileBlocks* r) { return xdr_u_int64(x, &r->offset) && u32(x, &r->count); }

int xdr_readFileRequest(xdr* x, readFileRequest* r) {
  // The groups are a vector that frees its own memory, and xdr_blockgroups treats anything but
  // decoding as writing, so an XDR_FREE pass must not reach it.
  return bytesIn(x, r->handle) && (x->x_op == XDR_FREE || xdr_blockgroups(x, &r->groups));
}

int xdr_openinp(xdr* x, openinp* r) {
  if (!textPtr(x, &r->text)) return 0;
  // Only one of the two members is coded, and the version decides which; the other keeps its old
  // content.
  return x->x_version < 3 ? xdr_devopt(x, &r->device) : xdr_openparms(x, &r->parms);
}

int xdr_openret(xdr* x, openret* r) {
  if (!i32(x, &r->status)) return 0;
  // Older replies end with the device options and have no text.
  if (x->x_version < 3) return xdr_devopt(x, &r->device);
  return textPtr(x, &r->text) && xdr_openparms(x, &r->parms);
}

int xdr_synchret(xdr* x, synchret* r) { return xdr_synchentry(x, &r->entry) && i32(x, &r->status); }

int xdr_commitinp(xdr* x, commitinp* r) { return textPtr(x, &r->text) && xdr_synchentry(x, &r->entry); }

int xdr_catgret(xdr* x, catgret* r) {
  if (!listCount(x, &r->count, catgret::kMaxEntries)) return 0;
  for (std::int32_t i = 0; i < r->count; ++i) {
    if (!xdr_synchentry(x, &r->entries[i])) return 0;
  }
  return 1;
}

int xdr_fileret(xdr* x, fileret* r) {
  // The highest count accepted depends on the version: above 3300 it is 11.
  if (!listCount(x, &r->count, x->x_version <= 3300 ? fileret::kMaxEntries : 11)) return 0;
  for (std::int32_t i = 0; i < r->count; ++i) {
    if (!xdr_fileentry(x, &r->entries[i])) return 0;
  }
  return 1;
}

int xdr_selectors(xdr* x, selectors* r) {
  if (x->x_version >= 3000) {
    // From version 3000 the selectors arrive as one list. The old buffers are released and their
    // counts set to 0, so a record used before does not hold both forms.
    if (x->x_op == XDR_DECODE) {
      for (int i = 0; i < 3; ++i) {
        std::free(r->buffers[i]);
        r->buffers[i] = nullptr;
        r->counts[i] = 0;
      }
    }
    return xdr_selectorlist(x, &r->list);
  }
  for (int i = 0; i < 3; ++i) {
    // The three lists follow one another, each with its own count. A failure leaves the earlier
    // ones filled, and an XDR_FREE pass releases them.
    if (!oldSelectorList(x, &r->counts[i], &r->buffers[i])) return 0;
  }
  return 1;
}

int xdr_fldtbl(xdr* x, fldtbl* r) {
  if (x->x_version >= 3 && !i32(x, &r->value)) return 0;
  if (!u32(x, &r->id)) return 0;
  const std::int32_t id = static_cast<std::int32_t>(r->id);
  // These two identifiers stand alone with no field after them. The identifier is unsigned on the
  // wire, so 0xFFFFFFFF is read as -1 and 0xFFFFFFFE as -2.
  if (id == -1 || id == -2) return 1;
  // The caller has to attach a session first, as the field is coded straight into or out of it;
  // without one the call fails.
  return r->session != nullptr && sessionField(x, id, r->session);
}
