#pragma once
// Tape drives through the Windows tape API.
//
// CreateFileA of "\\.\TapeN" (OPEN_EXISTING) opens tape drive N; ReadFile
// and WriteFile on the handle move one block, GetTapeParameters,
// SetTapeParameters, PrepareTape, SetTapePosition and WriteTapemark act on
// the drive, CloseHandle releases it. Results follow Windows: FALSE with
// the last error, the tape errors among them (ERROR_END_OF_MEDIA,
// ERROR_FILEMARK_DETECTED, ERROR_BEGINNING_OF_MEDIA, ERROR_NO_DATA_DETECTED,
// ERROR_MEDIA_CHANGED, ERROR_NO_MEDIA_IN_DRIVE, ERROR_WRITE_PROTECT).
//
// Behind the handle one seam, TapeDrive. Drive N is the emulated drive N
// when $VAULT_ROOT/tapes/<N>/ exists (see emulated_tape.h), else the st
// drive "/dev/nstN" when present (st_tape.h), else none.

#include <cstdint>
#include <memory>

#include "platform/win_types.h"

// PrepareTape operations.
constexpr DWORD TAPE_LOAD = 0;
constexpr DWORD TAPE_UNLOAD = 1;
// SetTapePosition methods.
constexpr DWORD TAPE_REWIND = 0;
constexpr DWORD TAPE_LOGICAL_BLOCK = 2;
constexpr DWORD TAPE_SPACE_END_OF_DATA = 4;
constexpr DWORD TAPE_SPACE_FILEMARKS = 6;
// WriteTapemark kinds.
constexpr DWORD TAPE_FILEMARKS = 1;
constexpr DWORD TAPE_SHORT_FILEMARKS = 2;
constexpr DWORD TAPE_LONG_FILEMARKS = 3;
// Get/SetTapeParameters operations.
constexpr DWORD GET_TAPE_MEDIA_INFORMATION = 0;
constexpr DWORD GET_TAPE_DRIVE_INFORMATION = 1;
constexpr DWORD SET_TAPE_MEDIA_INFORMATION = 0;
constexpr DWORD SET_TAPE_DRIVE_INFORMATION = 1;

// Drive features: low word as is, high word with its top bit set.
constexpr DWORD TAPE_DRIVE_GET_LOGICAL_BLK = 0x00200000;
constexpr DWORD TAPE_DRIVE_LOAD_UNLOAD = 0x80000001;
constexpr DWORD TAPE_DRIVE_SET_BLOCK_SIZE = 0x80000010;
constexpr DWORD TAPE_DRIVE_SET_ECC = 0x80000100;
constexpr DWORD TAPE_DRIVE_SET_COMPRESSION = 0x80000200;
constexpr DWORD TAPE_DRIVE_SET_PADDING = 0x80000400;
constexpr DWORD TAPE_DRIVE_LOGICAL_BLK = 0x80004000;
constexpr DWORD TAPE_DRIVE_END_OF_DATA = 0x80010000;
constexpr DWORD TAPE_DRIVE_FILEMARKS = 0x80040000;
constexpr DWORD TAPE_DRIVE_WRITE_FILEMARKS = 0x82000000;
constexpr DWORD TAPE_DRIVE_WRITE_LONG_FMKS = 0x88000000;

// In-memory records of the calls (32 and 4 bytes, as callers size them).
struct TAPE_GET_DRIVE_PARAMETERS {
  BYTE ECC;
  BYTE Compression;
  BYTE DataPadding;
  BYTE ReportSetmarks;
  DWORD DefaultBlockSize;
  DWORD MaximumBlockSize;
  DWORD MinimumBlockSize;
  DWORD MaximumPartitionCount;
  DWORD FeaturesLow;
  DWORD FeaturesHigh;
  DWORD EOTWarningZoneSize;
};
struct TAPE_SET_MEDIA_PARAMETERS {
  DWORD BlockSize;
};

DWORD GetTapeParameters(HANDLE device, DWORD operation, DWORD* size, void* parameters);
DWORD SetTapeParameters(HANDLE device, DWORD operation, void* parameters);
DWORD PrepareTape(HANDLE device, DWORD operation, BOOL immediate);
DWORD SetTapePosition(HANDLE device, DWORD method, DWORD partition, DWORD offset_low, DWORD offset_high,
                      BOOL immediate);
DWORD WriteTapemark(HANDLE device, DWORD kind, DWORD count, BOOL immediate);

namespace platform {

// One drive. Every call answers a Windows error code, 0 for success.
class TapeDrive {
 public:
  virtual ~TapeDrive();
  virtual DWORD drive_parameters(TAPE_GET_DRIVE_PARAMETERS& out) = 0;
  virtual DWORD set_block_size(DWORD size) = 0;
  virtual DWORD load() = 0;
  virtual DWORD unload() = 0;
  virtual DWORD rewind() = 0;
  // Over `count` file marks, backwards when negative.
  virtual DWORD space_file_marks(std::int32_t count) = 0;
  virtual DWORD space_end_of_data() = 0;
  // `count` marks; `long_marks` asks for long ones. 0 marks only flushes.
  virtual DWORD write_file_marks(DWORD count, bool long_marks) = 0;
  // One block; `done` holds the bytes moved, also on ERROR_END_OF_MEDIA.
  virtual DWORD read_block(void* buffer, DWORD length, DWORD& done) = 0;
  virtual DWORD write_block(const void* buffer, DWORD length, DWORD& done) = 0;
};

// For CreateFileA: true when `name` reads "\\.\TapeN" (any case); `handle`
// is then the drive handle, or INVALID_HANDLE_VALUE with the last error.
bool open_tape_device(const char* name, DWORD creation_disposition, HANDLE& handle);

// For ReadFile/WriteFile: true when `handle` is a tape handle, with the
// call's result in `result`.
bool tape_read(HANDLE handle, void* buffer, DWORD length, DWORD* done, BOOL& result);
bool tape_write(HANDLE handle, const void* buffer, DWORD length, DWORD* done, BOOL& result);

}  // namespace platform
