/*
 * Moves values between memory and a byte buffer, in a direction set by the stream's x_op. A filter
 * switches on x_op and calls the table in x_ops, whose memXxx functions check the bytes left,
 * copy, and advance x_base. Counted decodes first go through getCount, which compares the claimed
 * size with what remains, so a false count is refused before memory is allocated for it. A stream
 * needs xdrmem_create before a filter is used and xdr_destroy afterwards; in between, x_base stays
 * within the buffer.
 */
#include "rpc/xdr.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/checked_cast.h"
#include "logging/log_show.h"
#include "platform/coding.h"

namespace {

const int kModule = 16;

// xdrmem_create sets exactly one of the two pointers, so the null test picks the buffer in use.
char* bufferStart(const xdr* x) { return x->x_public ? x->x_public : x->x_private; }

// Relies on x_base lying between the start and start + x_handy; a position past the end would wrap
// to a huge unsigned value and defeat the bounds checks.
std::uint64_t remaining(const xdr* x) {
  return static_cast<std::uint64_t>(bufferStart(x) + x->x_handy - x->x_base);
}

int memGetLong(xdr* x, std::int32_t* value) {
  // The check comes before the store and the advance, so a short buffer leaves both *value and the
  // position as they were.
  if (xdrmem_overflows(x, 4)) return 0;
  *value = static_cast<std::int32_t>(coding::get_be32(x->x_base));
  x->x_base += 4;
  return 1;
}

int memPutLong(xdr* x, const std::int32_t* value) {
  if (xdrmem_overflows(x, 4)) return 0;
  coding::put_be32(x->x_base, static_cast<std::uint32_t>(*value));
  x->x_base += 4;
  return 1;
}

int memGetHyper(xdr* x, std::uint64_t* value) {
  if (xdrmem_overflows(x, 8)) return 0;
  *value = coding::get_be64(x->x_base);
  x->x_base += 8;
  return 1;
}

int memPutHyper(xdr* x, const std::uint64_t* value) {
  if (xdrmem_overflows(x, 8)) return 0;
  coding::put_be64(x->x_base, *value);
  x->x_base += 8;
  return 1;
}

int memGetBytes(xdr* x, char* destination, std::uint32_t n) {
  if (xdrmem_overflows(x, n)) return 0;
  // A zero length may come with a null pointer, which memcpy does not allow even for no bytes.
  if (n != 0) std::memcpy(destination, x->x_base, n);
  x->x_base += n;
  return 1;
}

int memPutBytes(xdr* x, const char* source, std::uint32_t n) {
  if (xdrmem_overflows(x, n)) return 0;
  // xdr_string and xdr_char_string encode a null text as count 0 and still pass the null pointer
  // here.
  if (n != 0) std::memcpy(x->x_base, source, n);
  x->x_base += n;
  return 1;
}

std::uint32_t memGetPostn(xdr* x) { return static_cast<std::uint32_t>(x->x_base - bufferStart(x)); }

int memSetPostn(xdr* x, std::uint32_t offset) {
  // An offset equal to x_handy is valid: it is the end, where 0 bytes remain.
  if (offset > x->x_handy) return 0;
  x->x_base = bufferStart(x) + offset;
  return 1;
}

char* memInline(xdr* x, std::uint32_t n) {
  // Compares directly instead of calling xdrmem_overflows, so a refusal here is not logged.
  if (n > remaining(x)) return nullptr;
  char* at = x->x_base;
  x->x_base += n;
  return at;
}

void memDestroy(xdr* x) {
  if (!x) return;
  delete x->x_ops;
  x->x_ops = nullptr;
  // Null when the caller supplied the buffer, and free ignores null; the caller's memory is
  // therefore left alone.
  std::free(x->x_private);
  x->x_private = nullptr;
}

// A failed decode goes back to where it started.
int failAt(xdr* x, char* start) {
  x->x_base = start;
  return 0;
}

// Reads a count from the wire and checks that `perElement` bytes per
// counted element remain; on failure the position goes back before the count.
bool getCount(xdr* x, std::uint32_t* count, std::uint64_t perElement) {
  char* const start = x->x_base;
  std::int32_t word;
  // A failed x_getlong has not moved, so there is nothing to rewind on this path.
  if (!x->x_ops->x_getlong(x, &word)) return false;
  *count = static_cast<std::uint32_t>(word);
  // The product is 64-bit because perElement is, so it cannot wrap: count 0xFFFFFFFF times 8 is
  // 0x7FFFFFFF8. A count of 1 with perElement 8 and 7 bytes left is refused.
  return !xdrmem_overflows(x, *count * perElement) || failAt(x, start);
}

int putCount(xdr* x, std::size_t count) {
  // The second cast keeps the bit pattern, so a count above 0x7FFFFFFF travels as a negative word
  // and getCount's cast turns it back.
  const std::int32_t word = static_cast<std::int32_t>(CHECKED_CAST(std::uint32_t, count));
  return x->x_ops->x_putlong(x, &word);
}

// A 16- or 32-bit value as one 32-bit word.
template <typename T>
int xdrAsWord(xdr* x, T* value) {
  // Encoding int16 -2 gives the word FFFFFFFE, while uint16 0xFFFE gives 0000FFFE. Decoding does
  // not examine the upper half: the word 0x00012345 read as uint16 yields 0x2345.
  std::int32_t word;
  switch (x->x_op) {
    case XDR_ENCODE:
      word = static_cast<std::int32_t>(*value);
      return x->x_ops->x_putlong(x, &word);
    case XDR_DECODE:
      if (!x->x_ops->x_getlong(x, &word)) return 0;
      *value = static_cast<T>(static_cast<std::uint32_t>(word));
      return 1;
    case XDR_FREE: return 1;
  }
  return 0;
}

}  // namespace

// The length is 64-bit so that getCount can pass a count times an element size without narrowing
// it first.
bool xdrmem_overflows(xdr* x, std::uint64_t n) {
  if (n <= remaining(x)) return false;
  log_show(kModule, 4099, "XDR buffer overflows");
  log_show(kModule, 16385, "len: %d", static_cast<int>(n));
  log_show(kModule, 16385, "xdrs->x_handy: %d", static_cast<int>(x->x_handy));
  return true;
}

// The stream's fields are written after both allocations succeed, so a false return leaves the
// caller's xdr unchanged.
bool xdrmem_create(xdr* x, char* buffer, std::uint32_t size, xdr_op op) {
  xdr_ops* ops = new (std::nothrow) xdr_ops{memGetLong,  memPutLong,  memGetHyper, memPutHyper,
                                            memGetBytes, nullptr,     memPutBytes, memGetPostn,
                                            memSetPostn, memInline,   memDestroy};
  if (!ops) return false;
  char* own = nullptr;
  if (!buffer) {
    // malloc(0) may return null, which would look like exhausted memory; asking for one byte keeps
    // an empty stream valid.
    own = static_cast<char*>(std::malloc(size ? size : 1));
    if (!own) {
      delete ops;
      return false;
    }
  }
  x->x_op = op;
  x->x_ops = ops;
  x->x_public = buffer;
  x->x_private = own;
  x->x_base = buffer ? buffer : own;
  x->x_handy = size;
  x->x_version = 0;
  return true;
}

void xdr_destroy(xdr* x) {
  // memDestroy nulls x_ops, so a second call stops at this test.
  if (x && x->x_ops) x->x_ops->x_destroy(x);
}

// Leaves the stream untouched: x_ops is not set here, so a default-constructed xdr still has no
// table for the filters to call.
void xdrrec_create(xdr*, std::uint32_t, std::uint32_t, void*, int (*)(void*, void*, int),
                   int (*)(void*, void*, int)) {}
int xdrrec_endofrecord(xdr*, int) { return 0; }
int xdrrec_skiprecord(xdr*) { return 0; }
int xdrrec_eof(xdr*) { return 0; }
void xdrstdio_create(xdr*, void*, xdr_op) {}

int xdr_void(xdr*, void*) { return 1; }

int xdr_int(xdr* x, std::int32_t* value) {
  switch (x->x_op) {
    case XDR_ENCODE: return x->x_ops->x_putlong(x, value);
    case XDR_DECODE: return x->x_ops->x_getlong(x, value);
    case XDR_FREE: return 1;
  }
  return 0;
}

// The table moves signed words, so unsigned values take the casting route of xdrAsWord instead of
// xdr_int's direct call.
int xdr_u_int(xdr* x, std::uint32_t* value) { return xdrAsWord(x, value); }

int xdr_long(xdr* x, std::int32_t* value) { return xdr_int(x, value); }
int xdr_u_long(xdr* x, std::uint32_t* value) { return xdr_u_int(x, value); }
int xdr_enum(xdr* x, std::int32_t* value) { return xdr_int(x, value); }

// Encoding widens by the type's own rule (sign- or zero-extends); decoding keeps the low bits.
int xdr_short(xdr* x, std::int16_t* value) { return xdrAsWord(x, value); }
int xdr_u_short(xdr* x, std::uint16_t* value) { return xdrAsWord(x, value); }

// A character takes one byte on the wire, unlike a short, which xdrAsWord widens to four.
int xdr_char(xdr* x, char* value) { return xdr_opaque(x, value, 1); }

int xdr_u_char(xdr* x, unsigned char* value) { return xdr_opaque(x, reinterpret_cast<char*>(value), 1); }

int xdr_u_int64(xdr* x, std::uint64_t* value) {
  switch (x->x_op) {
    case XDR_ENCODE: return x->x_ops->x_puthyper(x, value);
    case XDR_DECODE: return x->x_ops->x_gethyper(x, value);
    case XDR_FREE: return 1;
  }
  return 0;
}

// No count is written, so the reader must already know the length.
int xdr_opaque(xdr* x, char* buffer, std::uint32_t length) {
  switch (x->x_op) {
    case XDR_ENCODE: return x->x_ops->x_putbytes(x, buffer, length);
    case XDR_DECODE: return x->x_ops->x_getbytes(x, buffer, length);
    case XDR_FREE: return 1;
  }
  return 0;
}

// On decode a null *buffer is allocated here; a non-null one must have room for `maximum` bytes,
// since that is the limit the count is held to.
int xdr_bytes(xdr* x, char** buffer, std::uint32_t* count, std::uint32_t maximum) {
  switch (x->x_op) {
    case XDR_ENCODE:
      if (!xdr_u_int(x, count)) return 0;
      return x->x_ops->x_putbytes(x, *buffer, *count);
    case XDR_DECODE: {
      char* const start = x->x_base;
      std::uint32_t n;
      if (!getCount(x, &n, 1)) return 0;
      if (n > maximum) return failAt(x, start);
      *count = n;
      // Success with count 0 leaves *buffer as it was, so it may still be null.
      if (n == 0) return 1;
      if (!*buffer) {
        *buffer = static_cast<char*>(std::malloc(n));
        if (!*buffer) return failAt(x, start);
      }
      // Cannot run short: getCount has already shown that n bytes remain.
      return x->x_ops->x_getbytes(x, *buffer, n);
    }
    case XDR_FREE:
      std::free(*buffer);
      *buffer = nullptr;
      return 1;
  }
  return 0;
}

int xdr_string(xdr* x, char** text, std::uint32_t maximum) {
  switch (x->x_op) {
    case XDR_ENCODE: {
      // The count includes the zero byte: "abc" is sent as 4 and four bytes. A null text is sent
      // as 0 and decodes to an empty string, not to null.
      std::uint32_t n = *text ? CHECKED_CAST(std::uint32_t, std::strlen(*text) + 1) : 0;
      if (!xdr_u_int(x, &n)) return 0;
      return x->x_ops->x_putbytes(x, *text, n);
    }
    case XDR_DECODE: {
      char* const start = x->x_base;
      std::uint32_t n;
      if (!getCount(x, &n, 1)) return 0;
      // Everything is checked before anything is allocated or read.
      bool fits = *text ? n <= maximum : (maximum == 0 || n <= maximum);
      // The caller's buffer is emptied before the verdict, so a string refused below leaves no old
      // text; it also gives count 0 its empty result.
      if (*text) **text = '\0';
      // Peeking at the last byte stays in bounds because getCount checked n; the test for 0 keeps
      // n - 1 from wrapping.
      if (!fits || (n != 0 && x->x_base[n - 1] != '\0')) return failAt(x, start);
      // Count 0 still needs one byte to hold the terminator.
      if (!*text) {
        *text = static_cast<char*>(std::malloc(n ? n : 1));
        if (!*text) return failAt(x, start);
        **text = '\0';
      }
      return x->x_ops->x_getbytes(x, *text, n);
    }
    case XDR_FREE:
      std::free(*text);
      *text = nullptr;
      return 1;
  }
  return 0;
}

int xdr_char_string(xdr* x, char* buffer, std::uint32_t bufferSize) {
  switch (x->x_op) {
    case XDR_ENCODE: {
      std::uint32_t n = buffer ? CHECKED_CAST(std::uint32_t, std::strlen(buffer)) : 0;
      if (!xdr_u_int(x, &n)) return 0;
      return x->x_ops->x_putbytes(x, buffer, n);
    }
    case XDR_DECODE: {
      char* const start = x->x_base;
      std::uint32_t n;
      if (!getCount(x, &n, 1)) return 0;
      // Count 3 fits a 4-byte buffer but not a 3-byte one.
      if (n >= bufferSize) return failAt(x, start);  // no room for the zero byte
      if (!x->x_ops->x_getbytes(x, buffer, n)) return 0;
      buffer[n] = '\0';
      return 1;
    }
    case XDR_FREE: return 1;
  }
  return 0;
}

// elementSize is the stride in memory, not the size on the wire: int16 elements lie 2 bytes apart
// but take 4 encoded. The count is not sent.
int xdr_vector(xdr* x, char* base, std::uint32_t count, std::uint32_t elementSize, xdrproc_t element) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!element(x, base + static_cast<std::size_t>(i) * elementSize)) return 0;
  }
  return 1;
}

int xdr_std_string(xdr* x, std::string* value) {
  switch (x->x_op) {
    case XDR_ENCODE:
      if (!putCount(x, value->size())) return 0;
      return x->x_ops->x_putbytes(x, value->data(), static_cast<std::uint32_t>(value->size()));
    case XDR_DECODE: {
      std::uint32_t n;
      if (!getCount(x, &n, 1)) return 0;
      // Copies straight from the stream, bypassing x_getbytes, so the position must be advanced by
      // hand. The explicit length keeps embedded zero bytes.
      value->assign(x->x_base, n);
      x->x_base += n;
      return 1;
    }
    case XDR_FREE: return 1;
  }
  return 0;
}

namespace {

// Shared shape of the container filters: count, then elements; a decoded
// count is checked against the bytes left (each element takes at least
// `minimumElement` bytes) before the container is touched.
template <typename Container, typename EncodeOne, typename DecodeOne>
int xdrContainer(xdr* x, Container* value, std::uint64_t minimumElement, EncodeOne encodeOne,
                 DecodeOne decodeOne) {
  switch (x->x_op) {
    case XDR_ENCODE:
      if (!putCount(x, value->size())) return 0;
      for (auto& item : *value) {
        if (!encodeOne(item)) return 0;
      }
      return 1;
    case XDR_DECODE: {
      std::uint32_t n;
      if (!getCount(x, &n, minimumElement)) return 0;
      value->clear();
      for (std::uint32_t i = 0; i < n; ++i) {
        // Elements decoded so far stay in the container, and the position is not returned to the
        // container's count.
        if (!decodeOne()) return 0;
      }
      return 1;
    }
    case XDR_FREE: return 1;
  }
  return 0;
}

// The second string is not attempted when the first fails.
int xdrPair(xdr* x, std::string* first, std::string* second) {
  return xdr_std_string(x, first) && xdr_std_string(x, second);
}

}  // namespace

int xdr_std_stringvector(xdr* x, std::vector<std::string>* value) {
  // An empty string still costs its 4-byte count, hence the minimum of 4; a pair of strings costs
  // 8.
  return xdrContainer(
      x, value, 4, [x](std::string& item) { return xdr_std_string(x, &item); },
      [x, value] {
        std::string item;
        if (!xdr_std_string(x, &item)) return false;
        value->push_back(std::move(item));
        return true;
      });
}

int xdr_std_stringstringmap(xdr* x, std::map<std::string, std::string>* value) {
  return xdrContainer(
      x, value, 8,
      [x](const std::pair<const std::string, std::string>& item) {
        // Map keys are const, but xdr_std_string takes a mutable pointer because it also decodes,
        // so encoding works on copies.
        std::string key = item.first;
        std::string mapped = item.second;
        return xdrPair(x, &key, &mapped);
      },
      [x, value] {
        std::string key;
        std::string mapped;
        if (!xdrPair(x, &key, &mapped)) return false;
        (*value)[key] = std::move(mapped);  // a repeated key keeps the last value
        return true;
      });
}

int xdr_std_stringstringpairvector(xdr* x, std::vector<std::pair<std::string, std::string>>* value) {
  if (x->x_op == XDR_DECODE) {
    // Reserve only after the count has been checked against the bytes left.
    char* const start = x->x_base;
    std::uint32_t n;
    if (!getCount(x, &n, 8)) return 0;
    // xdrContainer reads the count itself, so the position goes back to it after this look ahead.
    x->x_base = start;
    value->clear();
    value->reserve(n);
  }
  return xdrContainer(
      x, value, 8, [x](std::pair<std::string, std::string>& item) { return xdrPair(x, &item.first, &item.second); },
      [x, value] {
        std::pair<std::string, std::string> item;
        if (!xdrPair(x, &item.first, &item.second)) return false;
        value->push_back(std::move(item));
        return true;
      });
}
