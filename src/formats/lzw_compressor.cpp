/*
 * Compresses byte buffers to LZW codes of growing bit width and expands them again. Compress finds
 * known strings by hashing into the slot table and feeds a bit writer; Expand pulls codes from a
 * bit reader and indexes the same slots by code, so the two lay the table out differently. The
 * table, next code and width outlive a call, so streams must be expanded in the order they were
 * compressed, from the same starting state. The decoder defines each string one code later than
 * the encoder, so it can meet a code it is only about to define.
 */
#include "formats/lzw_compressor.h"

#include <cstring>
#include <new>

#include "foundation/error.h"
#include "logging/message_catalog.h"

namespace {

constexpr int kModule = 26;
constexpr unsigned kMessageNoMemory = 4109;

// Codes most significant bit first into a bounded output.
class BitWriter {
 public:
  BitWriter(unsigned char* out, int capacity) : out_(out), capacity_(capacity) {}

  bool put(int code, int width) {
    // At most 7 bits wait from the last call, so a 15-bit code makes 22 and fits. Bits already
    // sent stay above them and are cut off by the byte cast.
    bits_ = (bits_ << width) | static_cast<std::uint32_t>(code);
    count_ += width;
    while (count_ >= 8) {
      if (at_ == capacity_) return false;
      count_ -= 8;
      out_[at_++] = static_cast<unsigned char>(bits_ >> count_);
    }
    return true;
  }

  // Fills the last byte with zero bits.
  bool finish() {
    if (count_ == 0) return true;
    if (at_ == capacity_) return false;
    // 65 and 256 in 9 bits each make 18: two bytes are out, and the 2 bits left shift up by 6.
    out_[at_++] = static_cast<unsigned char>(bits_ << (8 - count_));
    count_ = 0;
    return true;
  }

  int written() const { return at_; }

 private:
  unsigned char* out_;
  int capacity_;
  int at_ = 0;
  std::uint32_t bits_ = 0;  // only the low count_ bits are pending
  int count_ = 0;
};

class BitReader {
 public:
  BitReader(const unsigned char* in, int length) : in_(in), length_(length) {}

  // False when the input ends first.
  bool get(int width, int& code) {
    while (count_ < width) {
      if (at_ == length_) return false;
      bits_ = (bits_ << 8) | in_[at_++];
      count_ += 8;
    }
    count_ -= width;
    code = static_cast<int>((bits_ >> count_) & ((1u << width) - 1));
    return true;
  }

 private:
  const unsigned char* in_;
  int length_;
  int at_ = 0;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

}  // namespace

int VCompressor::Compress(const unsigned char* in, int length, unsigned char* out, int outCapacity, int* outLength) {
  if (!outLength) return 0;
  return Compress(in, length, out, outCapacity, *outLength);
}

int VCompressor::Expand(const unsigned char* in, int length, unsigned char* out, int outCapacity, int* outLength) {
  if (!outLength) return 0;
  return Expand(in, length, out, outCapacity, *outLength);
}

VCompressor* cmp_create(unsigned type) {
  if (type != 3 && type != 4) return nullptr;
  // nothrow covers the object alone; a failed table allocation leaves the constructor as an Error
  // and passes through here.
  VCompressor* compressor = new (std::nothrow) VLZW15Compressor(type == 3 ? 15 : 12);
  if (!compressor) {
    msg_show(nullptr, kModule, kMessageNoMemory,
             reinterpret_cast<const void*>(static_cast<std::uintptr_t>(sizeof(VLZW15Compressor))), nullptr);
  }
  return compressor;
}

// Both table sizes exceed the largest code, 32767 or 4095, so the decoder can index by code and a
// hash search meets a free slot. Both are prime, so repeated steps of one size reach every slot.
VLZW15Compressor::VLZW15Compressor(int maxBits)
    : maxBits_(maxBits), maxCode_((1 << maxBits) - 1), tableSize_(maxBits == 15 ? 35023 : 5021) {
  try {
    table_.resize(static_cast<std::size_t>(tableSize_));
  } catch (const std::bad_alloc&) {
    throw VaultUtilities::Error(kModule, kMessageNoMemory,
                                static_cast<unsigned>(tableSize_) * static_cast<unsigned>(sizeof(Slot)));
  }
  try {
    position_.resize(static_cast<std::size_t>(tableSize_));
  } catch (const std::bad_alloc&) {
    table_ = std::vector<Slot>();
    throw VaultUtilities::Error(kModule, kMessageNoMemory,
                                static_cast<unsigned>(tableSize_) * static_cast<unsigned>(sizeof(std::int32_t)));
  }
  // resize leaves code 0 in the slots, which would count as taken; a search ends only at -1 or a
  // match.
  Reset();
}

int VLZW15Compressor::Reset() {
  for (Slot& slot : table_) slot.code = -1;
  nextCode_ = kFirstCode;
  width_ = 9;
  widthLimit_ = 511;
  return 1;
}

int VLZW15Compressor::Compress(const unsigned char* in, int length, unsigned char* out, int outCapacity,
                               int& outLength) {
  outLength = 0;
  if (!in || !out || length <= 0 || outCapacity <= 0) return 0;
  BitWriter writer(out, outCapacity);
  const int shift = maxBits_ - 8;
  Slot* const table = table_.data();
  int s = in[0];
  for (int i = 1; i < length; ++i) {
    const int c = in[i];
    // Both parts lie below 1 << maxBits_, so the first slot is inside the table. With 15 bits, s
    // 65 and c 66 give 65 ^ 8448 = 8513, and each collision steps back 35023 - 8513 = 26510,
    // wrapping below zero.
    int slot = s ^ (c << shift);
    const int step = slot == 0 ? 1 : tableSize_ - slot;
    while (table[slot].code != -1 && (table[slot].parent != s || table[slot].byte != c)) {
      slot -= step;
      if (slot < 0) slot += tableSize_;
    }
    if (table[slot].code != -1) {
      s = table[slot].code;
      continue;
    }
    // Defined before its prefix is written, so a refusal from here on leaves new strings in the
    // table until Reset.
    table[slot] = Slot{nextCode_++, s, static_cast<std::uint8_t>(c)};
    if (!writer.put(s, width_)) return 0;
    s = c;
    if (nextCode_ > maxCode_) {
      // Must precede Reset, which narrows the width to 9. The byte kept in s then opens the new
      // table, where the decoder accepts nothing but a byte or the end code.
      if (!writer.put(kFlushCode, width_)) return 0;
      Reset();
    } else if (nextCode_ > widthLimit_) {
      // Once 511 is given out, nextCode_ is 512: this code still takes 9 bits, the next one 10. At
      // the largest width the flush branch is met first.
      if (!writer.put(kBumpCode, width_)) return 0;
      ++width_;
      widthLimit_ = 2 * widthLimit_ + 1;
    }
  }
  if (!writer.put(s, width_) || !writer.put(kEndCode, width_) || !writer.finish()) return 0;
  outLength = writer.written();
  return 1;
}

bool VLZW15Compressor::writeString(int code, int length, unsigned char* out, int at) const {
  // Parents always have lower codes, so a sound table ends at a byte after
  // exactly `length` steps; a table left by Compress may not.
  int p = at + length - 1;
  while (code >= kFirstCode && code <= maxCode_ && p > at) {
    const Slot& slot = table_[static_cast<std::size_t>(code)];
    // A slot holds its string's last byte, so filling runs backwards: for AB, B goes to at + 1,
    // then parent 65 to at.
    out[p--] = slot.byte;
    code = slot.parent;
  }
  if (p != at || code < 0 || code > 255) return false;
  out[at] = static_cast<unsigned char>(code);
  return true;
}

int VLZW15Compressor::Expand(const unsigned char* in, int length, unsigned char* out, int outCapacity, int& outLength) {
  outLength = 0;
  if (!in || length <= 0 || outCapacity < 0 || (!out && outCapacity > 0)) return 0;
  BitReader reader(in, length);
  int produced = 0;
  int code = 0;
  // Codes from here on are defined by this call and have their positions.
  int ownFrom = nextCode_;
  for (;;) {
    // Start of a table.
    int old = kEndCode;  // no previous string
    int first = 255;
    int oldLength = 0;
    int oldPosition = 0;
    // A carried-over table skips this: its first code may be a string, and with old unset it
    // defines nothing.
    if (nextCode_ == kFirstCode) {
      ownFrom = kFirstCode;
      if (!reader.get(width_, code)) return 0;
      if (code == kEndCode) break;
      if (code > 255 || produced == outCapacity) return 0;
      oldPosition = produced;
      out[produced++] = static_cast<unsigned char>(code);
      old = first = code;
      oldLength = 1;
    }
    for (;;) {
      if (!reader.get(width_, code)) return 0;
      if (code == kEndCode) {
        outLength = produced;
        return 1;
      }
      if (code == kFlushCode) {
        Reset();
        break;
      }
      if (code == kBumpCode) {
        if (width_ == maxBits_) return 0;
        ++width_;
        continue;
      }
      int stringLength;
      if (code >= nextCode_) {
        // The string being defined: the previous one and its own first byte.
        if (code > nextCode_ || old == kEndCode) return 0;
        // For 65, 66, 259, 261 the last code equals nextCode_: old is AB at position 2, so AB is
        // copied to 4 and A added at 6, giving ABA.
        stringLength = oldLength + 1;
        if (stringLength > outCapacity - produced) return 0;
        std::memcpy(out + produced, out + oldPosition, static_cast<std::size_t>(oldLength));
        out[produced + oldLength] = static_cast<unsigned char>(first);
      } else if (code < 256) {
        stringLength = 1;
        if (produced == outCapacity) return 0;
        out[produced] = static_cast<unsigned char>(code);
      } else {
        stringLength = table_[static_cast<std::size_t>(code)].code;
        // A free slot holds -1 here, which is refused as a length.
        if (stringLength < 1 || stringLength > outCapacity - produced) return 0;
        if (code >= ownFrom) {
          // An earlier run of this output, ending before `produced`.
          std::memcpy(out + produced, out + position_[static_cast<std::size_t>(code)],
                      static_cast<std::size_t>(stringLength));
        } else if (!writeString(code, stringLength, out, produced)) {
          return 0;
        }
      }
      first = out[produced];
      if (old != kEndCode) {
        if (nextCode_ > maxCode_) return 0;
        table_[static_cast<std::size_t>(nextCode_)] = Slot{oldLength + 1, old, static_cast<std::uint8_t>(first)};
        // The run starts at the previous string and takes in the first byte of the current one, so
        // it is complete only now that this string is written.
        position_[static_cast<std::size_t>(nextCode_++)] = oldPosition;
      }
      old = code;
      oldLength = stringLength;
      oldPosition = produced;
      produced += stringLength;
    }
  }
  // Reached when the end code comes first in a fresh table.
  outLength = produced;
  return 1;
}
