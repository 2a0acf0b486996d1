#pragma once
// Event-log entries for errors: one entry for an error and one for each of
// its causes, under an event source named after the reporting program.
// Never raises.

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace VaultUtilities {

// The source is the text of `source` before its first "/". Each entry has
// the error's message id as event id, the type of the message's severity
// letter (I and S information, W warning, anything else error) and two
// insertion strings: the module code ("-" for module 0) and the error's
// text, or for message 4101 the system's text of the error number. `data`
// (may be null) is attached as raw data to every entry.
void WriteSystemEvent(const Error& error, const std::string& source, const void* data, std::uint32_t dataSize);

}  // namespace VaultUtilities
