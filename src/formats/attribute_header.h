#pragma once
// The hdr_ family: one file's attributes, sizes and times in the layout of
// its name space (0 FAT, 2 NFS, 4 HPFS, 7 NetWare, 8 Win32), made from a
// SIDF characteristics block and read or written by a generic attribute
// code or by the SIDF FID of the field. Results are 1 or 0 (null from
// hdr_create); nothing raises. Times are exchanged as isotime records.

#include <cstdint>

// Header sizes by name space; other name spaces are refused.
constexpr std::uint32_t HDR_FAT_SIZE = 40;
constexpr std::uint32_t HDR_NFS_SIZE = 72;
constexpr std::uint32_t HDR_HPFS_SIZE = 48;  // the three times after the sizes
constexpr std::uint32_t HDR_NWFS_SIZE = 836;
constexpr std::uint32_t HDR_WIN32_SIZE = 56;

// A zero-filled header (Win32 attributes 0x80, NFS mode 128), filled from
// the name space's characteristics block of the SIDF coder when given.
void* hdr_create(int name_space, const void* record);
int hdr_destroy(void* header);
// `value` receives the attribute's type (see attribute_header.cpp's tables);
// `length` is set for the Win32 short name only.
int hdr_getattr(int name_space, const void* header, std::uint32_t code, void* value, std::uint32_t* length);
int hdr_setattr(int name_space, void* header, std::uint32_t code, const void* value, std::uint32_t length);
int hdr_fat_getattr(const void* header, std::uint32_t code, void* value, std::uint32_t* length);
int hdr_nfs_getattr(const void* header, std::uint32_t code, void* value, std::uint32_t* length);
int hdr_nwfs_getattr(const void* header, std::uint32_t code, void* value, std::uint32_t* length);
int hdr_win32_getattr(const void* header, std::uint32_t code, void* value, std::uint32_t* length);
int hdr_hdr2atr(std::uint32_t* attributes, const void* header, int name_space);
int hdr_isdir(int name_space, std::uint32_t attributes);
