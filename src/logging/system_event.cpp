/*
 * Writes an error and its causes to the event log, one entry each. For an error, the source is
 * registered in the registry, the module code and a text are prepared as insertion strings, the
 * entry's type is read from the catalog text filled with them, and the entry is reported. The
 * causes follow recursively with the same source and data, so an error precedes its causes. An
 * exception on the way ends the whole chain quietly.
 */
#include "logging/system_event.h"


#include "foundation/os_services.h"
#include "logging/message_catalog.h"
#include "logging/message_table.h"
#include "platform/event_log.h"
#include "platform/last_error.h"
#include "platform/registry.h"

// The event message file of a Windows machine is the catalog itself here:
// the entry's type comes from the severity letter of the catalog's text for
// the message id, filled with the two insertion strings.

namespace {

constexpr char kSourceKeyPrefix[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr char kMessageFile[] = "%SystemRoot%\\System32\\Oxmire.dll";
constexpr DWORD kTypesSupported = 7;
constexpr unsigned kOsErrorId = 4101;
constexpr std::size_t kSystemTextChars = 32766;
constexpr std::size_t kErrorTextChars = 32766;

// Opens the key if it already exists, so repeating this for each entry is harmless. If the key
// cannot be had, the values are skipped and the entry is still reported.
void registerSource(const std::string& source) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  const std::string path = kSourceKeyPrefix + source;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                      &disposition) != ERROR_SUCCESS)
    return;
  // The size of the array includes the closing NUL, which a registry string is stored with.
  RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kMessageFile),
                 sizeof kMessageFile);
  // The DWORD 7 in little-endian bytes: error 1, warning 2 and information 4 together.
  const BYTE types[4] = {kTypesSupported, 0, 0, 0};
  RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, types, sizeof types);
  RegCloseKey(key);
}

std::string systemErrorText(std::uint32_t error) { return GetSysError(error, nullptr).substr(0, kSystemTextChars); }

// The entry's type from the catalog's letter for `id`, read right after the
// module code in the filled text (the sixth character for a four-letter code).
WORD eventType(unsigned id, const std::string& code, const std::string& text) {
  const messages::TextEntry* entry = messages::findLibraryText(id);
  // An id that the catalog does not know is logged as an error.
  if (!entry) return EVENTLOG_ERROR_TYPE;
  const messages::MessageArgument values[] = {messages::MessageArgument::text(code.c_str()),
                                              messages::MessageArgument::text(text.c_str())};
  const std::string filled = messages::substitutesPlainly(entry->standard)
                                 ? messages::substituteText(entry->standard, values[0], values[1])
                                 : messages::formatText(entry->standard, values, 2, code.size() + 16);
  // In "ABCD-W-0003" the code has 4 characters, the dash is at 4 and the letter at 5. With the
  // code "-" of module 0 the letter is at 2. A text too short for a letter falls through to the
  // error type.
  const std::size_t at = code.size() + 1;
  const char letter = filled.size() > at ? filled[at] : '\0';
  if (letter == 'I' || letter == 'S') return EVENTLOG_INFORMATION_TYPE;
  if (letter == 'W') return EVENTLOG_WARNING_TYPE;
  return EVENTLOG_ERROR_TYPE;
}

void writeOne(const VaultUtilities::Error& error, const std::string& source, const void* data, std::uint32_t dataSize) {
  if (!source.empty()) registerSource(source);

  const std::string code = error.getModuleId() == 0 ? "-" : msg_mod2str(error.getModuleId());
  std::string text;
  // This id is tested first, so its number is turned into the system's text even when the error
  // also carries a message. Other errors give their own message or, without one, the number in
  // digits.
  if (error.getErrorId() == kOsErrorId) {
    text = systemErrorText(error.getErrorNumber());
  } else if (error.isStringError()) {
    text = error.getErrorMessage().substr(0, kErrorTextChars);
  } else {
    text = std::to_string(error.getErrorNumber());
  }

  HANDLE handle = RegisterEventSourceA(nullptr, source.c_str());
  const WORD type = eventType(error.getErrorId(), code, text);
  // Without a handle this entry is skipped, but the causes below are still tried.
  if (handle) {
    const char* strings[] = {code.c_str(), text.c_str()};
    // The size is forced to 0 when there is no data, so a null pointer never goes with a length.
    ReportEventA(handle, type, 0, error.getErrorId(), platform::process_user_sid(), 2, data ? dataSize : 0, strings,
                 data);
    DeregisterEventSource(handle);
  }
  for (const VaultUtilities::Error& cause : error.getCausingErrors()) writeOne(cause, source, data, dataSize);
}

}  // namespace

namespace VaultUtilities {

void WriteSystemEvent(const Error& error, const std::string& source, const void* data, std::uint32_t dataSize) {
  try {
    // Only the part before the first slash names the source: "vault/backup" becomes "vault".
    // Without a slash, find gives npos and the whole name is kept; a leading slash leaves an empty
    // name, for which no key is written.
    writeOne(error, source.substr(0, source.find('/')), data, dataSize);
  } catch (...) {
    // Event-log failures end in silence.
  }
}

}  // namespace VaultUtilities
