#pragma once
// The agent RPC's XDR variant over memory streams: no padding to four
// bytes, characters as single bytes, strings with their zero byte, and
// filters of their own for standard strings and containers. Every filter
// returns 1 or 0 and acts on the stream's x_op; a failed move reads or
// writes nothing and leaves the position alone. A stream is used by one
// thread at a time. (The vault protocol client has a coding of its own.)
//
// The names are C++ functions, so they never bind to the C library's
// compatibility xdr_ symbols.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

struct xdr;

// The stream's operations; slot 5 stays empty.
struct xdr_ops {
  int (*x_getlong)(xdr*, std::int32_t*);
  int (*x_putlong)(xdr*, const std::int32_t*);
  int (*x_gethyper)(xdr*, std::uint64_t*);
  int (*x_puthyper)(xdr*, const std::uint64_t*);
  int (*x_getbytes)(xdr*, char*, std::uint32_t);
  void* x_unused;
  int (*x_putbytes)(xdr*, const char*, std::uint32_t);
  std::uint32_t (*x_getpostn)(xdr*);
  int (*x_setpostn)(xdr*, std::uint32_t);
  char* (*x_inline)(xdr*, std::uint32_t);
  void (*x_destroy)(xdr*);
};

struct xdr {
  xdr_op x_op = XDR_ENCODE;
  xdr_ops* x_ops = nullptr;   // owned by the stream, freed by x_destroy
  char* x_public = nullptr;   // the caller's buffer, or null
  char* x_private = nullptr;  // the stream's own buffer, or null
  char* x_base = nullptr;     // the position
  std::uint32_t x_handy = 0;  // the whole buffer size
  std::int32_t x_version = 0; // protocol version for record codecs
};

// An element or record filter: the stream and a pointer to the value.
typedef int (*xdrproc_t)(xdr*, void*);

// Makes a stream over `buffer` (kept by the caller) or over a buffer of
// `size` bytes of its own when `buffer` is null; x_version 0. False when
// memory runs out.
bool xdrmem_create(xdr* stream, char* buffer, std::uint32_t size, xdr_op op);
// x_destroy through the table; a stream without a table is left alone.
void xdr_destroy(xdr* stream);

// True (and the overflow logged) when n bytes do not fit between the
// position and the end of the buffer.
bool xdrmem_overflows(xdr* stream, std::uint64_t n);

// Record streams and stdio streams do not exist; the runtime frames records.
void xdrrec_create(xdr* stream, std::uint32_t sendSize, std::uint32_t receiveSize, void* handle,
                   int (*readit)(void*, void*, int), int (*writeit)(void*, void*, int));
int xdrrec_endofrecord(xdr* stream, int sendNow);
int xdrrec_skiprecord(xdr* stream);
int xdrrec_eof(xdr* stream);
void xdrstdio_create(xdr* stream, void* file, xdr_op op);

int xdr_void(xdr* stream, void* unused);
int xdr_int(xdr* stream, std::int32_t* value);
int xdr_u_int(xdr* stream, std::uint32_t* value);
int xdr_long(xdr* stream, std::int32_t* value);
int xdr_u_long(xdr* stream, std::uint32_t* value);
int xdr_enum(xdr* stream, std::int32_t* value);
int xdr_short(xdr* stream, std::int16_t* value);
int xdr_u_short(xdr* stream, std::uint16_t* value);
int xdr_char(xdr* stream, char* value);
int xdr_u_char(xdr* stream, unsigned char* value);
int xdr_u_int64(xdr* stream, std::uint64_t* value);
int xdr_opaque(xdr* stream, char* buffer, std::uint32_t length);
// A null *buffer is allocated (malloc) on decode and freed by XDR_FREE.
int xdr_bytes(xdr* stream, char** buffer, std::uint32_t* count, std::uint32_t maximum);
// Maximum 0 with a null *text: no limit.
int xdr_string(xdr* stream, char** text, std::uint32_t maximum);
int xdr_char_string(xdr* stream, char* buffer, std::uint32_t bufferSize);
int xdr_vector(xdr* stream, char* base, std::uint32_t count, std::uint32_t elementSize, xdrproc_t element);
int xdr_std_string(xdr* stream, std::string* value);
int xdr_std_stringvector(xdr* stream, std::vector<std::string>* value);
int xdr_std_stringstringmap(xdr* stream, std::map<std::string, std::string>* value);
int xdr_std_stringstringpairvector(xdr* stream, std::vector<std::pair<std::string, std::string>>* value);

// A typed filter as an xdrproc_t: xdr_proc<xdr_int> calls xdr_int with the
// pointer converted back to the filter's own type.
template <typename F>
struct xdr_proc_target;
template <typename T>
struct xdr_proc_target<int (*)(xdr*, T*)> {
  using type = T;
};
template <auto F>
int xdr_proc(xdr* stream, void* value) {
  return F(stream, static_cast<typename xdr_proc_target<decltype(F)>::type*>(value));
}
