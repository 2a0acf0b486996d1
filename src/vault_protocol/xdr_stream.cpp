/*
 * Moves raw bytes in and out of the buffer both stream directions share, with position_ marking
 * the next byte. Reads call checkOverflow before touching the buffer, so a refused read changes
 * neither the position nor the destination.
 */
#include "vault_protocol/xdr_stream.h"

#include <stdexcept>

#include "foundation/checked_cast.h"
#include "platform/coding.h"

namespace DIVA {
namespace RPCXDR {

namespace {
constexpr std::size_t kInitialCapacity = 256;
}  // namespace

XDRBase::XDRBase() { buffer_.reserve(kInitialCapacity); }

XDRBase::~XDRBase() = default;

void XDRBase::checkOverflow(std::uint32_t count) const {
  // Compares with what is left, so a huge count cannot wrap a sum: with 7 bytes held and position
  // 4, a count of 3 passes and 5 throws.
  if (buffer_.size() - position_ < count) throw std::overflow_error("Overflow in xdr - possible version mismatch");
}

XDRReader::XDRReader(const std::string& bytes) { buffer_.assign(bytes.begin(), bytes.end()); }

void XDRReader::getChar(char* destination, std::uint32_t count) {
  checkOverflow(count);
  std::copy(buffer_.begin() + position_, buffer_.begin() + position_ + count, destination);
  position_ += count;
}

void XDRReader::getString(std::string& destination, std::uint32_t count) {
  checkOverflow(count);
  // From a pointer: a range of vector iterators would be built in a
  // temporary string first.
  destination.assign(reinterpret_cast<const char*>(buffer_.data()) + position_, count);
  position_ += count;
}

void XDRReader::reset(std::uint32_t size) {
  buffer_.assign(size, 0);
  position_ = 0;
}

void XDRWriter::putChar(const char* source, std::uint32_t count) {
  buffer_.insert(buffer_.begin() + position_, source, source + count);
  position_ += count;
}

std::uint32_t XDRWriter::getLength() const { return CHECKED_CAST(std::uint32_t, position_); }

void XDRWriter::setLength() {
  // The length word needs bytes 0 to 3 to exist. position_ does not move, so an empty writer
  // records length 0.
  if (buffer_.size() < 4) buffer_.resize(4);
  coding::put_be32(buffer_.data(), getLength());
}

}  // namespace RPCXDR
}  // namespace DIVA
