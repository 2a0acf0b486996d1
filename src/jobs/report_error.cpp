/*
 * Tells people how a run ended: through the system event log, network alerts and mail, as the
 * configuration settings direct. ReportError writes the event first, then alerts on failure, then
 * mails; AdminAlert sends alerts only, and sendByMail writes the event and mails under a subject
 * of the caller's choice. Settings are read afresh on each call and no state is kept between
 * calls. Exceptions raised while sending are swallowed, so that reporting does not end the work
 * being reported.
 */
#include "jobs/report_error.h"

#include <iconv.h>

#include <vector>

#include "foundation/iso_time.h"
#include "foundation/library_search_path.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "logging/system_event.h"
#include "platform/library_loader.h"
#include "transport/send_mail.h"

namespace {

// A process text of 255 characters or more is cut to 251 plus "...", 254 in all, and so stays
// below the limit.
constexpr std::size_t kMaxProcessChars = 255;
constexpr std::size_t kCutProcessChars = 251;
// Both alert limits count UTF-16 units without the terminator. A longer recipient or text is not
// cut; its network message is not sent.
constexpr std::size_t kMaxAlertRecipientChars = 127;
constexpr std::size_t kMaxAlertTextChars = 511;
constexpr int kMailModule = 43;
constexpr unsigned kMailNotSentId = 4103;
constexpr int kGeneralModule = 1;
constexpr int kWarningId = 4098;
constexpr unsigned kErrorId = 4099;

typedef DWORD (*NetMessageBufferSendFn)(const char16_t* server, const char16_t* messageName, const char16_t* fromName,
                                        const BYTE* buffer, DWORD length);

std::string getText(const char* name) {
  std::string value;
  sys_getconfigstr(name, value, "");
  return value;
}

unsigned getNumber(const char* name, unsigned defaultValue) {
  unsigned value = defaultValue;
  sys_getconfignum(name, &value, defaultValue);
  return value;
}

// Splits at each "/" and keeps empty parts: "backup//x" gives "backup", "" and "x". An empty text
// gives one empty part, so parts[0] exists for every input.
std::vector<std::string> processParts(const std::string& process) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = process.find('/', start);
    parts.push_back(process.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The parameters of a process text, each followed by a blank except the last.
std::string parameters(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 1; i < parts.size(); ++i) text += (i > 1 ? " " : "") + parts[i];
  return text;
}

// The last line the error logs, followed by "\n".
std::string collectedText(const VaultUtilities::Error& error) {
  // With `collect` set, the logged text is gathered in `collected`, from where it goes into mails
  // and alerts.
  logopt collect;
  collect.collect = true;
  error.logShow(&collect);
  return collect.collected;
}

// UTF-8 text as UTF-16 in at most `limit` units (the terminator not counted).
bool toUtf16(const std::string& text, std::size_t limit, std::u16string& out) {
  // Naming the byte order keeps iconv from putting a byte order mark in front, which would count
  // as a unit.
  iconv_t convert = iconv_open("UTF-16LE", "UTF-8");
  if (convert == reinterpret_cast<iconv_t>(-1)) return false;
  // Large enough for any input: a UTF-8 character of one to three bytes becomes one unit, one of
  // four bytes becomes two, so there is never more than one unit per byte.
  std::vector<char> buffer(2 * (text.size() + 1));
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* outPtr = buffer.data();
  std::size_t outLeft = buffer.size();
  // Invalid UTF-8 makes iconv return -1, and `out` is then left unchanged.
  const bool ok = iconv(convert, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0;
  iconv_close(convert);
  if (!ok) return false;
  const std::size_t units = (buffer.size() - outLeft) / 2;
  if (units > limit) return false;
  out.clear();
  for (std::size_t i = 0; i < units; ++i) {
    // Joins each pair low byte first, whatever the machine's own order: 0x41 0x00 becomes 0x0041.
    out += static_cast<char16_t>(static_cast<unsigned char>(buffer[2 * i]) |
                                 (static_cast<unsigned char>(buffer[2 * i + 1]) << 8));
  }
  return true;
}

// Writes the alert to the event log first, so it is recorded even if the conversion, the library
// or the send then fails.
void sendByNetMessage(const VaultUtilities::Error& error, const std::string& process, const std::string& recipient) {
  std::string text = "An error or unusual condition has occurred:\n" + collectedText(error) +
                     "\nduring the following Tarnex process:\n";
  for (const std::string& part : processParts(process)) text += part + " ";

  // There is no messenger service here: the alert's text always goes to the event log.
  VaultUtilities::WriteSystemEvent(
      VaultUtilities::Error(error.getModuleId(), error.getErrorId(), "Alert to " + recipient + ": " + text), process,
      nullptr, 0);

  std::u16string name;
  std::u16string message;
  if (!toUtf16(recipient, kMaxAlertRecipientChars, name) || !toUtf16(text, kMaxAlertTextChars, message)) return;

  HMODULE library = nullptr;
  try {
    LibrarySearchPath searchPath;
    library = searchPath.loadVaultLibrary("NETAPI32.DLL");
  } catch (const std::exception& e) {
    log_show(kGeneralModule, kWarningId, "Network alerts are not sent: NETAPI32.DLL did not load (%s)", e.what());
    return;
  }
  auto send = reinterpret_cast<NetMessageBufferSendFn>(platform::get_proc_address(library, "NetMessageBufferSend"));
  if (send) {
    // The length is in bytes, two per UTF-16 unit, without the terminator.
    send(nullptr, name.c_str(), nullptr, reinterpret_cast<const BYTE*>(message.c_str()),
         static_cast<DWORD>(message.size() * 2));
  } else {
    log_show(kGeneralModule, kWarningId, "%s", "Network alerts are not sent: NETAPI32.DLL has no NetMessageBufferSend");
  }
  // Must come after the send, because `send` points into this library.
  platform::free_library(library);
}

void alertAll(const VaultUtilities::Error& error, const std::string& process) {
  for (const std::string& recipient : splitMailRecipients(getText("AlertsTo"))) {
    sendByNetMessage(error, process, recipient);
  }
}

void reportMailNotSent(const std::string& process) {
  VaultUtilities::WriteSystemEvent(
      VaultUtilities::Error(kMailModule, kMailNotSentId, "Unable to send SMTP mail containing status messages."),
      process, nullptr, 0);
}

// For the process "backup/full/vol1" a failed run has the subject "FAILURE: backup full vol1": the
// first part is the application, the rest its parameters. A sendMail result below 1 is recorded as
// an event.
void sendReportMail(const VaultUtilities::Error& error, const std::string& process, const std::string& server,
                    const std::string& recipients, bool success) {
  try {
    const std::string collected = collectedText(error);
    const std::vector<std::string> parts = processParts(process);
    const std::string params = parameters(parts);
    const std::string subject = std::string(success ? "SUCCESS: " : "FAILURE: ") + parts[0] + " " + params;
    const std::string body = "Date and Time: " + localTimeText() + "\n" +
                             "Tarnex Software Keldmoor:   " + mailComputerName() + "." + mailDomainName() + "\n" +
                             "Application:   " + parts[0] + "\n" + "Parameters:    " + params + "\n\nMessage:\n" +
                             collected + "\n" + error.getErrorMessage();
    if (SendMail::sendMail(server, "", recipients, subject, body) < 1) reportMailNotSent(process);
  } catch (...) {
    // The report mail never raises.
  }
}

}  // namespace

namespace VaultUtilities {

void AdminAlert(const Error& error, const char* process) {
  try {
    if (getNumber("AlertOnError", 0) != 0) alertAll(error, process ? process : "");
  } catch (...) {
    // Alert failures end in silence.
  }
}

}  // namespace VaultUtilities

void ReportError(const VaultUtilities::Error& error, const char* process, bool success) {
  const std::string processText = process ? process : "";
  try {
    VaultUtilities::WriteSystemEvent(error, processText, nullptr, 0);
    if (!success && getNumber("AlertOnError", 0) != 0) alertAll(error, processText);

    // With nothing configured, failures are mailed and successes are not.
    const bool mail = success ? getNumber("MailOnSuccess", 0) != 0 : getNumber("MailOnFailure", 1) != 0;
    if (!mail) return;
    const std::string recipients = getText("ErrorsTo");
    const std::string server = getText("SMTPServer");
    if (!recipients.empty() && !server.empty()) {
      sendReportMail(error, processText, server, recipients, success);
    } else {
      // Mail is wanted but has no server or no recipient. This goes to the log only and sends
      // nothing.
      VaultUtilities::Error(kGeneralModule, kErrorId,
                            "Invalid e-mail notification settings server='%s', recipient='%s'", server.c_str(),
                            recipients.c_str())
          .logShow(nullptr);
    }
  } catch (...) {
    // The end-of-run report never raises.
  }
}

// Shortens the text and passes it on. A process of 300 characters arrives as 254.
void ReportError(const VaultUtilities::Error& error, const std::string& process, bool success) {
  const std::string text = process.size() >= kMaxProcessChars ? process.substr(0, kCutProcessChars) + "..." : process;
  ReportError(error, text.c_str(), success);
}

// Unlike ReportError it sends no alerts, and both mail settings count as off unless configured.
// Either one being on is enough, since the call does not say whether the run succeeded. The event
// is written in any case, and a missing server or recipient ends the call without a log line about
// it.
void sendByMail(const VaultUtilities::Error& error, const char* process, const char* subject) {
  const std::string processText = process ? process : "";
  try {
    VaultUtilities::WriteSystemEvent(error, processText, nullptr, 0);
    const bool onFailure = getNumber("MailOnFailure", 0) != 0;
    const bool onSuccess = getNumber("MailOnSuccess", 0) != 0;
    const std::string recipients = getText("ErrorsTo");
    const std::string server = getText("SMTPServer");
    const std::string collected = collectedText(error);
    if (!(onFailure || onSuccess) || recipients.empty() || server.empty()) return;
    const std::string body =
        VaultUtilities::formatMessage("Date and Time: %s\nTarnex Software Keldmoor:   %s.%s\nApplication:   %s\n",
                                      localTimeText().c_str(), mailComputerName().c_str(), mailDomainName().c_str(),
                                      processText.c_str()) +
        "\n\nMessage:\n" + collected + "\n";
    if (SendMail::sendMail(server, "", recipients, subject ? subject : "", body) <= 0) reportMailNotSent(processText);
  } catch (...) {
    // The report mail never raises.
  }
}
