/*
 * Carries the Windows tape calls to a TapeDrive kept behind a handle. open_tape_device parses the
 * device name, picks the emulated or st drive and enters it in the handle table as a TapeHandle.
 * Later calls look the handle up, take its mutex and forward one request to the drive. The control
 * calls return the drive's error code directly, while tape_read and tape_write turn it into a BOOL
 * and the last error.
 */
#include "platform/tape_api.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/emulated_tape.h"
#include "platform/file_types.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/st_tape.h"

namespace platform {

TapeDrive::~TapeDrive() = default;

namespace {

class TapeHandle : public HandleObject {
 public:
  explicit TapeHandle(std::shared_ptr<TapeDrive> drive) : drive(std::move(drive)) {}
  std::mutex mutex;  // one request at a time, as the drive takes them
  const std::shared_ptr<TapeDrive> drive;
};

// The dynamic cast turns a live handle of another kind into null, just like an unknown one.
std::shared_ptr<TapeHandle> tape_of(HANDLE handle) { return std::dynamic_pointer_cast<TapeHandle>(find_handle(handle)); }

// The tape calls answer their error rather than set it.
template <class Call>
DWORD on_drive(HANDLE device, Call call) {
  // This local reference keeps the drive and its mutex alive until the request ends, even if
  // another thread closes the handle meanwhile.
  std::shared_ptr<TapeHandle> tape = tape_of(device);
  if (!tape) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(tape->mutex);
  return call(*tape->drive);
}

BOOL block_result(DWORD error) {
  if (!error) return TRUE;
  SetLastError(error);
  return FALSE;
}

// ReadFile/WriteFile on a tape handle: one block, the error set.
template <class Call>
bool on_block(HANDLE handle, const void* buffer, DWORD length, DWORD* done, BOOL& result, Call call) {
  std::shared_ptr<TapeHandle> tape = std::dynamic_pointer_cast<TapeHandle>(find_handle(handle));
  // False means "not a tape" and leaves done and result untouched, so the caller can treat the
  // handle as something else.
  if (!tape) return false;
  DWORD moved = 0;
  {
    std::lock_guard<std::mutex> lock(tape->mutex);
    // A null buffer passes only with length 0; otherwise the drive is not called and the head
    // stays where it is.
    result = block_result(buffer || !length ? call(*tape->drive, moved) : DWORD{ERROR_NOACCESS});
  }
  // Stored on failure too, because a block cut at the end of the medium still moved some bytes.
  if (done) *done = moved;
  return true;
}

}  // namespace

// The return value only says whether the name is a tape name. A recognised name that cannot be
// opened still returns true, with INVALID_HANDLE_VALUE and the last error.
bool open_tape_device(const char* name, DWORD creation_disposition, HANDLE& handle) {
  if (!name || std::strncmp(name, "\\\\.\\", 4) != 0) return false;
  const char* device = name + 4;
  // A shorter name stops the loop at its terminator, which matches no letter, so nothing past the
  // end is read.
  for (int i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(device[i])) != "tape"[i]) return false;
  }
  const char* digits = device + 4;
  // One to three digits bound the number to 0 to 999, so atoi cannot overflow. Leading zeros are
  // accepted: Tape007 is drive 7.
  if (!*digits || std::strlen(digits) > 3) return false;
  for (const char* d = digits; *d; ++d) {
    if (!std::isdigit(static_cast<unsigned char>(*d))) return false;
  }
  handle = INVALID_HANDLE_VALUE;
  if (creation_disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  // A configured emulated drive stands in for the hardware, so a test never
  // writes on a real cartridge.
  const int number = std::atoi(digits);
  std::shared_ptr<TapeDrive> drive = open_emulated_tape(number);
  DWORD error = 0;
  if (!drive) drive = open_st_tape(number, error);
  if (!drive) {
    SetLastError(error);
    return true;
  }
  handle = insert_handle(std::make_shared<TapeHandle>(std::move(drive)));
  return true;
}

bool tape_read(HANDLE handle, void* buffer, DWORD length, DWORD* done, BOOL& result) {
  return on_block(handle, buffer, length, done, result,
                  [&](TapeDrive& drive, DWORD& moved) { return drive.read_block(buffer, length, moved); });
}

bool tape_write(HANDLE handle, const void* buffer, DWORD length, DWORD* done, BOOL& result) {
  return on_block(handle, buffer, length, done, result,
                  [&](TapeDrive& drive, DWORD& moved) { return drive.write_block(buffer, length, moved); });
}

}  // namespace platform

DWORD GetTapeParameters(HANDLE device, DWORD operation, DWORD* size, void* parameters) {
  return platform::on_drive(device, [&](platform::TapeDrive& drive) -> DWORD {
    if (operation != GET_TAPE_DRIVE_INFORMATION) return ERROR_INVALID_FUNCTION;
    if (!size || !parameters) return ERROR_INVALID_PARAMETER;
    // A caller passing 8 gets ERROR_MORE_DATA and 32 in *size, and can repeat the call with that.
    if (*size < sizeof(TAPE_GET_DRIVE_PARAMETERS)) {
      *size = sizeof(TAPE_GET_DRIVE_PARAMETERS);
      return ERROR_MORE_DATA;
    }
    *size = sizeof(TAPE_GET_DRIVE_PARAMETERS);
    return drive.drive_parameters(*static_cast<TAPE_GET_DRIVE_PARAMETERS*>(parameters));
  });
}

DWORD SetTapeParameters(HANDLE device, DWORD operation, void* parameters) {
  return platform::on_drive(device, [&](platform::TapeDrive& drive) -> DWORD {
    if (operation != SET_TAPE_MEDIA_INFORMATION) return ERROR_INVALID_FUNCTION;
    if (!parameters) return ERROR_INVALID_PARAMETER;
    return drive.set_block_size(static_cast<TAPE_SET_MEDIA_PARAMETERS*>(parameters)->BlockSize);
  });
}

DWORD PrepareTape(HANDLE device, DWORD operation, BOOL) {
  return platform::on_drive(device, [&](platform::TapeDrive& drive) -> DWORD {
    switch (operation) {
      case TAPE_LOAD:
        return drive.load();
      case TAPE_UNLOAD:
        return drive.unload();
      default:
        return ERROR_INVALID_FUNCTION;
    }
  });
}

// Partition, high offset word and the immediate flag are ignored. An offset_low of 0xFFFFFFFF
// becomes -1 and spaces back over one mark; TAPE_LOGICAL_BLOCK falls to the default case.
DWORD SetTapePosition(HANDLE device, DWORD method, DWORD, DWORD offset_low, DWORD, BOOL) {
  return platform::on_drive(device, [&](platform::TapeDrive& drive) -> DWORD {
    switch (method) {
      case TAPE_REWIND:
        return drive.rewind();
      case TAPE_SPACE_END_OF_DATA:
        return drive.space_end_of_data();
      case TAPE_SPACE_FILEMARKS:
        // The low word carries the signed count.
        return drive.space_file_marks(static_cast<std::int32_t>(offset_low));
      default:
        return ERROR_INVALID_FUNCTION;
    }
  });
}

DWORD WriteTapemark(HANDLE device, DWORD kind, DWORD count, BOOL) {
  return platform::on_drive(device, [&](platform::TapeDrive& drive) -> DWORD {
    // Short marks are written like plain ones; only the long kind is passed on as a distinction.
    if (kind != TAPE_FILEMARKS && kind != TAPE_SHORT_FILEMARKS && kind != TAPE_LONG_FILEMARKS) {
      return ERROR_INVALID_FUNCTION;
    }
    return drive.write_file_marks(count, kind == TAPE_LONG_FILEMARKS);
  });
}
