#pragma once
// The buf_ family: a fixed-capacity byte buffer with a read position and a
// write position, seen by callers as an untyped handle. Bytes already read
// stay before the read position until buf_align, buf_pad, buf_ltrim or
// buf_reset reclaims them; nothing ever grows the storage.
//
// Ownership: a buffer made over caller storage never frees it; one whose
// storage buf_create allocated frees it in buf_remove; a view made by
// buf_map shares its source's storage and frees nothing. A buffer is used by
// one thread at a time. Nothing raises: results are 1 or 0, a handle or
// null, or a byte count that may be short. A null handle gives 0.

#include <cstdint>

// n = 0: an empty buffer over `storage` (may be null). `storage` given and
// n > 0: the caller's n bytes, left to the caller. Null and n > 0: n bytes
// allocated here. Null (logged) when memory runs out.
void* buf_create(void* storage, std::uint32_t n);
// Frees the storage when the buffer allocated it, then the handle. 0.
int buf_remove(void* handle);
// Makes `destination` a non-owning view of the source's storage, with a copy
// of its positions. 1.
int buf_map(void* destination, void* source);
// Moves n bytes from the source's unread data to the destination's free
// space: 1, or 0 with nothing moved when either side lacks n bytes.
int buf_copy(void* destination, void* source, std::uint32_t n);
// Makes the last n bytes read unread again: 1, or 0 with nothing changed
// when fewer than n bytes lie before the read position.
int buf_jumpBack(void* handle, std::uint32_t n);
// Declares the first n bytes of the storage as data (positions unchanged),
// for storage that came filled: 1, or 0 when n exceeds the capacity.
int buf_setdata(void* handle, std::uint32_t n);
// Empties the buffer. 1.
int buf_reset(void* handle);
// Moves the unread bytes to the start of the storage. 1.
int buf_align(void* handle);
// Appends zero bytes up to a multiple of `unit`, compacting first when the
// free space is short: the new count, or 0 when they do not fit.
std::uint32_t buf_pad(void* handle, std::uint32_t unit);
// Appends up to n bytes (zeros for a null source): the count written.
std::uint32_t buf_write(const void* source, std::uint32_t n, void* handle);
// Takes up to n unread bytes: the count read.
std::uint32_t buf_read(void* destination, std::uint32_t n, void* handle);
// Drops the first n bytes of the storage; unread bytes among them leave the
// count too. n past the written part empties the buffer. 1.
int buf_ltrim(void* handle, std::uint32_t n);
// Drops the bytes read and the zero filler at the read position. 1.
int buf_ltrim(void* handle);
