#pragma once
// The emulated tape drive: the test double of a drive, reached through the
// tape API as "\\.\TapeN" when $VAULT_ROOT/tapes/<N>/ exists.
//
// The cartridge is the file "cartridge" there: records in tape order, each a
// kind byte (0 block, 1 file mark) and, for a block, a le32 length and its
// bytes. Switches are files in the same directory:
//   "capacity"          decimal bytes of data the medium holds (end of medium)
//   "write_protected"   writes fail with ERROR_WRITE_PROTECT
//   "no_medium"         every call fails with ERROR_NO_MEDIA_IN_DRIVE
//   "media_changed"     the next call fails with ERROR_MEDIA_CHANGED once
//   "no_long_filemarks" long file marks fail with ERROR_INVALID_FUNCTION
//   "fixed_block_size"  setting the block size fails with ERROR_INVALID_PARAMETER
// The position is the drive's, kept in the process across opens.
// The folder and its files are reached by descriptors (platform/vault_folder.h):
// a link that another account put on the way or in a file's place is never
// followed; a write that cannot be kept fails with ERROR_WRITE_FAULT.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tape_api.h"

namespace platform {

// Makes emulated drive `number` with an empty cartridge of `capacity` bytes.
void configure_emulated_tape(int number, std::uint64_t capacity);

// Sets or clears one switch of drive `number` ("write_protected", ...).
void set_emulated_tape_switch(int number, const std::string& name, bool on);

// The directory of emulated drive `number`.
std::string emulated_tape_directory(int number);

// The drive behind emulated drive `number`, null when it is not configured.
std::shared_ptr<TapeDrive> open_emulated_tape(int number);

}  // namespace platform
