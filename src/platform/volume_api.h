#pragma once
// Win32 volume management on this machine's drive roots. Every drive
// directory $VAULT_ROOT/drives/<letter> is a volume, named
// "\\?\Volume{0000006c-0000-0000-0000-000000000000}\" after its letter
// (hex of the lower-case letter), listed in letter order. Its facts come
// from an optional file $VAULT_ROOT/volumes/<letter>, one "key=value" a
// line, so tests can fake other disks:
//   type=2              the drive type (default DRIVE_FIXED)
//   mount=C:\mnt\data\  a folder this volume is also mounted in (repeatable)
//   medium=0            a drive without a medium: the volume calls fail
//                       with ERROR_NOT_READY
//   readonly=1          a write-protected medium: creating, writing and
//                       deleting files and folders fail with
//                       ERROR_WRITE_PROTECT
//   system=1            the drive that holds the system folder

#include <string>

#include "platform/file_types.h"

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;

// The first volume's name; INVALID_HANDLE_VALUE with ERROR_NO_MORE_FILES
// when there is none, ERROR_FILENAME_EXCED_RANGE when the buffer is short.
HANDLE FindFirstVolumeA(char* volume_name, DWORD buffer_length);
BOOL FindNextVolumeA(HANDLE find_volume, char* volume_name, DWORD buffer_length);
BOOL FindVolumeClose(HANDLE find_volume);

// For a root ("C:\") or a volume name; DRIVE_NO_ROOT_DIR when there is none.
UINT GetDriveTypeA(const char* root_path_name);

// The facts of a drive root ("C:\"): its file system's serial number (of
// the host file system holding the drive directory), the longest name, no
// flags and "NTFS"; every output may be null. ERROR_PATH_NOT_FOUND for a
// drive that is not there, ERROR_NOT_READY without a medium.
BOOL GetVolumeInformationA(const char* root_path_name, char* volume_name, DWORD volume_name_size, DWORD* serial_number,
                           DWORD* maximum_component_length, DWORD* file_system_flags, char* file_system_name,
                           DWORD file_system_name_size);

// The volume's drive root and folder mount points as a list of
// zero-terminated names ending in an empty one; ERROR_MORE_DATA (with the
// length needed) when the buffer is short.
BOOL GetVolumePathNamesForVolumeNameA(const char* volume_name, char* path_names, DWORD buffer_length,
                                      DWORD* return_length);

// Bit n set for each drive letter 'A' + n that has a drive directory.
DWORD GetLogicalDrives();

// "X:\Windows\system32" on the system drive: the one whose facts say
// "system=1", else the first drive on the file system of "/", else C:.
// Answers the length written without the zero, or the size needed (with
// the zero) when the buffer is short.
UINT GetSystemDirectoryA(char* buffer, UINT size);

// The process's error mode; returns the previous one. Nothing here shows
// dialogs, so it is only kept.
UINT SetErrorMode(UINT mode);

namespace platform {
// Whether a host directory is a folder some volume file names in "mount=".
bool is_declared_mount_point(const std::string& posix_path);
// Whether the file or folder `name` ("F:\\x") lies on a write-protected drive.
bool is_write_protected(const char* name);
}  // namespace platform
