#pragma once
// Fixed-width integers in a fixed byte order: little-endian for files,
// big-endian for the wire. Every format of the system packs and unpacks its
// numbers through these, never by copying a structure.
//
// put_le32/get_be16/... work on raw bytes; append_le32/... grow a string or a
// byte vector; ByteReader reads a bounded range and refuses to read past it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace coding {

// ---- Raw bytes ----

template <typename T>
inline void put_le(void* dst, T value) {
  static_assert(std::is_integral<T>::value, "integers only");
  using U = typename std::make_unsigned<T>::type;
  U v = static_cast<U>(value);
  auto* p = static_cast<unsigned char*>(dst);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename T>
inline void put_be(void* dst, T value) {
  static_assert(std::is_integral<T>::value, "integers only");
  using U = typename std::make_unsigned<T>::type;
  U v = static_cast<U>(value);
  auto* p = static_cast<unsigned char*>(dst);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p[sizeof(T) - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename T>
inline T get_le(const void* src) {
  static_assert(std::is_integral<T>::value, "integers only");
  using U = typename std::make_unsigned<T>::type;
  const auto* p = static_cast<const unsigned char*>(src);
  U v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<U>((v << 8) | p[i]);
  return static_cast<T>(v);
}

template <typename T>
inline T get_be(const void* src) {
  static_assert(std::is_integral<T>::value, "integers only");
  using U = typename std::make_unsigned<T>::type;
  const auto* p = static_cast<const unsigned char*>(src);
  U v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | p[i]);
  return static_cast<T>(v);
}

inline void put_le16(void* d, std::uint16_t v) { put_le(d, v); }
inline void put_le32(void* d, std::uint32_t v) { put_le(d, v); }
inline void put_le64(void* d, std::uint64_t v) { put_le(d, v); }
inline void put_be16(void* d, std::uint16_t v) { put_be(d, v); }
inline void put_be32(void* d, std::uint32_t v) { put_be(d, v); }
inline void put_be64(void* d, std::uint64_t v) { put_be(d, v); }
inline std::uint16_t get_le16(const void* s) { return get_le<std::uint16_t>(s); }
inline std::uint32_t get_le32(const void* s) { return get_le<std::uint32_t>(s); }
inline std::uint64_t get_le64(const void* s) { return get_le<std::uint64_t>(s); }
inline std::uint16_t get_be16(const void* s) { return get_be<std::uint16_t>(s); }
inline std::uint32_t get_be32(const void* s) { return get_be<std::uint32_t>(s); }
inline std::uint64_t get_be64(const void* s) { return get_be<std::uint64_t>(s); }

// ---- Growing buffers (std::string or std::vector of a byte type) ----

template <typename T, typename Buffer>
inline void append_le(Buffer& out, T value) {
  unsigned char b[sizeof(T)];
  put_le(b, value);
  out.insert(out.end(), b, b + sizeof(T));
}

template <typename T, typename Buffer>
inline void append_be(Buffer& out, T value) {
  unsigned char b[sizeof(T)];
  put_be(b, value);
  out.insert(out.end(), b, b + sizeof(T));
}

template <typename B> inline void append_le16(B& o, std::uint16_t v) { append_le(o, v); }
template <typename B> inline void append_le32(B& o, std::uint32_t v) { append_le(o, v); }
template <typename B> inline void append_le64(B& o, std::uint64_t v) { append_le(o, v); }
template <typename B> inline void append_be16(B& o, std::uint16_t v) { append_be(o, v); }
template <typename B> inline void append_be32(B& o, std::uint32_t v) { append_be(o, v); }
template <typename B> inline void append_be64(B& o, std::uint64_t v) { append_be(o, v); }

// ---- Bounded reading ----

// Raised by ByteReader when a read would pass the end of its range.
class ShortInput : public std::runtime_error {
 public:
  ShortInput() : std::runtime_error("read past the end of the input") {}
};

// Reads numbers and byte runs from [data, data + size) in order. The try_
// forms answer false and leave the position where it was; the plain forms
// raise ShortInput. Does not own the bytes.
class ByteReader {
 public:
  ByteReader(const void* data, std::size_t size)
      : p_(static_cast<const unsigned char*>(data)), size_(size) {}
  explicit ByteReader(const std::string& s) : ByteReader(s.data(), s.size()) {}
  template <typename Byte>
  explicit ByteReader(const std::vector<Byte>& v) : ByteReader(v.data(), v.size()) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ == size_; }

  template <typename T>
  bool try_le(T* out) {
    if (remaining() < sizeof(T)) return false;
    *out = get_le<T>(p_ + pos_);
    pos_ += sizeof(T);
    return true;
  }
  template <typename T>
  bool try_be(T* out) {
    if (remaining() < sizeof(T)) return false;
    *out = get_be<T>(p_ + pos_);
    pos_ += sizeof(T);
    return true;
  }
  bool try_bytes(void* out, std::size_t n) {
    if (remaining() < n) return false;
    for (std::size_t i = 0; i < n; ++i) static_cast<unsigned char*>(out)[i] = p_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool try_skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  std::uint8_t u8() { return le<std::uint8_t>(); }
  std::uint16_t le16() { return le<std::uint16_t>(); }
  std::uint32_t le32() { return le<std::uint32_t>(); }
  std::uint64_t le64() { return le<std::uint64_t>(); }
  std::uint16_t be16() { return be<std::uint16_t>(); }
  std::uint32_t be32() { return be<std::uint32_t>(); }
  std::uint64_t be64() { return be<std::uint64_t>(); }
  std::string bytes(std::size_t n) {
    if (remaining() < n) throw ShortInput();
    std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n;
    return s;
  }
  void skip(std::size_t n) {
    if (!try_skip(n)) throw ShortInput();
  }

 private:
  template <typename T>
  T le() {
    T v;
    if (!try_le(&v)) throw ShortInput();
    return v;
  }
  template <typename T>
  T be() {
    T v;
    if (!try_be(&v)) throw ShortInput();
    return v;
  }

  const unsigned char* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace coding
