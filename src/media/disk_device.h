#pragma once
// The disk family of the media device layer: a channel on a directory of a
// local or network disk, and the plain search over a pattern whose last
// backslash separates the directory from a name pattern ("C:\data\*.dat").
// Matches come in the order the directory lists them, "." and ".." left
// out; a directory that does not exist ends the search quietly.

#include <cstdint>

#include "foundation/file_name.h"

struct DiskChannel {
  std::int32_t labelLength = 0;
  VFileName name;
  std::int32_t driveType = 0;
  std::uint8_t mounted = 0;
  std::uint8_t ejected = 0;
};

// 1 with a new channel in `*context`, 0 (message 4204 of module 32) for a
// drive that does not exist, unless the path names a special backup object
// or ends in ".POOL".
int dsk_assign(const char* path, void** context);
// Frees the channel; 1.
int dsk_dassgn(void* context);

// The search set: every match, or only the directories. A pattern longer
// than the 513-byte search buffers is refused (null, logged).
void* dsk_fsearch(void* context, void* handle, const char* pattern, char* outName);
void* dsk_dsearch(void* context, void* handle, const char* pattern, char* outName);
