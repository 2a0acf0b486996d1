#pragma once
// HKLM "HARDWARE\DEVICEMAP": the registry's view of the tape drives found,
// built again from the drives whenever a key of "HARDWARE" is opened from
// HKEY_LOCAL_MACHINE, and read-only to everyone else. Each drive is a
// key "Scsi\Scsi Port <host>\Scsi Bus <bus>\Target Id <target>\Logical Unit
// Id <lun>" with the string values "Identifier" (vendor, model and
// revision), "Type" ("SequentialDevice") and "DeviceName" ("TapeN").

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform {

struct FoundTapeDrive {
  int number = 0;          // N of "\\.\TapeN"
  std::string identifier;  // as the drive reports itself
  std::string key;         // the drive's key below DEVICEMAP
};

// The drives "\\.\TapeN" reaches, by number: emulated drives configured
// under $VAULT_ROOT/tapes, and st drives "/dev/nstN" where no emulated drive
// takes their number. False with errno set where a folder they are found
// in cannot be listed.
bool find_tape_drives(std::vector<FoundTapeDrive>& found);

// Rebuilds the view from the drives found; a registry error code.
LONG refresh_tape_device_map();

// True while this thread builds the view (the registry lets it write there).
bool building_tape_device_map();

}  // namespace platform
