#pragma once
// The media device layer: a storage medium opened by name yields a
// MediaDevice record with its family's context and a table of operations,
// used through the dev_ dispatchers. The disk family (disk_device.h) serves
// directories; a device is used by one thread at a time.
//
// "TapeN" names (after translation) go to the tape family (tape_device.h);
// the other tape forms ("/dev/...", "STxN") have no family and are refused
// at assignment.
//
// Operation results: 1 success, 0 failure or nothing found, negative for
// disk failures; handles null on failure or at the end of a search. Every
// failure is logged by the operation itself.

#include <cstdint>
#include <string>

#include "storage_io/media_calls.h"

class full_pth;

struct MediaDevice {
  // The operation table, in slot order; a slot a family does not fill stays null.
  typedef int (*InitOperation)(void* context, const char* label, int length);
  typedef int (*MountOperation)(void* context, unsigned word, char* label, int length);
  typedef int (*DismountOperation)(void* context, int flag, int immediate);
  typedef int (*FinishOperation)(void* context, const char* trailer, int count);
  typedef int (*CreateDirectoryOperation)(void* context, const char* path, int length, const void* header,
                                          char* outName, int flag);
  typedef void* (*PathSearchOperation)(void* context, void* handle, const char* pattern, char* outName,
                                       full_pth* path);
  typedef void* (*SearchOperation)(void* context, void* handle, const char* pattern, char* outName);
  typedef void* (*CreateOperation)(void* context, const char* name, int lengthOrFlags, const void* header,
                                   char* outName);
  typedef void* (*AccessOperation)(void* search, int length, void* first, void* second, void* third);
  typedef int (*SeekOperation)(void* file, std::int32_t offset, int origin);
  typedef int (*WriteOperation)(void* file, const void* buffer, int length, int* count);
  typedef int (*ReadOperation)(void* file, void* buffer, int length, int* count);
  typedef int (*CloseOperation)(void* file, void* second);
  typedef int (*DeleteOperation)(const char* path);
  typedef int (*FileFlagOperation)(void* file);
  typedef int (*ReleaseOperation)(void* context);
  typedef int (*AfterReleaseOperation)();
  typedef int (*InfoOperation)(void* context, int code, std::uint32_t* value);

  void* context = nullptr;  // the family's state (a DiskChannel for disks)
  int mode = 0;             // 0 stream set, otherwise search set
  std::string displayName;  // "C:" or "\\UNC\path"
  InitOperation init = nullptr;
  MountOperation mount = nullptr;
  DismountOperation dismount = nullptr;
  FinishOperation finish = nullptr;
  CreateDirectoryOperation dcreate = nullptr;
  PathSearchOperation fsearchpath = nullptr;
  SearchOperation fsearch = nullptr;
  SearchOperation dsearch = nullptr;
  CreateOperation create = nullptr;
  AccessOperation access = nullptr;
  SeekOperation seek = nullptr;
  WriteOperation write = nullptr;
  ReadOperation read = nullptr;
  CloseOperation close = nullptr;
  DeleteOperation del = nullptr;  // "delete"
  FileFlagOperation error = nullptr;
  FileFlagOperation eom = nullptr;
  ReleaseOperation dassgn = nullptr;
  AfterReleaseOperation afterDassgn = nullptr;
  InfoOperation getinfo = nullptr;
};

// The other dispatchers: each calls its slot (a null slot is a caller
// error) and returns its result unchanged. Those given the device pass its
// context first; the others pass the file or search handle alone.
int dev_init(MediaDevice* device, const char* label, int length);
int dev_finish(MediaDevice* device, const char* trailer, int count);
void* dev_fsearch(MediaDevice* device, void* handle, const char* pattern, char* outName, full_pth* path);
void* dev_create(MediaDevice* device, const char* name, int lengthOrFlags, const void* header, char* outName);
void* dev_access(MediaDevice* device, void* search, int length, void* first, void* second, void* third);
int dev_seek(MediaDevice* device, void* file, std::int32_t offset, int origin);
int dev_read(MediaDevice* device, void* file, void* buffer, int length, int* count);
int dev_write(MediaDevice* device, void* file, const void* buffer, int length, int* count);
int dev_close(MediaDevice* device, void* file, void* second);
int dev_delete(MediaDevice* device, const char* path);
int dev_error(MediaDevice* device, void* file);
int dev_eom(MediaDevice* device, void* file);
int dev_getinfo(MediaDevice* device, int code, std::uint32_t* value);

// Whether a (translated) name is a tape device: "/dev/x" (not "/dev/*.*"
// or "/dev/./*.*"), "TapeN...", "STxN" or "STxNN" with an optional ":".
bool isTapeDeviceName(const std::string& name);

// Creates the directory chain of `path`: 1, or 0 when it cannot.
int _CreatePath(const char* path);
