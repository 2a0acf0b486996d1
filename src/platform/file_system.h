#pragma once
// Win32 calls on names: attributes, delete, move, copy, directories,
// temporary names, free space, the current directory, full names and the
// shell's path helpers; on Windows paths (path_map.h), every failure
// setting the Windows last error.
//
// Deletes and renames respect the share modes of open handles (file_api.h):
// a file that an open handle does not share for deleting cannot be deleted
// or renamed (ERROR_SHARING_VIOLATION) nor replaced (ERROR_ACCESS_DENIED).
// MOVEFILE_REPLACE_EXISTING replaces in one rename(2), so a reader sees the
// old file or the new one, never neither. MOVEFILE_DELAY_UNTIL_REBOOT
// records the move (or, without a target, the deletion) for the start-up
// replay (pending_renames.h). Read-only files cannot be deleted,
// replaced or written (ERROR_ACCESS_DENIED), whoever runs the process.
//
// Free space reads the file system, unless the volume's root has an
// override (set_disk_space_override), which every process of the machine
// sees: tests use it to fake a full or a small disk.

#include <cstdint>
#include <string>

#include "platform/file_types.h"

DWORD GetFileAttributesA(const char* file_name);
BOOL GetFileAttributesExA(const char* file_name, GET_FILEEX_INFO_LEVELS info_level, void* file_information);
BOOL SetFileAttributesA(const char* file_name, DWORD file_attributes);

BOOL DeleteFileA(const char* file_name);
BOOL MoveFileA(const char* existing_file_name, const char* new_file_name);
BOOL MoveFileExA(const char* existing_file_name, const char* new_file_name, DWORD flags);
BOOL CopyFileA(const char* existing_file_name, const char* new_file_name, BOOL fail_if_exists);

BOOL CreateDirectoryA(const char* path_name, LPSECURITY_ATTRIBUTES security_attributes);
BOOL CreateDirectoryW(const WCHAR* path_name, LPSECURITY_ATTRIBUTES security_attributes);
BOOL RemoveDirectoryA(const char* path_name);

// The account's own temporary directory, "C:\Temp\vault-<uid>\", made on
// first use with mode 0700 and refused when another account owns it or it is
// open to others. The length copied without the zero byte, or the length
// needed when the buffer is short; 0 with the last error on failure.
DWORD GetTempPathA(DWORD buffer_length, char* buffer);

// Makes "<path>\<up to 3 prefix chars><4 hex digits>.TMP"; with unique 0
// it picks an unused number and creates the empty file.
UINT GetTempFileNameA(const char* path_name, const char* prefix_string, UINT unique, char* temp_file_name);

BOOL GetDiskFreeSpaceA(const char* root_path_name, DWORD* sectors_per_cluster, DWORD* bytes_per_sector,
                       DWORD* number_of_free_clusters, DWORD* total_number_of_clusters);
BOOL GetDiskFreeSpaceExA(const char* directory_name, ULARGE_INTEGER* free_bytes_available_to_caller,
                         ULARGE_INTEGER* total_number_of_bytes, ULARGE_INTEGER* total_number_of_free_bytes);

DWORD GetCurrentDirectoryA(DWORD buffer_length, char* buffer);
BOOL SetCurrentDirectoryA(const char* path_name);
DWORD GetFullPathNameA(const char* file_name, DWORD buffer_length, char* buffer, char** file_part);

BOOL PathFileExistsA(const char* path);
BOOL PathIsDirectoryA(const char* path);  // FILE_ATTRIBUTE_DIRECTORY when it is one
// TRUE for a folder with no entry. FALSE with the last error
// ERROR_DIR_NOT_EMPTY for one that holds any, or with the error where the
// folder cannot be opened or listed to its end (a caller that must tell
// "not empty" from "cannot be told" reads it).
BOOL PathIsDirectoryEmptyA(const char* path);
BOOL PathIsUNCA(const char* path);
// 0 for a path that begins "A:" (either case) to 25 for "Z:", else -1.
int PathGetDriveNumberA(const char* path);

// Creates a directory with its missing parents: ERROR_SUCCESS, or the error
// (ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS, ERROR_BAD_PATHNAME for a relative path, ...).
int SHCreateDirectoryExA(HWND window, const char* path, const SECURITY_ATTRIBUTES* security_attributes);

// Known folders (CSIDL_*) on drive C:; CSIDL_FLAG_CREATE creates them.
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
constexpr int CSIDL_FLAG_CREATE = 0x8000;

HRESULT SHGetFolderPathA(HWND window, int folder, HANDLE token, DWORD flags, char* path);
BOOL SHGetSpecialFolderPathA(HWND window, char* path, int folder, BOOL create);

namespace platform {

// Makes the free-space calls report `free_bytes` free of `total_bytes` for
// the volume that holds `root` (a drive or share, "C:\", "\\srv\share").
bool set_disk_space_override(const std::string& root, ULONGLONG free_bytes, ULONGLONG total_bytes);
bool clear_disk_space_override(const std::string& root);

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf8_from_utf16(const WCHAR* text);
// One code point as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace platform
