#include "formats/byte_buffer.h"

#include <cstring>
#include <new>

#include "logging/log_show.h"

namespace {

constexpr int kModule = 16;
constexpr int kMessageNoMemory = 4109;

enum Kind : std::int32_t { kView = 0, kOwned = 1, kCallers = 2 };

// Positions are offsets from the storage start; `count` and `free` are kept
// as fields since buf_setdata declares data the positions do not show.
struct Buffer {
  std::int32_t kind = kView;
  unsigned char* start = nullptr;
  std::uint32_t read = 0;
  std::uint32_t write = 0;
  std::uint32_t capacity = 0;
  std::uint32_t free = 0;
  std::uint32_t count = 0;
};

Buffer* from(void* handle) { return static_cast<Buffer*>(handle); }

void empty(Buffer& b) {
  b.read = b.write = 0;
  b.free = b.capacity;
  b.count = 0;
}

// Moves the bytes from `offset` up to the write position to the start;
// the caller sets the positions.
void shiftDown(Buffer& b, std::uint32_t offset) {
  if (offset > 0 && b.write > offset) std::memmove(b.start, b.start + offset, b.write - offset);
}

void align(Buffer& b) {
  if (b.read == 0) return;
  std::memmove(b.start, b.start + b.read, b.count);
  b.read = 0;
  b.write = b.count;
  b.free = b.capacity - b.count;
}

}  // namespace

void* buf_create(void* storage, std::uint32_t n) {
  auto* b = new (std::nothrow) Buffer;
  unsigned char* owned = nullptr;
  if (b && n > 0 && !storage) {
    owned = new (std::nothrow) unsigned char[n];
    if (!owned) {
      delete b;
      b = nullptr;
    }
  }
  if (!b) {
    log_showEx(nullptr, kModule, kMessageNoMemory, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(n)));
    return nullptr;
  }
  b->kind = n == 0 ? kView : owned ? kOwned : kCallers;
  b->start = owned ? owned : static_cast<unsigned char*>(storage);
  b->capacity = b->free = n;
  return b;
}

int buf_remove(void* handle) {
  Buffer* b = from(handle);
  if (!b) return 0;
  if (b->kind == kOwned) delete[] b->start;
  delete b;
  return 0;
}

int buf_map(void* destination, void* source) {
  Buffer* d = from(destination);
  const Buffer* s = from(source);
  if (!d || !s) return 0;
  // Storage the destination owned would otherwise be lost with the overwritten pointer.
  if (d->kind == kOwned && d->start != s->start) delete[] d->start;
  *d = *s;
  d->kind = kView;
  return 1;
}

int buf_copy(void* destination, void* source, std::uint32_t n) {
  Buffer* d = from(destination);
  Buffer* s = from(source);
  if (!d || !s || s->count < n || d->free < n) return 0;
  if (n > 0) std::memmove(d->start + d->write, s->start + s->read, n);
  s->read += n;
  s->count -= n;
  d->write += n;
  d->free -= n;
  d->count += n;
  return 1;
}

int buf_jumpBack(void* handle, std::uint32_t n) {
  Buffer* b = from(handle);
  if (!b || n > b->read) return 0;
  b->read -= n;
  b->count += n;
  return 1;
}

int buf_setdata(void* handle, std::uint32_t n) {
  Buffer* b = from(handle);
  if (!b || n > b->capacity) return 0;
  // The data lies at the start: reading starts there and writing appends
  // after it, so that a later write cannot land on unread bytes.
  b->read = 0;
  b->write = n;
  b->count = n;
  b->free = b->capacity - n;
  return 1;
}

int buf_reset(void* handle) {
  Buffer* b = from(handle);
  if (!b) return 0;
  empty(*b);
  return 1;
}

int buf_align(void* handle) {
  Buffer* b = from(handle);
  if (!b) return 0;
  align(*b);
  return 1;
}

std::uint32_t buf_pad(void* handle, std::uint32_t unit) {
  Buffer* b = from(handle);
  if (!b || unit == 0) return 0;
  if (b->count % unit == 0) return b->count;
  const std::uint32_t k = unit - b->count % unit;
  if (b->free < k) align(*b);
  if (b->free < k) return 0;
  std::memset(b->start + b->write, 0, k);
  b->write += k;
  b->free -= k;
  b->count += k;
  return b->count;
}

std::uint32_t buf_write(const void* source, std::uint32_t n, void* handle) {
  Buffer* b = from(handle);
  if (!b) return 0;
  const std::uint32_t m = n < b->free ? n : b->free;
  if (m == 0) return 0;
  if (source) {
    std::memmove(b->start + b->write, source, m);
  } else {
    std::memset(b->start + b->write, 0, m);
  }
  b->write += m;
  b->free -= m;
  b->count += m;
  return m;
}

std::uint32_t buf_read(void* destination, std::uint32_t n, void* handle) {
  Buffer* b = from(handle);
  if (!b) return 0;
  const std::uint32_t m = n < b->count ? n : b->count;
  if (m == 0) return 0;
  std::memmove(destination, b->start + b->read, m);
  b->read += m;
  b->count -= m;
  return m;
}

int buf_ltrim(void* handle, std::uint32_t n) {
  Buffer* b = from(handle);
  if (!b) return 0;
  if (n == 0) return 1;
  if (n >= b->capacity || b->write < n) {
    empty(*b);
    return 1;
  }
  shiftDown(*b, n);
  // Unread bytes among the n dropped leave the count with them.
  if (n > b->read) {
    b->count -= n - b->read;
    b->read = 0;
  } else {
    b->read -= n;
  }
  b->write = b->read + b->count;
  b->free = b->capacity - b->write;
  return 1;
}

int buf_ltrim(void* handle) {
  Buffer* b = from(handle);
  if (!b) return 0;
  std::uint32_t i = b->read;
  // Zero bytes at the read position are filler; the scan may pass the
  // write position into zeroed storage.
  while (i < b->capacity && b->start[i] == 0) {
    if (b->count > 0) --b->count;
    ++i;
  }
  if (i == 0) return 1;
  if (i >= b->capacity || b->write < i) {
    empty(*b);
    return 1;
  }
  shiftDown(*b, i);
  b->read = 0;
  b->write = b->count;
  b->free = b->capacity - b->count;
  return 1;
}
