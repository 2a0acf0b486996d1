#pragma once
// The media calls the file layer makes: a directory made with its missing
// parents, and a disk device to search or create a directory through.
// Declared here so that storage_io stays below media; media/media_device.cpp
// and media/directory_chain.cpp define them (see media/media_device.h for the
// device record and its other dispatchers).

struct MediaDevice;

// Creates the directory of `path` (its file part is dropped) with its
// missing parents. The context, length and flag are not used. With a Win32
// attribute header that marks a directory, `path` itself is made too and
// given the header's attributes (1, `outName` = path). Otherwise `outName`
// (may be null, 513 bytes) gets the directory when a header was given and
// levels were made.
// Every failure logs message 4341 of module 32 with the directory name.
int dsk_credir(void* context, const char* path, int length, const void* header, char* outName, int flag);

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
