#pragma once
// Buffer-to-buffer LZW in the code stream the vault management service
// sends: codes 0-255 are bytes, 256 ends the data, 257 widens the code by
// one bit from the next code on, 258 resets the table, 259 is the first
// string. Codes start 9 bits wide and are packed most significant bit
// first; the last byte is filled with zero bits. The stream is the peer's,
// so it must stay bit for bit as it is.
//
// A compressor belongs to one thread. Compress and Expand continue from the
// table as they find it; Reset brings it back to the fresh state.

#include <cstdint>
#include <vector>

class VCompressor {
 public:
  virtual ~VCompressor() = default;
  // Frees every table slot. 1.
  virtual int Reset() = 0;
  // 1 with outLength set to the bytes produced; 0 with outLength 0, and
  // nothing written past outCapacity, when there is no input, the output
  // does not fit, or (Expand) the stream is malformed or lacks its end code.
  virtual int Compress(const unsigned char* in, int length, unsigned char* out, int outCapacity, int& outLength) = 0;
  virtual int Expand(const unsigned char* in, int length, unsigned char* out, int outCapacity, int& outLength) = 0;

  // The same through a pointer to the count (0 for a null pointer).
  int Compress(const unsigned char* in, int length, unsigned char* out, int outCapacity, int* outLength);
  int Expand(const unsigned char* in, int length, unsigned char* out, int outCapacity, int* outLength);
};

// Type 3: codes up to 15 bits; type 4: up to 12 bits; any other type null.
// Owned by the caller. Null (shown as message 4109 of module 26) when the
// object cannot be allocated; a table that cannot be allocated raises
// VaultUtilities::Error of module 26, message 4109.
VCompressor* cmp_create(unsigned type);

class VLZW15Compressor : public VCompressor {
 public:
  // maxBits is 15 or 12.
  explicit VLZW15Compressor(int maxBits);
  VLZW15Compressor(const VLZW15Compressor&) = delete;
  VLZW15Compressor& operator=(const VLZW15Compressor&) = delete;

  int Reset() override;
  using VCompressor::Compress;
  using VCompressor::Expand;
  int Compress(const unsigned char* in, int length, unsigned char* out, int outCapacity, int& outLength) override;
  int Expand(const unsigned char* in, int length, unsigned char* out, int outCapacity, int& outLength) override;

  static constexpr int kEndCode = 256;
  static constexpr int kBumpCode = 257;
  static constexpr int kFlushCode = 258;
  static constexpr int kFirstCode = 259;

 private:
  // 12 bytes. The compressor finds strings by hashing (parent, byte) into
  // the slots; the decoder indexes slots by code and keeps the string's
  // length in `code`.
  //
  // A string the decoder defines is also a run of the output it has
  // written: the previous string and the first byte after it. Strings
  // defined in the current Expand are copied from there (`position_`);
  // older ones, from a table carried over, are unwound through `parent`.
  struct Slot {
    std::int32_t code;
    std::int32_t parent;
    std::uint8_t byte;
  };

  // Writes the string of `code` (length `length`) at out[at]; false when
  // the table does not hold such a string.
  bool writeString(int code, int length, unsigned char* out, int at) const;

  const int maxBits_;
  const int maxCode_;
  const int tableSize_;
  std::vector<Slot> table_;
  std::vector<std::int32_t> position_;
  int nextCode_ = kFirstCode;
  int width_ = 9;
  int widthLimit_ = 511;
};
