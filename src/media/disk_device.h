#pragma once
// The disk family of the media device layer: a channel on a directory of a
// local or network disk, and the search over a pattern whose last
// backslash separates the directory from a name pattern ("C:\data\*.dat").
// A pattern with "\.\" ("C:\data\.\*.dat") searches the whole tree below
// it, each directory reported before its contents; links and mount points
// are reported but not entered. Matches come in the order the directory
// lists them, "." and ".." left out; a directory that does not exist ends
// the search quietly.

#include <cstdint>
#include <string>

#include "foundation/file_name.h"

class full_pth;
#include "storage_io/file_services.h"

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
// than the 513-byte search buffers is refused (null, logged). Null at the
// end with the last error ERROR_NO_MORE_FILES, or where a folder's listing
// failed with its error: the search stops there, never taken as whole.
void* dsk_fsearch(void* context, void* handle, const char* pattern, char* outName);
void* dsk_dsearch(void* context, void* handle, const char* pattern, char* outName);
// As dsk_fsearch, each match also described in `path`: its attributes,
// sizes and times and one name block (name space 8) with its name. A
// special-object pattern ("$BIN$:\\set\\C\\data\\*.*") searches the object's
// stored files and names each match as the object again; one without its
// sub-object part finds nothing.
void* dsk_fsearchpath(void* context, void* handle, const char* pattern, char* outName, full_pth* path);

// Information codes of dsk_getinfo: 1 mounted, 5 always 1, 7 the name
// space (8), 10 the medium kind (1 removable, 7 CD-ROM, 2 other disks).
// 1 for an answered code, 0 otherwise (and for a null context).
int dsk_getinfo(void* context, int code, std::uint32_t* value);
// Deletes a file (logical names translated); 1, or 0 logged.
int dsk_delete(const char* path);

// A file opened by the device's create or access. Copies share the handle
// record; destroying one does not close the handle.
class DiskFile {
 public:
  explicit DiskFile(const std::string& path = std::string()) : path(path) {}

  FileServicesHandle handle;
  std::uint8_t header[56] = {};  // the caller's record, kept, not read
  std::string path;              // untranslated
  std::int32_t written = 0;      // opened for writing: flushed on close
  std::int32_t error = 0;        // the last operation failed
  std::int32_t endOfMedium = 0;  // a write met a full disk
};

// The file's error and end-of-medium flags.
int dsk_error(void* file);
int dsk_eom(void* file);

// Deletes everything below the directory `directory` and keeps the
// directory: 1, -2 for a write-protected medium, -1 for another failure
// (logged). The first failure stops the walk.
int DeleteDirTree(VFileName directory);

// The stream set: a removable disk used as a volume. Its files lie flat in
// the volume directory "-QO-" at the channel's level, with the label in
// "VOLUME.NFO"; on other drives the names are used as given and init and
// mount fail.
// init: wipes the volume directory and writes the label: 1, 2 for a
// write-protected medium, 0 (message 4201) otherwise.
int dsk_init(void* context, const char* label, int length);
// mount: reads up to `length` label bytes (the rest of the buffer zeroed):
// 1; 0 without a medium, without a label file and once after an ejecting
// dismount; -1 (message 4202) for an unreadable label or another drive.
int dsk_mount(void* context, unsigned word, char* label, int length);
// dismount: 1; a non-zero `flag` ejects the medium.
int dsk_dismount(void* context, int flag, int immediate);
// The searches of the volume directory.
void* dsk_volume_fsearch(void* context, void* handle, const char* pattern, char* outName);
void* dsk_volume_dsearch(void* context, void* handle, const char* pattern, char* outName);
// create: a DiskFile written from the start, its directory made; null
// (message 4145) on failure. The 56-byte header must be given.
void* dsk_create(void* context, const char* name, int length, const void* header, char* outName);
// access: a DiskFile reading the search's current match; null (4144).
void* dsk_access(void* search, int length, void* first, void* second, void* third);
// read: whole 512-byte sectors only (4194); count 0 at the end. 1 / 0.
int dsk_read(void* file, void* buffer, int length, int* count);
// write: 1 / 0; a full disk sets end of medium, count 0 unless all was
// written, and still answers 1.
int dsk_write(void* file, const void* buffer, int length, int* count);
// seek: origin 0 start, 1 current, 2 end; 1 / -1.
int dsk_seek(void* file, std::int32_t offset, int origin);
// close: flushes a written file and closes it; 1 frees the file, 0 keeps it.
int dsk_close(void* file, void* second);
