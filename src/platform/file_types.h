#pragma once
// Win32 records and constants of the file calls (file_api.h, file_system.h,
// find_files.h). Values are those of Windows; records are in-memory only.

#include <cstdint>

#include "platform/win_time.h"
#include "platform/win_types.h"

typedef char16_t WCHAR;
typedef void* HWND;

// Offset and OffsetHigh give the position of a positioned read or write and
// the start of a LockFileEx range; hEvent is not used.
struct OVERLAPPED {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};
typedef WIN32_FIND_DATAA* LPWIN32_FIND_DATAA;

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };
// How much of each entry FindFirstFileExA fills. FindExInfoNames is ours:
// the name and the kind of entry only, for walks that read nothing else.
enum FINDEX_INFO_LEVELS {
  FindExInfoStandard = 0,
  FindExInfoBasic = 1,
  FindExInfoMaxInfoLevel = 2,
  FindExInfoNames = 0x100
};
enum FINDEX_SEARCH_OPS {
  FindExSearchNameMatch = 0,
  FindExSearchLimitToDirectories = 1,
  FindExSearchLimitToDevices = 2
};

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000u;
constexpr DWORD DELETE = 0x00010000u;
constexpr DWORD FILE_READ_DATA = 0x0001u;
constexpr DWORD FILE_WRITE_DATA = 0x0002u;
constexpr DWORD FILE_APPEND_DATA = 0x0004u;
constexpr DWORD FILE_EXECUTE = 0x0020u;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080u;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100u;

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD FILE_SHARE_DELETE = 0x4u;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// File attributes.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x0001u;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x0002u;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x0004u;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x0010u;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x0020u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x0080u;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x0100u;
// Find data: a symbolic link or a mount point (another device).
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x0400u;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000u;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000u;

// Flags of CreateFileA.
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
// Here: a symbolic link in the file's place is refused (ELOOP, 1921), never followed.
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;

// Move methods of SetFilePointer(Ex).
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// LockFileEx flags.
constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1u;
constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2u;

// MoveFileExA flags.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1u;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2u;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4u;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8u;

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
