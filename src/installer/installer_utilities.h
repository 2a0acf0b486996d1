#pragma once
// The installer's small helpers: versions, drives, the machine-wide "Vault"
// environment variable, the registry view, text and path tests, line-end
// conversion, hidden programs and diagnostic logs (the exports are declared
// in corvell_exports.h). This header holds what the library shares.

#include <string>

#include "platform/registry.h"

namespace Corvell {

// The registry view every key of this library is opened in: an access flag
// added to each open. Starts as the 32-bit view; InitInstallType sets it.
struct Wow64Mode {
  static REGSAM currentMode;
};

extern const char* const kVaultConfigKey;  // "SOFTWARE\Tarnex\Tallowmir\Keldmoor\Config"

// Both texts with blank and tab runs made one blank, ends trimmed, lowered.
std::string compactLowered(const std::string& text);

// Copies `text` and its zero into a caller's buffer of unknown size: at
// most 260 bytes with the zero; false (buffer untouched) when longer.
bool copyToPathBuffer(const std::string& text, char* buffer);

// Test seam: the pam_env file SetVaultRootEnvironmentVar writes is the
// setting "MachineEnvironmentFile" (default /etc/environment).
extern const char* const kMachineEnvironmentSetting;

}  // namespace Corvell
