#pragma once
// The media device layer: a storage medium opened by name yields a
// MediaDevice record with its family's context and a table of operations,
// used through the dev_ dispatchers. The disk family (disk_device.h) serves
// directories; a device is used by one thread at a time.
//
// Built so far: disk names with the search set (searches, directory
// creation), dev_assign_to_disk, the dev_fsearch and dev_dcreate
// dispatchers and dev_dassgn. Tape names and the disk stream set (mode 0)
// are refused at assignment.
//
// Operation results: 1 success, 0 failure or nothing found, negative for
// disk failures; handles null on failure or at the end of a search. Every
// failure is logged by the operation itself.

#include <cstdint>
#include <string>

struct MediaDevice {
  typedef void* (*SearchOperation)(void* context, void* handle, const char* pattern, char* outName);
  typedef int (*CreateDirectoryOperation)(void* context, const char* path, int length, const void* header,
                                          char* outName, int flag);
  typedef int (*ReleaseOperation)(void* context);

  void* context = nullptr;  // the family's state (a DiskChannel for disks)
  int mode = 0;             // 0 stream set, otherwise search set
  std::string displayName;  // "C:" or "\\UNC\path"
  CreateDirectoryOperation dcreate = nullptr;
  SearchOperation fsearch = nullptr;
  SearchOperation dsearch = nullptr;
  ReleaseOperation dassgn = nullptr;
};

// A device for a directory pattern (logical names translated); null when it
// cannot be assigned (logged, message 4096 of module 15).
MediaDevice* dev_assign(const char* name, int mode);
// The disk search device for the directory of a path (UNC allowed).
MediaDevice* dev_assign_to_disk(const char* path);
// Releases the device and frees the record; 0.
int dev_dassgn(MediaDevice* device);

// Search protocol: a null handle and a pattern start a search and give the
// first match's full name in `outName` (513 bytes); the handle then gives
// the next one; null at the end. A null `outName` ends the search.
void* dev_fsearch(MediaDevice* device, void* handle, const char* pattern, char* outName);
void* dev_dsearch(MediaDevice* device, void* handle, const char* pattern, char* outName);
int dev_dcreate(MediaDevice* device, const char* path, int length, const void* header, char* outName, int flag);
