#pragma once
// Win32 file mappings: named shared memory of a fixed size ("Global\X"
// names as for the other kernel objects, backed by POSIX shared memory and
// zero-filled when created), or a mapping of an open file. A view stays
// valid after its mapping handle is closed and keeps the object alive, as
// on Windows.

#include <cstddef>

#include "platform/handle_table.h"
#include "platform/win_types.h"

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// `file` is INVALID_HANDLE_VALUE for shared memory (size required), or a
// file handle whose layer gives its descriptor (HandleObject::native_fd);
// a mapping of a file cannot be named. An existing name returns its object
// with ERROR_ALREADY_EXISTS, and its own size.
HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, const char* name);
HANDLE OpenFileMappingA(DWORD desired_access, BOOL inherit, const char* name);

// A view of `bytes` (0: to the end) at `offset`, which must be a multiple of
// the page size. Null with the last error set.
void* MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                    std::size_t bytes);
BOOL UnmapViewOfFile(const void* base);
BOOL FlushViewOfFile(const void* base, std::size_t bytes);

namespace platform {
// Size in bytes of the mapping behind `mapping`; 0 with the last error set.
std::uint64_t file_mapping_size(HANDLE mapping);
}  // namespace platform
