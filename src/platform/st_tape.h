#pragma once
// The Linux st driver behind the tape API: tape drive N is the
// non-rewinding device "/dev/nstN", moved with MTIOCTOP and asked with
// MTIOCGET. The driver answers with errno and its status bits; the tape
// calls answer Windows errors, so each failure is translated from both.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tape_api.h"

struct mtget;

namespace platform {

// What the driver was asked when it failed (or read nothing).
enum class StRequest { kRead, kWrite, kSpace, kPosition, kMarks, kLoad, kParameters };

// The Windows answer for a request that failed with `error_number` (0 for a
// read of no bytes) while the drive reported `status`.
DWORD st_tape_error(StRequest request, int error_number, const mtget& status);

// The device name of st drive `number`.
std::string st_tape_device(int number);

// The drive behind "/dev/nstN": null with ERROR_FILE_NOT_FOUND in `error`
// when there is no such device, null with the open's error when it cannot
// be opened. A write-protected medium opens for reading; writes then
// answer ERROR_WRITE_PROTECT.
std::shared_ptr<TapeDrive> open_st_tape(int number, DWORD& error);

}  // namespace platform
