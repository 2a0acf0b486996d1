#pragma once
// The byte holders of the vault protocol's XDR coding. A writer is filled
// front to back; a reader reads what was received and refuses to read past
// it. Both carry the protocol version their record codecs gate fields on.
// A reader or writer belongs to the one call that made it.

#include <cstdint>
#include <string>
#include <vector>

namespace DIVA {
namespace RPCXDR {

// The newest protocol version this client speaks.
constexpr std::uint32_t kClientProtocolVersion = 5724;

class XDRBase {
 public:
  std::uint32_t version() const { return version_; }
  void setVersion(std::uint32_t version) { version_ = version; }
  const std::vector<char>& bytes() const { return buffer_; }
  std::size_t position() const { return position_; }

  // std::overflow_error "Overflow in xdr - possible version mismatch" when
  // fewer than `count` bytes remain before the end of the bytes held.
  void checkOverflow(std::uint32_t count) const;

 protected:
  XDRBase();
  ~XDRBase();

  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::uint32_t version_ = kClientProtocolVersion;
};

class XDRReader : public XDRBase {
 public:
  XDRReader() = default;
  // Reads a received record (tests, fuzzing).
  explicit XDRReader(const std::string& bytes);

  void getChar(char* destination, std::uint32_t count);
  void getString(std::string& destination, std::uint32_t count);
  // `size` zero bytes, read from the start.
  void reset(std::uint32_t size);
  // The bytes held, for the receiver to fill after reset.
  char* data() { return buffer_.data(); }
  std::size_t remaining() const { return buffer_.size() - position_; }
};

class XDRWriter : public XDRBase {
 public:
  void putChar(const char* source, std::uint32_t count);
  std::uint32_t getLength() const;
  // Writes getLength big-endian over the first four bytes.
  void setLength();
};

// The reader (1) and writer (0) forms the call layer makes.
template <int Direction>
class Xdr;
template <>
class Xdr<0> : public XDRWriter {};
template <>
class Xdr<1> : public XDRReader {};

}  // namespace RPCXDR
}  // namespace DIVA
